/*
 * Runs the camera controller against a fake capture system, a clock the test sets by hand and a
 * main queue the test polls itself. Each test builds a controller with make(), tells it through
 * update() who is connected and looking, and reads back its state and line. Pictures pushed into
 * the fake are held by the session until the clock passes their due time, then land in the
 * fixture's delivered list. Starting and stopping a stream finish some time after the call that
 * asks for them, so tests wait for those. Failures and interruptions found by the session show
 * only once the main queue has been polled, and reach state() at the next update().
 */
#include "Sources/Vantry/ComputerCameraController.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "Platform/Capture/FakeCapture.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Dispatch/MainQueue.h"
#include "tests/Support/Jpeg.h"
#include "tests/Support/WaitFor.h"

namespace mirola {
namespace {
namespace fs = std::filesystem;
using test::waitFor;

const CaptureMode hd{fourccYUYV, 1280, 720, 5, 30};
const CaptureMode fullHD{fourccYUYV, 1920, 1080, 5, 30};
const CaptureMode small{fourccYUYV, 4, 2, 30, 30};

FakeCaptureSystem::Camera camera(std::string id, CaptureBus bus, std::string name) {
    FakeCaptureSystem::Camera c;
    c.info = {id, name, "usb:046d:0825", "uvcvideo", "/dev/null", bus};
    // Of these three modes the controller is expected to start fullHD, which is neither the first
    // nor the last, so picking by position would fail.
    c.modes = {hd, fullHD, small};
    return c;
}

// YUYV takes two bytes a pixel, so the default 4x2 picture has a stride of 8 and 16 bytes in all.
FakeCaptureSystem::Picture grey(int64_t w = 4, int64_t h = 2) {
    return {{fourccYUYV, w, h, 30, 30}, size_t(w) * 2, std::vector<uint8_t>(size_t(w * h * 2), 0x80)};
}

class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep tests running side by side from sharing settings. A
        // file left by an earlier run is removed before Defaults opens it, or its saved choices
        // would change which camera is chosen.
        file = fs::temp_directory_path() / ("mirola-cc-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".json");
        fs::remove(file);
        defaults = std::make_unique<Defaults>(file);
        // The external camera comes first on purpose: choosing "built" then shows a preference for
        // built-in cameras and not just the order of the list.
        fake->setCameras({camera("ext", CaptureBus::external, "C270"), camera("built", CaptureBus::builtIn, "Integrated"),
                          camera("obs", CaptureBus::software, "OBS Virtual Camera")});
    }
    void TearDown() override {
        // The controller goes first because its callbacks capture this fixture. The clock, lock
        // and delivered list are declared after it, so they would be destroyed before it if it
        // were left to the destructor.
        controller.reset();
        fs::remove(file);
    }
    // The reference returned lasts until the next make() or reset. A second call creates the new
    // controller before the assignment lets go of the old one.
    ComputerCameraController& make() {
        ComputerCameraController::Environment env;
        env.system = fake;
        env.defaults = defaults.get();
        env.main = main;
        env.clock = [this] { return now.load(); };
        env.deliver = [this](PixelBufferRef buffer, double at) {
            // Pictures arrive while the test thread is waiting, so the list is touched only under
            // the lock, here and in the tests.
            std::lock_guard guard(lock);
            delivered.emplace_back(std::move(buffer), at);
        };
        env.clear = [this] { clears++; };
        controller = ComputerCameraController::create(env);
        return *controller;
    }
    // The session's word reaches the controller through the main queue.
    bool settle(const std::function<bool()>& pred) {
        // Polling inside the predicate lets queued reports run between checks. Plain waitFor is
        // enough for what the fake or the session shows directly.
        return waitFor([&] {
            main->poll();
            return pred();
        });
    }
    size_t deliveredCount() {
        std::lock_guard guard(lock);
        return delivered.size();
    }

    fs::path file;
    std::unique_ptr<Defaults> defaults;
    std::shared_ptr<FakeCaptureSystem> fake = FakeCaptureSystem::create();
    std::shared_ptr<MainQueue> main = MainQueue::create();
    std::shared_ptr<ComputerCameraController> controller;
    std::atomic<double> now{100};
    std::mutex lock;
    std::vector<std::pair<PixelBufferRef, double>> delivered;
    std::atomic<int> clears{0};
};

TEST_F(ControllerTest, RunsOnlyWhileWantedAndHoldsPictures) {
    auto& c = make();
    EXPECT_EQ(c.chosen()->uniqueID, "built") << "the built-in camera first";
    EXPECT_EQ(c.cameras().size(), 2u) << "a software camera is hidden until shown";
    EXPECT_EQ(c.listed().size(), 3u);

    c.update(1, false, false, 150);  // nobody looks
    EXPECT_EQ(c.state(), HostCameraState::paused);
    EXPECT_EQ(c.line(1), std::nullopt);
    c.update(0, false, true, 150);  // window open, no phone
    EXPECT_EQ(c.state(), HostCameraState::paused);
    EXPECT_EQ(c.line(0), "Starts when a phone connects");
    EXPECT_EQ(fake->opens("built"), 0);

    c.update(1, false, true, 150);
    EXPECT_EQ(c.state(), HostCameraState::running);
    EXPECT_EQ(c.line(1), std::nullopt);
    // The state already says running once update() returns, but the stream itself starts later and
    // has to be waited for.
    ASSERT_TRUE(waitFor([&] { return fake->streaming("built"); }));
    EXPECT_EQ(fake->started("built"), fullHD);
    EXPECT_EQ(fake->startedFPS("built"), 30.0);

    ASSERT_TRUE(fake->push("built", grey()));
    // The picture must be held before the clock moves: taken in at 100 with a hold of 150 ms it is
    // due at 100.150, so 100.149 has to release nothing.
    ASSERT_TRUE(waitFor([&] { return c.session()->heldCount() == 1; }));
    now = 100.149;
    ::usleep(30000);
    EXPECT_EQ(deliveredCount(), 0u) << "due at 100.150";
    now = 100.2;
    ASSERT_TRUE(waitFor([&] { return deliveredCount() == 1; }));
    {
        std::lock_guard guard(lock);
        // 100.2 is neither the arrival time, 100, nor the due time, 100.150, so the check tells
        // the three apart.
        EXPECT_EQ(delivered[0].second, 100.2) << "stamped with the release time";
        EXPECT_EQ(delivered[0].first->width(), 4);
        EXPECT_EQ(delivered[0].first->format(), PixelFormat::bgra);
    }

    c.update(1, false, true, 150);
    EXPECT_EQ(fake->opens("built"), 1) << "a running capture is not restarted";
    c.update(1, false, false, 150);
    EXPECT_EQ(c.state(), HostCameraState::paused);
    // Stopping ends the stream and clears the shown picture once; both happen after update() has
    // returned.
    EXPECT_TRUE(waitFor([&] { return !fake->streaming("built") && clears.load() == 1; }));
}

TEST_F(ControllerTest, MJPEGThatOnlyWarnsIsDeliveredAndUndecodablePicturesAreCounted) {
    auto& c = make();
    c.update(1, false, true, 150);
    ASSERT_TRUE(waitFor([&] { return fake->streaming("built"); }));
    std::vector<uint8_t> rgb(32 * 16 * 3, 90);
    auto jpeg = test::jpegOf(rgb.data(), 32, 0, 16, TJPF_RGB, TJSAMP_422);
    jpeg.resize(jpeg.size() - 2);  // no end marker: libjpeg warns
    // The undecodable picture goes in first, so once the good one is held the failure should
    // already be counted. The test relies on pictures being handled in the order they are pushed.
    ASSERT_TRUE(fake->push("built", {{fourccMJPEG, 32, 16, 30, 30}, 0, std::vector<uint8_t>(100, 0x33)}));
    ASSERT_TRUE(fake->push("built", {{fourccMJPEG, 32, 16, 30, 30}, 0, jpeg}));
    ASSERT_TRUE(waitFor([&] { return c.session()->heldCount() == 1; }));
    now = 101;
    ASSERT_TRUE(waitFor([&] { return deliveredCount() == 1; }));
    EXPECT_EQ(c.session()->copyFailures(), 1);
    EXPECT_EQ(c.state(), HostCameraState::running);
}

TEST_F(ControllerTest, HoldMovesInFrameSteps) {
    auto& c = make();
    c.update(1, true, false, 150);
    EXPECT_EQ(c.holdMs(), 150);
    // 20 ms is less than one frame at 30 a second, about 33 ms, so the hold stays at 150. The 50
    // ms step to 200 is more than a frame and is taken in full.
    c.update(1, true, false, 170);
    EXPECT_EQ(c.holdMs(), 150);
    c.update(1, true, false, 200);
    EXPECT_EQ(c.holdMs(), 200);
}

TEST_F(ControllerTest, TooManyWaitingPicturesAreDropped) {
    auto& c = make();
    c.update(1, true, false, 500);
    ASSERT_TRUE(waitFor([&] { return fake->streaming("built"); }));
    // The clock stands still at 100, so nothing falls due and all 31 pictures pile up. One more
    // makes the count fall to 1, not stay at 31 or grow to 32.
    for (int i = 0; i < 31; ++i) ASSERT_TRUE(fake->push("built", grey()));
    ASSERT_TRUE(waitFor([&] { return c.session()->heldCount() == 31; }));
    ASSERT_TRUE(fake->push("built", grey()));
    EXPECT_TRUE(waitFor([&] { return c.session()->heldCount() == 1; }));
}

TEST_F(ControllerTest, OpeningRefusals) {
    struct Case {
        CaptureError open;
        HostCameraState state;
        std::optional<std::string_view> line;
    } cases[] = {
        {CaptureError::denied, HostCameraState::denied, ComputerCamera::deniedLine},
        {CaptureError::busy, HostCameraState::busy, "Another app is using the camera"},
        {CaptureError::gone, HostCameraState::failed, "The camera couldn't start"},
    };
    for (const auto& k : cases) {
        fake->setOpenResult("built", k.open);
        // Every case gets its own controller, so no refusal carries over from the case before; the
        // fake is shared, which is why its open result is set each time.
        auto& c = make();
        c.update(1, true, false, 150);
        // No wait is needed here: a refused open is known by the time update() returns.
        EXPECT_EQ(c.state(), k.state) << rawValue(k.open);
        EXPECT_EQ(c.line(1), k.line);
        // Each is tried again at the next poll, and runs once the camera opens.
        fake->setOpenResult("built", CaptureError::none);
        c.update(1, true, false, 150);
        EXPECT_EQ(c.state(), HostCameraState::running) << rawValue(k.open);
    }
}

TEST_F(ControllerTest, AnotherProgramStreamingMakesItBusyUntilFree) {
    // Only the start is refused, not the open, so this reaches the controller as an interruption
    // from a session that already has the camera.
    fake->setStartResult("built", CaptureError::busy);
    auto& c = make();
    c.update(1, true, false, 150);
    ASSERT_TRUE(settle([&] { return c.interrupted(); }));
    c.update(1, true, false, 150);
    EXPECT_EQ(c.state(), HostCameraState::busy);
    fake->setStartResult("built", CaptureError::none);
    // No update() comes between freeing the camera and this wait, so the start is tried again
    // without one.
    ASSERT_TRUE(settle([&] { return !c.interrupted(); }));
    c.update(1, true, false, 150);
    EXPECT_EQ(c.state(), HostCameraState::running);
    EXPECT_EQ(fake->opens("built"), 1) << "running again without a restart";
    EXPECT_TRUE(fake->streaming("built"));
}

TEST_F(ControllerTest, ConfigurationFailureAndBreakdownReportFailed) {
    fake->setStartResult("built", CaptureError::failed);
    auto& c = make();
    c.update(1, true, false, 150);
    EXPECT_EQ(c.state(), HostCameraState::running) << "the open succeeded; configuring comes after";
    ASSERT_TRUE(settle([&] { return c.failed(); }));
    c.update(1, true, false, 150);
    EXPECT_EQ(c.state(), HostCameraState::failed);
    EXPECT_EQ(c.line(1), "The camera couldn't start");

    // Stays failed while only the watcher is missing; not tried again.
    c.update(1, false, false, 150);
    c.update(1, true, false, 150);
    EXPECT_EQ(c.state(), HostCameraState::failed);
    EXPECT_EQ(fake->opens("built"), 1);

    // No phone: wanted for another reason no more, so it is tried afresh.
    fake->setStartResult("built", CaptureError::none);
    c.update(0, true, false, 150);
    c.update(1, true, false, 150);
    EXPECT_EQ(c.state(), HostCameraState::running);
    // The stream must be up before it is broken, so that the failure below comes from a running
    // capture and not from a start.
    ASSERT_TRUE(waitFor([&] { return fake->streaming("built"); }));

    fake->breakStream("built");
    ASSERT_TRUE(settle([&] { return c.failed(); }));
    c.update(1, true, false, 150);
    EXPECT_EQ(c.state(), HostCameraState::failed);
}

TEST_F(ControllerTest, ChoicesAreKeptAndAChangeRestarts) {
    auto& c = make();
    c.update(1, true, false, 150);
    ASSERT_TRUE(waitFor([&] { return fake->streaming("built"); }));
    c.choose("ext");
    EXPECT_EQ(c.chosen()->uniqueID, "ext");
    // Choosing another camera stops the current one at once; the new one starts only at the next
    // update().
    EXPECT_FALSE(c.running());
    EXPECT_TRUE(waitFor([&] { return !fake->streaming("built"); }));
    c.update(1, true, false, 150);
    EXPECT_TRUE(waitFor([&] { return fake->streaming("ext"); }));

    c.setShown("ext", false);
    c.setShown("built", false);
    // The software camera is still hidden by default, so hiding the other two leaves nothing to
    // choose.
    EXPECT_EQ(c.chosen(), std::nullopt);
    EXPECT_EQ(c.line(1), ComputerCamera::allHiddenLine);
    c.setShown("obs", true);
    EXPECT_EQ(c.chosen()->uniqueID, "obs");

    // A new controller reads them back; the saved choice is gone from the shown ones.
    controller.reset();
    auto& again = make();
    EXPECT_EQ(again.choices().size(), 3u);
    EXPECT_EQ(again.chosen()->uniqueID, "obs");
    // Falling back to "obs" does not overwrite the saved choice: "ext" stays stored though it is
    // hidden.
    EXPECT_EQ(defaults->string(ComputerCamera::chosenKey), "ext");
}

TEST_F(ControllerTest, SettingOffStops) {
    // The setting is stored before make(), so the controller starts with it off. It outweighs a
    // connected phone and both flags of update() being true.
    defaults->setBool(ComputerCamera::onKey, false);
    auto& c = make();
    EXPECT_FALSE(c.settingOn());
    c.update(1, true, true, 150);
    EXPECT_EQ(c.state(), HostCameraState::paused);
    EXPECT_EQ(fake->opens("built"), 0);
}

}  // namespace
}  // namespace mirola
