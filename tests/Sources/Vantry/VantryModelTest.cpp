// The Vantry model against the real camera pipeline (on the in-process
// camera bus) and the real microphone hub, with two paired phones posting
// pictures to the frame port and sending sound to the hub.
#include "Sources/Vantry/VantryModel.h"

#include <gtest/gtest.h>

#include <limits>

#include "tests/Support/TwoPhoneVantry.h"
#include "tests/Support/WaitFor.h"

namespace mirola {
namespace {
using test::filledToken;

// Sound packets are sent once per 10 ms step below, so 480 samples each make 48 kHz. Every sample
// has the same value, which makes the level follow directly from `value`.
std::vector<int16_t> tone(int16_t value) { return std::vector<int16_t>(480, value); }

// The fixture joins one model to the phones, pipeline and hub of TwoPhoneVantry. `main`, `hub`,
// `pipe` and `feedQueue` are stepped separately, so a test must advance each one its check depends
// on: `main` for polls, `pipe` for the age of pictures, `hub` for sound.
class VantryModelTest : public ::testing::Test, protected test::TwoPhoneVantry {
protected:
    void SetUp() override { pairPhones(); }
    void TearDown() override { tearDown(); }

    // The callbacks capture `this` and read the fields when called, so a test can change `cable`,
    // `micInUse` or `lastSound` after make() and the model sees it the next time it asks. A second
    // call replaces `model`, so a reference from an earlier call must not be used after it.
    VantryModel& make() {
        VantryModel::Environment env = environment(cameras);
        env.cableStatus = [this] { return cable; };
        // Every call is kept in order: `told.size()` counts the calls and `told.back()` is the
        // newest set of cameras turned off.
        env.setCameraOff = [this](std::set<std::string> ids) { told.push_back(std::move(ids)); };
        env.micInUse = [this] { return micInUse; };
        env.lastSound = [this] { return lastSound; };
        model = VantryModel::create(env);
        model->setOnPopUp([this] { popUps++; });
        return *model;
    }
    std::vector<std::string> ids() const {
        std::vector<std::string> out;
        for (const auto& d : model->devices()) out.push_back(d.id);
        return out;
    }
    // Returns a reference into the model's own list, so look the tile up again after any step that
    // may change the devices. An unknown id throws, which gtest reports as a failure naming the
    // id.
    const VantryDevice& tile(const std::string& id) const {
        for (const auto& d : model->devices())
            if (d.id == id) return d;
        throw std::runtime_error("no tile " + id);
    }

    // Shared with the model's environment, so cameras set after make() still reach a model that is
    // already running.
    std::shared_ptr<FakeCaptureSystem> cameras = FakeCaptureSystem::create();
    USBBridge::Status cable;
    std::vector<std::set<std::string>> told;
    bool micInUse = false;
    double lastSound = 0;
    int popUps = 0;
};

TEST_F(VantryModelTest, PhonesSendingBecomeTilesAndTheProgram) {
    auto& m = make();
    EXPECT_EQ(m.scene().layout, LayoutKind::sideBySide);
    m.start();
    EXPECT_TRUE(m.devices().empty());
    ASSERT_EQ(told.size(), 1u) << "told once at the first apply, also when empty";
    EXPECT_TRUE(told[0].empty());

    postBoth();
    // Posting alone seats nobody here: the poll that falls due after one interval finds both
    // phones, seats them and builds the scene.
    main->advance(VantryModel::pollInterval);
    EXPECT_EQ(m.seated(), (std::vector<std::string>{"phone-a", "phone-b"}));
    EXPECT_EQ(ids(), (std::vector<std::string>{"phone-a", "phone-b"}));
    EXPECT_EQ(tile("phone-a").name, "Ana");
    EXPECT_EQ(tile("phone-a").route, "Wi-Fi");
    EXPECT_EQ(m.scene().cameras, (std::vector<std::string>{"phone-a", "phone-b"}));
    EXPECT_EQ(pipe->pipeline->scene(), m.scene()) << "the pipeline composes the model's scene";
    EXPECT_TRUE(m.vantryActive());
    EXPECT_EQ(popUps, 1);
    main->advance(VantryModel::pollInterval * 4);
    EXPECT_EQ(popUps, 1) << "once per start of the program";
    // Four more polls changed nothing in the set of cameras turned off, so it was not sent again.
    EXPECT_EQ(told.size(), 1u);

    // Turning a camera off acts without waiting for a poll: the set is told, the tile changes and
    // the pipeline's scene loses the phone, all before main is advanced again.
    m.setCamera("phone-b", false);
    EXPECT_EQ(told.back(), (std::set<std::string>{"phone-b"}));
    EXPECT_FALSE(tile("phone-b").cameraOn);
    EXPECT_EQ(pipe->pipeline->scene().cameras, (std::vector<std::string>{"phone-a"}));
    m.setCamera("phone-b", true);
    // Cuts count from 1 in scene order: with phone-a and phone-b in the scene, 2 is phone-b. Its
    // camera must be back on first, or there would be no second one.
    m.cut(2);
    EXPECT_EQ(pipe->pipeline->scene().cut, "phone-b");
    EXPECT_FALSE(m.canRemove("phone-a"));
    EXPECT_FALSE(m.canRemove("this-computer"));

    // The cable phone the desk does not know shows the cable's name.
    cable = USBBridge::Status::greeted("Cabled", "phone-c");
    // phone-c never posts a picture, so the test seats it by hand through the control; the second
    // refresh adds it. apply() then rebuilds the tiles, taking the name and route from the cable
    // status set above.
    m.control().refresh(m.seated(), [](const std::string&) { return true; }, {});
    m.control().refresh({"phone-a", "phone-b", "phone-c"}, [](const std::string&) { return true; }, {});
    m.apply();
    EXPECT_EQ(tile("phone-c").name, "Cabled");
    EXPECT_EQ(tile("phone-c").route, "Cable");
}

TEST_F(VantryModelTest, LevelsDelaysAndAutoSwitchToTheTalker) {
    auto& m = make();
    m.start();
    postBoth();
    main->advance(VantryModel::pollInterval);
    ASSERT_EQ(ids().size(), 2u);
    EXPECT_EQ(tile("phone-a").level, 0) << "no microphone: silence";

    // Lives outside the lambda so that packet numbers run on from one talk() to the next instead
    // of starting again at 0.
    uint32_t seq = 0;
    // Each step sends one 10 ms packet from phone-a and moves the hub and main clocks by the same
    // 10 ms, so sound and polls stay in step. talk(0.5) is 50 packets; pictures go out at steps 0,
    // 20 and 40, every 0.2 s, so the phones also keep sending pictures.
    auto talk = [&](double seconds) {
        for (int i = 0; i < int(seconds * 100); ++i) {
            hub->fromPhone(filledToken(0xAA), seq++, tone(16384));
            hub->advance(0.010);
            main->advance(0.010);
            if (i % 20 == 0) {
                postBoth(64, 36);
            }
        }
    };
    talk(0.5);
    // 16384 is half of the 16-bit full scale of 32768, and 20 * log10(0.5) is about -6 dB.
    EXPECT_GT(tile("phone-a").level, 0.8f) << "-6 dB shows near the top";
    EXPECT_TRUE(tile("phone-a").autoDelay);

    // The order of the cases matters, because each starts from the delay the last one left. 301.4
    // is held to the top of 300, -3 to 0, and 120.6 rounds to 121; NaN is ignored, so the 121
    // before it stays. Setting a delay by hand also ends the automatic one.
    struct Case {
        double ms;
        double shown;
    } cases[] = {{301.4, 300}, {-3, 0}, {120.6, 121}, {std::numeric_limits<double>::quiet_NaN(), 121}};
    for (const auto& c : cases) {
        m.setDelay("phone-a", c.ms);
        EXPECT_EQ(tile("phone-a").delayMs, c.shown) << c.ms;
        EXPECT_FALSE(tile("phone-a").autoDelay);
    }
    hub->advance(0.2);
    auto shown = hub->hub->micsShown();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown[0].delayMs, 121) << "the hub plays the phone with the set delay";
    EXPECT_FALSE(shown[0].autoDelay);
    m.setAutoDelay("phone-a", true);
    EXPECT_TRUE(tile("phone-a").autoDelay);
    m.setAutoDelay("phone-a", false);
    EXPECT_FALSE(tile("phone-a").autoDelay);
    // Leaving automatic keeps a delay that depends on what the hub had chosen, so only its form is
    // checked: whole milliseconds, and no more than a hand-set delay may be.
    EXPECT_EQ(tile("phone-a").delayMs, std::round(tile("phone-a").delayMs));
    EXPECT_LE(tile("phone-a").delayMs, VantryModel::maxManualDelayMs);

    m.setMic("phone-b", false);
    EXPECT_FALSE(tile("phone-b").micOn);

    // Auto switching: phone-a talks clearly louder than phone-b for long enough.
    m.control().setAuto(true);
    // A change made directly on the control takes effect through these two calls: apply() brings
    // the model in line with it, and syncAuto() does so for the automatic switching.
    m.apply();
    m.syncAuto();
    EXPECT_TRUE(m.autoOn());
    // Only phone-a sends sound, so 2.5 s (250 packets) leaves no doubt who is talking.
    talk(2.5);
    EXPECT_EQ(m.scene().cut, "phone-a") << "cut to the talker";
    EXPECT_EQ(pipe->pipeline->scene(), m.scene());
    m.control().setAuto(false);
    m.apply();
    m.syncAuto();
    EXPECT_FALSE(m.autoOn());
}

TEST_F(VantryModelTest, PictureHoldTarget) {
    // Without recent sound the target is 0 whatever the delay. With it the target starts at 0.1 s,
    // and a negative delay counts as 0. A delay of 4800 samples, 0.1 s at 48 kHz, gives 0.2; 24000
    // samples would give 0.6 but stop at the 0.4 cap.
    struct Case {
        bool recent;
        int delay;
        double target;
    } cases[] = {{false, 24000, 0}, {true, 0, 0.1}, {true, -5, 0.1}, {true, 4800, 0.2}, {true, 24000, 0.4}};
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(VantryModel::holdTarget(c.recent, c.delay), c.target);

    auto& m = make();
    micInUse = true;
    // Sound counts as recent for less than 3 s: an age of 2.9 s still holds pictures and exactly
    // 3.0 s does not. The first check is a lower bound because the sound delay may add to the 0.1.
    lastSound = 5000 - 2.9;
    m.poll();
    EXPECT_GE(pipe->pipeline->pictureHoldTarget(), 0.1) << "recent sound";
    lastSound = 5000 - 3.0;
    m.poll();
    EXPECT_EQ(pipe->pipeline->pictureHoldTarget(), 0) << "3 s old";
    // The sound is as fresh as it can be, so only the unused microphone can bring the target to 0.
    lastSound = 5000;
    micInUse = false;
    m.poll();
    EXPECT_EQ(pipe->pipeline->pictureHoldTarget(), 0) << "nobody uses the microphone";
}

TEST_F(VantryModelTest, ComputerCameraTile) {
    FakeCaptureSystem::Camera cam;
    cam.info = {"usb:1-5:046d:0825:0", "Integrated Camera", "usb:046d:0825", "uvcvideo", "/dev/video0",
                CaptureBus::builtIn};
    cam.modes = {{fourccYUYV, 1920, 1080, 5, 30}};
    cameras->setCameras({cam});
    auto& m = make();
    m.poll();
    ASSERT_EQ(ids(), std::vector<std::string>{"this-computer"});
    // Only read before the next poll, which may rebuild the list this reference points into.
    const VantryDevice& t = tile("this-computer");
    EXPECT_TRUE(t.isComputer);
    EXPECT_EQ(t.name, "Integrated Camera");
    EXPECT_EQ(t.route, "");
    EXPECT_EQ(t.line, "Starts when a phone connects");
    ASSERT_EQ(t.choices.size(), 1u);
    EXPECT_TRUE(t.choices[0].selected);
    EXPECT_TRUE(m.scene().cameras.empty()) << "not running: kept out of the program";

    // The computer's camera needs phones sending and the window open. The first poll gets it
    // running and the second takes it into the scene, after the phones.
    postBoth();
    m.setWindowOpen(true);
    m.poll();
    EXPECT_EQ(m.computer()->state(), HostCameraState::running);
    m.poll();
    EXPECT_EQ(m.scene().cameras, (std::vector<std::string>{"phone-a", "phone-b", "this-computer"}));
    EXPECT_EQ(m.pairingCode(), "246 810");
    EXPECT_EQ(m.invite(), "invite:246810");

    // The choice is saved in the defaults, and the scene and the camera's state follow without the
    // test calling poll().
    m.setCamera("this-computer", false);
    EXPECT_EQ(defaults->boolean(ComputerCamera::onKey), false);
    EXPECT_EQ(m.scene().cameras, (std::vector<std::string>{"phone-a", "phone-b"}));
    EXPECT_EQ(m.computer()->state(), HostCameraState::paused) << "polled at once";
    EXPECT_FALSE(tile("this-computer").cameraOn);

    m.setWindowOpen(false);
    // The code and the invite are shown only while the window is open; this poll after closing
    // clears both.
    m.poll();
    EXPECT_EQ(m.pairingCode(), "");
    EXPECT_EQ(m.invite(), "");
}

TEST_F(VantryModelTest, SavedSceneReturnsWithoutCameras) {
    {
        auto& m = make();
        m.start();
        postBoth();
        main->advance(VantryModel::pollInterval);
        m.control().setLayout(LayoutKind::grid);
        m.control().setCorner(Corner::topLeft);
        m.apply();
    }
    // The first model must be gone before the next is made, so that the two share nothing but
    // `defaults`. The block above ends the life of `m`, which would dangle after this.
    model.reset();
    // Neither started nor polled: the layout and corner are there as soon as the model is created.
    auto& again = make();
    EXPECT_EQ(again.scene().layout, LayoutKind::grid);
    EXPECT_EQ(again.scene().corner, Corner::topLeft);
    EXPECT_EQ(defaults->string(VantryControl::savedSceneKey), R"({"layout":"grid","cameras":[],"corner":"topLeft"})")
        << "no cameras, main or cut are kept";
    EXPECT_FALSE(again.hasBigSpot());
}

TEST_F(VantryModelTest, FeedFollowsTheWindow) {
    auto& m = make();
    m.start();
    postBoth();
    main->advance(VantryModel::pollInterval);
    m.setWindowOpen(true);
    m.apply();
    // The feed's work runs first and its results are then handed over on main, so the queues must
    // be drained in this order.
    feedQueue->runUntilIdle();
    main->runUntilIdle();
    EXPECT_EQ(m.tiles()->images().size(), 2u);
    EXPECT_EQ(m.tiles()->fallback(), "phone-a");
    // Closing the window drops the images at once; no queue is run before the check.
    m.setWindowOpen(false);
    EXPECT_TRUE(m.tiles()->images().empty());
}

// "What the call sees" is what a call app reads from the landscape camera,
// pixel for pixel: both phones; one gone (its tile the card); both gone (the
// whole card, not their last pictures); one back; and one camera alone that
// stopped.
TEST_F(VantryModelTest, WhatTheCallSeesIsWhatTheCameraShows) {
    using namespace pipelinetest;
    auto& m = make();
    m.start();
    pipe->advance(1.0);  // the call app's camera runs
    postBoth(640, 360);
    main->advance(VantryModel::pollInterval);
    ASSERT_TRUE(m.vantryActive());
    m.setWindowOpen(true);
    // What the window draws there: the feed's newest program picture.
    const auto shown = [&] {
        feedQueue->advance(VantryFeed::tickInterval);
        main->runUntilIdle();
        return m.program()->image();
    };
    const auto cameraShows = [&](const ImageRef& picture) {
        return picture && pipe->seen(0, samePicture(*picture), 5.0).has_value();
    };
    const auto at = [](const ImageRef& picture, int64_t x, int64_t y) {
        return pixelAt(picture->pixels(), picture->bytesPerRow(), x, y);
    };
    const ImageRef card = landscapeCard();
    // Compares the whole picture with the card, so a leftover of a phone's last picture anywhere
    // in it fails the check.
    const auto isCard = [&](const ImageRef& picture) {
        return picture && samePixels(*card, picture->pixels(), picture->bytesPerRow(), picture->width(),
                                     picture->height());
    };

    postBoth(640, 360);  // into the program the model made of them
    pipe->advance(0.3);
    ImageRef picture = shown();
    ASSERT_TRUE(picture);
    // In a picture 1920 by 1080, x 480 and 1440 at y 540 are the middles of the left and right
    // halves. Colours are compared with near() because JPEG does not keep them exactly.
    EXPECT_TRUE(near(at(picture, 480, 540), red) && near(at(picture, 1440, 540), blue));
    EXPECT_TRUE(cameraShows(picture)) << "both phones";

    // Six posts 0.5 s apart keep phone-a fresh for 3 s while phone-b sends nothing and runs out.
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(pipe->post('a', blocksJpeg(640, 360, red, red)), 200);
        pipe->advance(0.5);
    }
    picture = shown();
    ASSERT_TRUE(picture);
    EXPECT_TRUE(near(at(picture, 480, 540), red));
    // A point close to the tile's outer corner shows the card's plain background.
    EXPECT_TRUE(near(at(picture, 1900, 20), Compositor::cardBackgroundRGB, 6)) << "Ben's tile";
    EXPECT_TRUE(cameraShows(picture)) << "Ben gone";

    // With the 0.5 s after the last post of the loop, phone-a has now been silent for 3 s.
    pipe->advance(2.5);
    picture = shown();
    EXPECT_TRUE(isCard(picture)) << "neither sends: the card, not their last pictures";
    EXPECT_TRUE(cameraShows(picture)) << "both gone";

    ASSERT_EQ(pipe->post('b', blocksJpeg(640, 360, blue, blue)), 200);
    pipe->advance(0.1);
    picture = shown();
    ASSERT_TRUE(picture);
    // The left half still shows the card for phone-a, while one new picture is enough to bring
    // phone-b back on the right.
    EXPECT_TRUE(near(at(picture, 20, 20), Compositor::cardBackgroundRGB, 6) && near(at(picture, 1440, 540), blue));
    EXPECT_TRUE(cameraShows(picture)) << "Ben back";

    // This leaves phone-b alone, which is no longer a multi-camera program; its picture must still
    // give way to the card once it stops sending.
    m.setCamera("phone-a", false);
    ASSERT_FALSE(pipe->pipeline->vantryActive());
    pipe->advance(2.5);
    picture = shown();
    EXPECT_TRUE(isCard(picture)) << "one camera that stopped";
    EXPECT_TRUE(cameraShows(picture)) << "one camera that stopped";
}

// With nothing connected the poll stops; each way a phone or camera can
// arrive starts it again, and the model then follows it as before.
enum class Arrival { picture, datagram, request, camera, window };

class VantryModelWakeTest : public VantryModelTest, public ::testing::WithParamInterface<Arrival> {
protected:
    // Runs what the arrival queued on the main queue until `noticed` holds.
    bool notices(const std::function<bool()>& noticed) {
        // Main is drained before each check, since the model follows an arrival there. Its clock
        // is not advanced, so the arrival itself must wake the model.
        return test::waitFor([&] {
            main->runUntilIdle();
            return noticed();
        });
    }
};

TEST_P(VantryModelWakeTest, StoppedPollWakesOnArrival) {
    auto& m = make();
    m.start();
    main->advance(VantryModel::pollInterval * 2);
    ASSERT_TRUE(m.parked()) << "nothing connected";

    switch (GetParam()) {
        case Arrival::picture: {
            postBoth();
            ASSERT_TRUE(notices([&] { return m.seated().size() == 2u; }));
            EXPECT_EQ(ids(), (std::vector<std::string>{"phone-a", "phone-b"}));
            EXPECT_TRUE(m.vantryActive());
            main->advance(VantryModel::pollInterval * 2);
            EXPECT_FALSE(m.parked()) << "polls on while phones send";
            // They stop: the seats run out, the tiles stay and the poll stops.
            pipe->advance(ReceiverLimits::standard().senderIdleSeconds + 0.5);
            // The pipe's clock has aged the senders; the poll that sees it runs on main's clock,
            // so this one must move as well.
            main->advance(VantryModel::pollInterval);
            EXPECT_TRUE(m.seated().empty());
            EXPECT_TRUE(m.parked());
            EXPECT_TRUE(m.vantryActive()) << "their program stays, waiting for them";
            // Unpairing one of them takes its tile away.
            ASSERT_TRUE(desk->unpair(filledToken(0xBB)));
            // Token 0xBB belongs to phone-b. The model is parked at this point, so the unpairing
            // itself must reach it.
            EXPECT_TRUE(notices([&] { return ids() == std::vector<std::string>{"phone-a"}; }));
            break;
        }
        case Arrival::datagram:
            hub->fromPhone(filledToken(0xAA), 0, tone(16384));
            hub->advance(0.010);
            EXPECT_TRUE(notices([&] { return !m.parked(); })) << "a live phone microphone";
            break;
        case Arrival::request:
            // A request from a paired phone, with neither picture nor sound, is enough to count it
            // and to start the poll.
            desk->heard(filledToken(0xAA));
            EXPECT_TRUE(notices([&] { return m.computerPhones() == 1 && !m.parked(); }));
            break;
        case Arrival::camera: {
            FakeCaptureSystem::Camera cam;
            cam.info = {"usb:1-5:046d:0825:0", "Integrated Camera", "usb:046d:0825", "uvcvideo", "/dev/video0",
                        CaptureBus::builtIn};
            cameras->setCameras({cam});
            EXPECT_TRUE(notices([&] { return ids() == std::vector<std::string>{"this-computer"}; }));
            // A computer camera updates the tiles but does not count as something connected, so it
            // does not keep the poll going.
            EXPECT_TRUE(m.parked()) << "still nothing connected";
            break;
        }
        case Arrival::window:
            m.setWindowOpen(true);
            EXPECT_TRUE(notices([&] { return m.pairingCode() == "246 810"; }));
            m.setWindowOpen(false);
            // Closing the window leaves nothing to poll for: within one interval the code is
            // cleared and the poll stops again.
            main->advance(VantryModel::pollInterval);
            EXPECT_TRUE(m.parked());
            EXPECT_EQ(m.pairingCode(), "");
            break;
    }
}

// The enum value is the index, so the names must stay in the order of Arrival, with one for each
// value; a value without a name would read past the array. gtest needs them unique and made of
// letters, digits or underscores.
std::string arrivalName(const ::testing::TestParamInfo<Arrival>& info) {
    static const char* const names[] = {"Picture", "Datagram", "Request", "Camera", "Window"};
    return names[int(info.param)];
}

// The values are listed by hand: a new Arrival is not tested until it is added here too.
INSTANTIATE_TEST_SUITE_P(Arrivals, VantryModelWakeTest,
                         ::testing::Values(Arrival::picture, Arrival::datagram, Arrival::request, Arrival::camera,
                                           Arrival::window),
                         arrivalName);

}  // namespace
}  // namespace mirola
