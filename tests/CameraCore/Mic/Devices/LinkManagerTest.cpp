#include "CameraCore/Mic/Devices/LinkManager.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "CameraCore/Mic/Devices/CallRouting.h"
#include "CameraCore/Mic/Devices/PhoneDevices.h"
#include "DeviceFixture.h"
#include "Platform/Dispatch/ActivityBell.h"
#include "Platform/Dispatch/ManualQueue.h"

namespace mirola {
namespace {

// The cameras as the camera bus lists them here: the app's own two, the
// landscape one standing for the phone.
class ListedCameras final : public LinkCameras {
public:
    std::vector<Camera> all() const override { return cameras; }
    std::optional<Camera> phoneCamera() const override {
        for (const auto& c : cameras) {
            if (c.uid == ownUID) return c;
        }
        return std::nullopt;
    }
    std::string defaultName() const override {
        for (const auto& c : cameras) {
            if (c.id == defaultID) return c.name;
        }
        return "none";
    }
    bool setDefault(uint32_t id) const override {
        ++switches;
        if (refuse) return false;
        defaultID = id;
        return true;
    }
    // As the camera bus does when `announces` is set.
    bool watch(std::shared_ptr<Queue> queue, std::function<void()> changed) const override {
        if (!announces) return false;
        toldOn = std::move(queue);
        told = std::move(changed);
        return true;
    }
    void announce() const { toldOn->async(told); }

    static constexpr const char* ownUID = "13678FAA-3B79-490C-A396-5D6FE0F80CD2";
    std::vector<Camera> cameras;
    mutable uint32_t defaultID = 0;
    mutable int switches = 0;
    bool refuse = false;
    bool announces = false;
    mutable std::shared_ptr<Queue> toldOn;
    mutable std::function<void()> told;
};

enum : uint32_t { landscape = 110, portrait = 111 };

// The app runs with "Mirola Mic" and its cameras published; a phone comes
// only as the app's receivers hear it (pictures or sound), which rings the
// activity bell.
class LinkManagerTest : public testing::DeviceFixture {
protected:
    void SetUp() override {
        cameras_->cameras = {{landscape, "Mirola Camera", ListedCameras::ownUID}, {portrait, "Mirola Portrait", "portrait"}};
        sys_->addDevice({macbook, "MacBook Pro Microphone", "BuiltInMicrophoneDevice", 1, 0});
        sys_->addDevice({mirola, "Mirola Mic", "mirola_virtual_mic", 2, 0});
        sys_->addDevice({blackhole, "BlackHole 2ch", "BlackHole2ch_UID", 2, 2});
        sys_->userSetDefault(AudioScope::input, macbook);
        link_->setOnChange([this] { ++changes_; });
        link_->setPhoneSending(
            [this]() -> std::optional<double> {
                if (sending_) return std::numeric_limits<double>::infinity();
                const double now = queue_->now();
                std::optional<double> pictures;
                if (pictureAt_ && now - *pictureAt_ < streamingWindow) pictures = streamingWindow - (now - *pictureAt_);
                return PhoneDevices::sendingFor(pictures, soundAt_ ? now - *soundAt_ : 1e9);
            },
            &bell_);
    }
    void phoneComes() {
        sending_ = true;
        bell_.ring();
    }

    std::shared_ptr<ManualQueue> queue_ = ManualQueue::create();
    std::shared_ptr<ListedCameras> cameras_ = std::make_shared<ListedCameras>();
    ActivityBell bell_;  // outlives the manager, which stops waiting for it as it goes
    std::shared_ptr<LinkManager> link_ = LinkManager::create(queue_, *mic_, cameras_, *defaults_);
    static constexpr double streamingWindow = 2.0;  // the camera's, after a phone's last picture
    bool sending_ = false;                           // a phone sends, with no end known
    std::optional<double> pictureAt_, soundAt_;      // its last picture and sound, on the queue's clock
    int changes_ = 0;
};

TEST_F(LinkManagerTest, AutoConnectFollowsAPhoneComingAndGoing) {
    defaults_->setBool("autoConnect", true);
    link_->start();
    queue_->advance(LinkManager::tickInterval);
    EXPECT_EQ(defaultInput(), macbook) << "our devices alone are no phone";
    EXPECT_EQ(cameras_->defaultID, 0u);

    phoneComes();
    queue_->runUntilIdle();
    EXPECT_EQ(defaultInput(), mirola);
    EXPECT_EQ(cameras_->defaultID, uint32_t(landscape));
    EXPECT_EQ(mic_->handover(), (MicHandover{"BuiltInMicrophoneDevice", std::nullopt}));
    queue_->advance(LinkManager::tickInterval);
    EXPECT_EQ(cameras_->switches, 1);  // once

    // In use, the user picks the built-in mic: that choice stays.
    sys_->userSetDefault(AudioScope::input, macbook);
    queue_->advance(LinkManager::tickInterval);
    EXPECT_EQ(defaultInput(), macbook);
    // The call microphone the hub holds while a phone sends stays too, also
    // a loopback: taking it back would only be undone by the hub, tick
    // after tick.
    defaults_->setString("defaultInputName", "BlackHole");
    sys_->userSetDefault(AudioScope::input, blackhole);
    const auto moves = sys_->defaultChanges(AudioScope::input);
    queue_->advance(3 * LinkManager::tickInterval);
    EXPECT_EQ(defaultInput(), blackhole);
    EXPECT_EQ(sys_->defaultChanges(AudioScope::input), moves);
    // Any other loopback default is taken back.
    defaults_->remove("defaultInputName");
    queue_->advance(LinkManager::tickInterval);
    EXPECT_EQ(defaultInput(), mirola);

    // Gone: the microphone from before the last switch comes back; the
    // camera stays.
    sending_ = false;
    queue_->advance(LinkManager::tickInterval);
    EXPECT_EQ(defaultInput(), blackhole);
    EXPECT_EQ(cameras_->defaultID, uint32_t(landscape));
    EXPECT_FALSE(link_->presence().any());
}

// A phone is gone, and told so, the moment its time runs out: 2 s after its
// last picture, 10 s after its last sound (when the hub gives the
// microphone back), whenever that falls between the ticks. While it keeps
// sending, it stays.
TEST_F(LinkManagerTest, APhoneIsGoneTheMomentItsTimeRunsOut) {
    defaults_->setBool("autoConnect", true);
    link_->start();
    queue_->runUntilIdle();
    const auto told = [&] { return LinkManager::toldSending(Defaults(defaults_->file())); };
    struct Case {
        const char* what;
        bool pictures, sound;
        double goneAfter;
    };
    const Case cases[] = {
        {"pictures only", true, false, streamingWindow},
        {"sound only", false, true, CallRouting::giveBackAfter},
        {"pictures and sound", true, true, CallRouting::giveBackAfter},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Off the tick's beat, so the tick alone would be late.
        queue_->advance(0.7);
        for (int i = 0; i < 10; ++i) {
            if (c.pictures) pictureAt_ = queue_->now();
            if (c.sound) soundAt_ = queue_->now();
            if (i == 0) bell_.ring();
            queue_->advance(0.5);
            EXPECT_TRUE(told()) << i;
        }
        const double last = queue_->now() - 0.5;
        EXPECT_EQ(defaultInput(), mirola);
        queue_->advance(last + c.goneAfter - 0.05 - queue_->now());
        EXPECT_TRUE(told());
        EXPECT_TRUE(link_->presence().any());
        queue_->advance(0.1);
        EXPECT_FALSE(told()) << "told at once";
        EXPECT_EQ(defaultInput(), macbook) << "the microphone from before is back";
        pictureAt_.reset();
        soundAt_.reset();
    }
}

// The app tells whether a phone sends through the user defaults, for a
// command-line run beside it; one that was told, and the app then killed,
// is told afresh by the next run's start.
TEST_F(LinkManagerTest, TheAppTellsWhetherAPhoneSends) {
    defaults_->setBool(LinkManager::phoneSendingKey, true);
    link_->start();
    queue_->runUntilIdle();
    EXPECT_FALSE(LinkManager::toldSending(*defaults_));

    phoneComes();
    queue_->runUntilIdle();
    Defaults beside(defaults_->file());
    EXPECT_TRUE(LinkManager::toldSending(beside));
    sending_ = false;
    queue_->advance(LinkManager::tickInterval);
    EXPECT_FALSE(LinkManager::toldSending(beside));

    // A run beside the app asks what was told; it tells nothing itself.
    auto cli = LinkManager::create(queue_, *mic_, cameras_, beside);
    cli->setPhoneSending([&]() -> std::optional<double> {
        if (!LinkManager::toldSending(beside)) return std::nullopt;
        return std::numeric_limits<double>::infinity();
    });
    EXPECT_FALSE(cli->presence().any());
    phoneComes();
    queue_->runUntilIdle();
    EXPECT_TRUE(cli->presence().camera);
    EXPECT_TRUE(cli->presence().mic);
}

// When the cameras and the sound system announce their changes, no clock
// runs while no phone sends: a phone's arrival and each kind of change wake
// the tick.
TEST_F(LinkManagerTest, WithoutAPhoneTheTickWaitsForArrivalsAndChanges) {
    defaults_->setBool("autoConnect", true);
    cameras_->announces = true;
    link_->start();
    queue_->runUntilIdle();
    EXPECT_EQ(changes_, 1);  // what changed before the listeners came is read once
    EXPECT_TRUE(link_->waitsForChanges());
    EXPECT_TRUE(bell_.waiting());
    queue_->advance(60);
    EXPECT_EQ(changes_, 1);

    sys_->userSetDefault(AudioScope::input, blackhole);  // the default input
    queue_->runUntilIdle();
    EXPECT_EQ(changes_, 2);
    cameras_->defaultID = portrait;  // the default camera
    cameras_->announce();
    queue_->runUntilIdle();
    EXPECT_EQ(changes_, 3);
    EXPECT_EQ(defaultInput(), blackhole);

    phoneComes();
    queue_->runUntilIdle();
    EXPECT_EQ(defaultInput(), mirola);
    EXPECT_EQ(cameras_->defaultID, uint32_t(landscape));
    // A phone sending is followed on the clock; its pictures no longer wake it.
    EXPECT_FALSE(link_->waitsForChanges());
    EXPECT_FALSE(bell_.waiting());
    const int before = changes_;
    queue_->advance(LinkManager::tickInterval);
    EXPECT_GT(changes_, before);

    sending_ = false;
    queue_->advance(LinkManager::tickInterval);
    EXPECT_TRUE(link_->waitsForChanges());
    EXPECT_TRUE(bell_.waiting());
    const int gone = changes_;
    queue_->advance(60);
    EXPECT_EQ(changes_, gone);
}

// Without auto-connect a phone coming and going switches nothing by itself;
// "Mirola Mic" made the default by hand for a phone (the menu's switch,
// `mirola --use`) goes back to the microphone from before once the phone
// has gone, and after that the switch says so. With no phone, the switch
// keeps it.
TEST_F(LinkManagerTest, WithoutAutoConnectPresenceOnlyReports) {
    link_->start();
    queue_->runUntilIdle();
    phoneComes();
    queue_->runUntilIdle();
    EXPECT_TRUE(link_->presence().any());
    sending_ = false;
    queue_->advance(LinkManager::tickInterval);
    EXPECT_EQ(changes_, 3);  // the start's look, the phone coming, going
    EXPECT_EQ(defaultInput(), macbook);
    EXPECT_EQ(cameras_->switches, 0);

    phoneComes();
    queue_->runUntilIdle();
    ASSERT_TRUE(link_->useIPhone(true, true));
    EXPECT_TRUE(link_->inUse());
    queue_->advance(LinkManager::tickInterval);
    EXPECT_EQ(defaultInput(), mirola);
    sending_ = false;
    queue_->advance(LinkManager::tickInterval);
    EXPECT_EQ(defaultInput(), macbook);
    EXPECT_FALSE(link_->inUse());

    ASSERT_TRUE(link_->useIPhone(true, true));
    queue_->advance(60);
    EXPECT_EQ(defaultInput(), mirola);
    EXPECT_TRUE(link_->inUse());
}

// Present while a phone sends and the app's device is there to take it; in
// use while both of the app's devices are the defaults, phone or not.
TEST_F(LinkManagerTest, PresenceAndUse) {
    struct Case {
        const char* what;
        bool sending;
        bool micListed, cameraListed;
        uint32_t input, camera;  // the defaults
        bool micPresent, cameraPresent, inUse;
    } cases[] = {
        {"no phone, nothing chosen", false, true, true, macbook, 0, false, false, false},
        {"no phone, our devices chosen", false, true, true, mirola, landscape, false, false, true},
        {"a phone sends", true, true, true, macbook, 0, true, true, false},
        {"a phone sends, in use", true, true, true, mirola, landscape, true, true, true},
        {"our microphone but the portrait camera", true, true, true, mirola, portrait, true, true, false},
        {"our camera but another microphone", true, true, true, blackhole, landscape, true, true, false},
        {"the microphone not added", true, false, true, macbook, landscape, false, true, false},
        {"the camera not turned on", true, true, false, mirola, 0, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sending_ = c.sending;
        if (!c.micListed) sys_->removeDevice(mirola);
        if (!c.cameraListed) cameras_->cameras.clear();
        sys_->userSetDefault(AudioScope::input, c.input);
        cameras_->defaultID = c.camera;
        EXPECT_EQ(link_->presence().mic, c.micPresent);
        EXPECT_EQ(link_->presence().camera, c.cameraPresent);
        EXPECT_EQ(link_->inUse(), c.inUse);
        const auto report = nlohmann::json::parse(link_->statusJSON());
        EXPECT_EQ(report["iphone_mic_present"], c.micPresent);
        EXPECT_EQ(report["iphone_camera_present"], c.cameraPresent);
        EXPECT_EQ(report["active"], c.inUse);
        if (!c.micListed) sys_->addDevice({mirola, "Mirola Mic", "mirola_virtual_mic", 2, 0});
        if (!c.cameraListed) cameras_->cameras = {{landscape, "Mirola Camera", ListedCameras::ownUID}};
    }
}

// Making the app's devices the defaults says whether it happened, with a
// phone or without one.
TEST_F(LinkManagerTest, UseIPhoneResults) {
    sys_->removeDevice(mirola);
    cameras_->cameras.clear();
    EXPECT_FALSE(link_->useIPhone(true, true)) << "nothing of the phone's is there to become the default";
    EXPECT_EQ(defaultInput(), macbook);

    sys_->addDevice({mirola, "Mirola Mic", "mirola_virtual_mic", 2, 0});
    EXPECT_FALSE(link_->useIPhone(true, true)) << "no camera of the phone's";
    EXPECT_EQ(defaultInput(), mirola);
    sys_->userSetDefault(AudioScope::input, macbook);
    EXPECT_TRUE(link_->useIPhone(true, false));

    cameras_->cameras = {{landscape, "Mirola Camera", ListedCameras::ownUID}, {portrait, "Mirola Portrait", "portrait"}};
    cameras_->defaultID = portrait;
    sys_->userSetDefault(AudioScope::input, macbook);
    EXPECT_TRUE(link_->useIPhone(true, true));
    EXPECT_EQ(defaultInput(), mirola);
    EXPECT_EQ(cameras_->defaultID, uint32_t(landscape));
    EXPECT_TRUE(link_->inUse());
    // The user's microphone is remembered for --revert; nothing is held for
    // the hub to give back.
    EXPECT_EQ(mic_->handover(), (MicHandover{"BuiltInMicrophoneDevice", std::nullopt}));

    const auto before = sys_->defaultChanges(AudioScope::input);
    const int switches = cameras_->switches;
    EXPECT_TRUE(link_->useIPhone(true, true));
    EXPECT_EQ(sys_->defaultChanges(AudioScope::input), before) << "already the defaults";
    EXPECT_EQ(cameras_->switches, switches);

    // Read as ours already by a view kept behind, while the server has the
    // user's microphone: taken over all the same, and remembered.
    defaults_->remove("defaultMicReal");
    sys_->keepViewBehind(true);
    sys_->userSetDefault(AudioScope::input, macbook);
    EXPECT_TRUE(link_->useIPhone(true, false));
    sys_->keepViewBehind(false);
    EXPECT_EQ(defaultInput(), mirola);
    EXPECT_EQ(mic_->handover(), (MicHandover{"BuiltInMicrophoneDevice", std::nullopt}));

    cameras_->defaultID = portrait;
    cameras_->refuse = true;
    EXPECT_FALSE(link_->useIPhone(true, true));
    cameras_->refuse = false;
    sys_->userSetDefault(AudioScope::input, macbook);
    sys_->setRefuseDefaults(true);
    EXPECT_FALSE(link_->useIPhone(true, false));
    EXPECT_EQ(changes_, 8);
}

TEST_F(LinkManagerTest, StatusReport) {
    sys_->userSetDefault(AudioScope::input, std::nullopt);
    auto report = nlohmann::json::parse(link_->statusJSON());
    EXPECT_EQ(report["default_mic"], "none");
    EXPECT_EQ(report["active"], false);

    sending_ = true;
    ASSERT_TRUE(link_->useIPhone(true, true));
    report = nlohmann::json::parse(link_->statusJSON());
    const auto expected = nlohmann::json::parse(R"({
        "active": true, "auto_connect": false,
        "cameras": [{"name": "Mirola Camera", "uid": "13678FAA-3B79-490C-A396-5D6FE0F80CD2"},
                    {"name": "Mirola Portrait", "uid": "portrait"}],
        "default_camera": "Mirola Camera", "default_mic": "Mirola Mic",
        "iphone_camera_present": true, "iphone_mic_present": true,
        "mics": [{"default": false, "name": "MacBook Pro Microphone", "uid": "BuiltInMicrophoneDevice"},
                 {"default": true, "name": "Mirola Mic", "uid": "mirola_virtual_mic"},
                 {"default": false, "name": "BlackHole 2ch", "uid": "BlackHole2ch_UID"}]})");
    EXPECT_EQ(report, expected);

    sys_->addDevice({99, std::string("bad \xff name"), "bad", 1, 0});
    EXPECT_EQ(link_->statusJSON(), "{}");
}

// The phone's devices are the app's own under any name it has carried; a
// phone's sound keeps it there as long as the hub holds the microphone for it.
TEST(PhoneDevices, NamesAndSilence) {
    EXPECT_TRUE(PhoneDevices::isInput("Mirola Mic"));
    EXPECT_TRUE(PhoneDevices::isInput("orvanex mic"));
    EXPECT_FALSE(PhoneDevices::isInput("Ana’s iPhone Microphone")) << "this desktop lists no phone by its name";
    // How long a phone still counts as sending: what is left of the
    // pictures' window, or of the sound's 10 s, whichever is longer.
    EXPECT_EQ(PhoneDevices::sendingFor(1.5, 1e9), 1.5);
    EXPECT_NEAR(PhoneDevices::sendingFor(std::nullopt, 9.5).value_or(-1), 0.5, 1e-9);
    EXPECT_NEAR(PhoneDevices::sendingFor(1.5, 9.0).value_or(-1), 1.5, 1e-9);
    EXPECT_NEAR(PhoneDevices::sendingFor(0.5, 2.0).value_or(-1), 8.0, 1e-9);
    EXPECT_EQ(PhoneDevices::sendingFor(std::nullopt, 10), std::nullopt);
}

}  // namespace
}  // namespace mirola
