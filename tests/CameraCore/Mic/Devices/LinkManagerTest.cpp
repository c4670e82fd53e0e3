#include "CameraCore/Mic/Devices/LinkManager.h"

#include <nlohmann/json.hpp>

#include "DeviceFixture.h"
#include "Platform/Dispatch/ManualQueue.h"

namespace mirola {
namespace {

class ListedCameras final : public LinkCameras {
public:
    std::vector<Camera> all() const override { return cameras; }
    std::optional<Camera> iphoneCamera() const override {
        for (const auto& c : cameras) {
            if (audioname::contains(c.name, "iphone") && !audioname::contains(c.name, "desk view")) return c;
        }
        return std::nullopt;
    }
    std::optional<Camera> ownCamera() const override {
        for (const auto& c : cameras) {
            if (c.name == "Mirola Camera") return c;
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

    std::vector<Camera> cameras;
    mutable uint32_t defaultID = 0;
    mutable int switches = 0;
    bool refuse = false;
    bool announces = false;
    mutable std::shared_ptr<Queue> toldOn;
    mutable std::function<void()> told;
};

class LinkManagerTest : public testing::DeviceFixture {
protected:
    void SetUp() override {
        cameras_->cameras = {{100, "FaceTime HD Camera", "facetime"}};
        cameras_->defaultID = 100;
        sys_->addDevice({macbook, "MacBook Pro Microphone", "BuiltInMicrophoneDevice", 1, 0});
        sys_->addDevice({blackhole, "BlackHole 2ch", "BlackHole2ch_UID", 2, 2});
        sys_->userSetDefault(AudioScope::input, macbook);
        link_->setOnChange([this] { ++changes_; });
    }
    void iphoneArrives() {
        cameras_->cameras.push_back({101, "Ana’s iPhone Desk View Camera", "desk"});
        cameras_->cameras.push_back({102, "Ana’s iPhone Camera", "iphone-cam"});
        sys_->addDevice({iphone, "Ana’s iPhone Microphone", "iphone-mic-uid", 1, 0});
    }
    void iphoneLeaves() {
        cameras_->cameras.resize(1);
        if (cameras_->defaultID > 100) cameras_->defaultID = 0;
        sys_->removeDevice(iphone);
    }

    std::shared_ptr<ManualQueue> queue_ = ManualQueue::create();
    std::shared_ptr<ListedCameras> cameras_ = std::make_shared<ListedCameras>();
    std::shared_ptr<LinkManager> link_ = LinkManager::create(queue_, *mic_, cameras_, *defaults_);
    int changes_ = 0;
};

TEST_F(LinkManagerTest, AutoConnectFollowsTheIPhoneComingAndGoing) {
    defaults_->setBool("autoConnect", true);
    link_->start();
    queue_->advance(2.5);
    EXPECT_EQ(changes_, 1);  // a tick without news only reports

    iphoneArrives();
    queue_->advance(2.5);
    EXPECT_EQ(defaultInput(), iphone);
    EXPECT_EQ(cameras_->defaultID, 102u);  // not the Desk View camera
    EXPECT_EQ(mic_->handover().realMicUID, "BuiltInMicrophoneDevice");
    queue_->advance(2.5);
    EXPECT_EQ(cameras_->switches, 1);  // once

    // In use, the user picks the built-in mic: that choice stays.
    sys_->userSetDefault(AudioScope::input, macbook);
    queue_->advance(2.5);
    EXPECT_EQ(defaultInput(), macbook);
    // A loopback default is taken back.
    sys_->userSetDefault(AudioScope::input, blackhole);
    queue_->advance(2.5);
    EXPECT_EQ(defaultInput(), iphone);

    // Gone: the microphone that was default before the last switch returns.
    iphoneLeaves();
    queue_->advance(2.5);
    EXPECT_EQ(defaultInput(), blackhole);
}

// When the cameras and the sound system announce their changes, no clock
// runs while no iPhone is present: each kind of change wakes the tick.
TEST_F(LinkManagerTest, WithoutAnIPhoneTheTickWaitsForAnnouncedChanges) {
    defaults_->setBool("autoConnect", true);
    cameras_->announces = true;
    link_->start();
    queue_->runUntilIdle();
    EXPECT_EQ(changes_, 1);  // what changed before the listeners came is read once
    EXPECT_TRUE(link_->waitsForChanges());
    queue_->advance(60);
    EXPECT_EQ(changes_, 1);

    sys_->userSetDefault(AudioScope::input, blackhole);  // the default input
    queue_->runUntilIdle();
    EXPECT_EQ(changes_, 2);

    cameras_->cameras.push_back({102, "Ana’s iPhone Camera", "iphone-cam"});  // the camera list
    cameras_->announce();
    queue_->runUntilIdle();
    EXPECT_EQ(cameras_->defaultID, 102u);
    // An iPhone present is followed on the clock.
    EXPECT_FALSE(link_->waitsForChanges());
    const int before = changes_;
    queue_->advance(LinkManager::tickInterval);
    EXPECT_GT(changes_, before);

    cameras_->cameras.resize(1);
    cameras_->defaultID = 100;
    cameras_->announce();
    queue_->runUntilIdle();
    EXPECT_TRUE(link_->waitsForChanges());
    const int gone = changes_;
    queue_->advance(60);
    EXPECT_EQ(changes_, gone);

    sys_->addDevice({iphone, "Ana’s iPhone Microphone", "iphone-mic-uid", 1, 0});  // the sound devices
    queue_->runUntilIdle();
    EXPECT_EQ(defaultInput(), iphone);
    EXPECT_FALSE(link_->waitsForChanges());
}

TEST_F(LinkManagerTest, WithoutAutoConnectPresenceOnlyReports) {
    link_->start();
    iphoneArrives();
    queue_->advance(2.5);
    iphoneLeaves();
    queue_->advance(2.5);
    EXPECT_EQ(changes_, 2);
    EXPECT_EQ(defaultInput(), macbook);
    EXPECT_EQ(cameras_->switches, 0);
}

// On this desktop the phone is "Mirola Mic" and "Mirola Camera"; making them
// the defaults says whether it happened.
TEST_F(LinkManagerTest, UseIPhoneResults) {
    EXPECT_FALSE(link_->useIPhone(true, true)) << "nothing of the phone's is there to become the default";
    EXPECT_EQ(defaultInput(), macbook);
    EXPECT_EQ(cameras_->defaultID, 100u);

    sys_->addDevice({mirola, "Mirola Mic", "mirola_virtual_mic", 2, 0});
    EXPECT_FALSE(link_->useIPhone(true, true)) << "no camera of the phone's";
    EXPECT_EQ(defaultInput(), mirola);
    sys_->userSetDefault(AudioScope::input, macbook);
    EXPECT_TRUE(link_->useIPhone(true, false));

    iphoneArrives();  // the app's own devices come first
    cameras_->cameras.push_back({110, "Mirola Camera", "mirola-camera"});
    sys_->userSetDefault(AudioScope::input, macbook);
    EXPECT_TRUE(link_->useIPhone(true, true));
    EXPECT_EQ(defaultInput(), mirola);
    EXPECT_EQ(cameras_->defaultID, 110u);
    // The user's microphone is remembered for --revert; nothing is held for
    // the hub to give back.
    EXPECT_EQ(mic_->handover(), (MicHandover{"BuiltInMicrophoneDevice", std::nullopt}));

    const auto before = sys_->defaultChanges(AudioScope::input);
    const int switches = cameras_->switches;
    EXPECT_TRUE(link_->useIPhone(true, true));
    EXPECT_EQ(sys_->defaultChanges(AudioScope::input), before) << "already the defaults";
    EXPECT_EQ(cameras_->switches, switches);

    cameras_->defaultID = 100;
    cameras_->refuse = true;
    EXPECT_FALSE(link_->useIPhone(true, true));
    cameras_->refuse = false;
    sys_->userSetDefault(AudioScope::input, macbook);
    sys_->setRefuseDefaults(true);
    EXPECT_FALSE(link_->useIPhone(true, false));
    EXPECT_EQ(changes_, 7);
}

TEST_F(LinkManagerTest, StatusReport) {
    sys_->userSetDefault(AudioScope::input, std::nullopt);
    auto report = nlohmann::json::parse(link_->statusJSON());
    EXPECT_EQ(report["default_mic"], "none");
    EXPECT_EQ(report["active"], false);

    iphoneArrives();
    ASSERT_TRUE(link_->useIPhone(true, true));
    report = nlohmann::json::parse(link_->statusJSON());
    const auto expected = nlohmann::json::parse(R"({
        "active": true, "auto_connect": false,
        "cameras": [{"name": "FaceTime HD Camera", "uid": "facetime"},
                    {"name": "Ana’s iPhone Desk View Camera", "uid": "desk"},
                    {"name": "Ana’s iPhone Camera", "uid": "iphone-cam"}],
        "default_camera": "Ana’s iPhone Camera", "default_mic": "Ana’s iPhone Microphone",
        "iphone_camera_present": true, "iphone_mic_present": true,
        "mics": [{"default": false, "name": "MacBook Pro Microphone", "uid": "BuiltInMicrophoneDevice"},
                 {"default": false, "name": "BlackHole 2ch", "uid": "BlackHole2ch_UID"},
                 {"default": true, "name": "Ana’s iPhone Microphone", "uid": "iphone-mic-uid"}]})");
    EXPECT_EQ(report, expected);

    sys_->addDevice({99, std::string("bad \xff name"), "bad", 1, 0});
    EXPECT_EQ(link_->statusJSON(), "{}");
}

}  // namespace
}  // namespace mirola
