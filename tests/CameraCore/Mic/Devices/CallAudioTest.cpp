/*
 * Checks how calls are noticed and how audio routing follows them, from the plain rules up to the
 * running watcher. The rules and the device name choices are tested directly. The watcher runs on
 * a manual queue that is also its clock, so looks, pins and time move only when a test advances
 * the queue. Tests feed it through the app list, the phone's sending state and the default
 * devices, then read back the defaults and the log. The process reader is tested on its own,
 * against a made-up /proc tree.
 */
#include "CameraCore/Mic/Devices/CallAudio.h"

#include <fstream>
#include <mutex>

#include "CameraCore/Mic/Devices/CallRouting.h"
#include "DeviceFixture.h"
#include "Platform/Dispatch/ManualQueue.h"
#include "Platform/Log/Log.h"

namespace mirola {
namespace {

// What the workspace shows, set by the test.
class ListedApps final : public RunningApps {
public:
    std::vector<RunningApp> list() const override {
        std::lock_guard lock(mutex_);
        return apps_;
    }
    void set(std::vector<RunningApp> apps) {
        std::lock_guard lock(mutex_);
        apps_ = std::move(apps);
    }

private:
    mutable std::mutex mutex_;
    std::vector<RunningApp> apps_;
};

// The bundle ID or the name alone can mark a call app, as the rows with one of them empty show. A
// browser's ID outweighs a call-like name, in either spelling of its case.
TEST(CallRoutingTest, CallApps) {
    struct Case {
        RunningApp app;
        bool call;
    } cases[] = {
        {{1, "com.google.chrome", "Zoom Meeting"}, false},  // a browser tab is not a call app
        {{1, "com.google.Chrome", "teams"}, false},
        {{1, "com.example.work", "Microsoft Teams (work or school)"}, true},
        {{1, "us.zoom.xos", ""}, true},
        {{1, "", "zoom"}, true},
        {{1, "", "Discord"}, true},
        {{1, "", "skypeforlinux"}, true},
        {{1, "com.slack.Slack", "slack"}, false},
        {{1, "", "firefox-esr"}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(CallAudio::isCallApp(c.app), c.call) << c.app.bundleID << "/" << c.app.name;
}

TEST(CallRoutingTest, OutputAndMicRules) {
    // A BlackHole output moves only while sending and only if calls do not use the driver; an
    // output named after the phone moves even with the driver in use.
    struct Case {
        const char* output;
        bool sending, usesDriver, moves;
    } cases[] = {
        {"BlackHole 2ch", true, true, false},  {"BlackHole 2ch", true, false, true},
        {"BlackHole 2ch", false, false, false}, {"Ana’s iPhone", true, true, true},
        {"MacBook Pro Speakers", true, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CallRouting::outputNeedsMoving(c.output, c.sending, c.usesDriver), c.moves) << c.output;
    }
    // The limit of 10 is inclusive, and a true first argument rules out giving back however large
    // the second is.
    EXPECT_TRUE(CallRouting::shouldGiveBackMic(false, 10));
    EXPECT_FALSE(CallRouting::shouldGiveBackMic(false, 9.99));
    EXPECT_FALSE(CallRouting::shouldGiveBackMic(true, 60));

    // The wanted name matches part of an input's name, whatever the case: "orvanex" finds "ORVANEX
    // MIC (virtual)", which in turn matches the driver "Orvanex Mic". "blackhole" finds an input
    // that is no driver, and "Nowhere" finds none.
    const std::vector<std::string> inputs{"MacBook Pro Microphone", "ORVANEX MIC (virtual)", "BlackHole 2ch"};
    const std::vector<std::string> drivers{"Mirola Mic", "Orvanex Mic"};
    EXPECT_TRUE(CallRouting::callMicIsDriver("orvanex", inputs, drivers));
    EXPECT_FALSE(CallRouting::callMicIsDriver("blackhole", inputs, drivers));
    EXPECT_FALSE(CallRouting::callMicIsDriver("Nowhere", inputs, drivers));
}

class CallMicNamesTest : public testing::DeviceFixture {};

// The pin name comes from pinDeviceName, then audioDeviceName, then the built-in "BlackHole". The
// call mic's name comes from a non-empty defaultInputName, then a driver among the inputs, then
// the pin name.
TEST_F(CallMicNamesTest, NamesFollowTheDefaultsAndTheDevices) {
    EXPECT_EQ(CallMic::pinName(*defaults_), "BlackHole");
    defaults_->setString("audioDeviceName", "Loopback Audio");
    EXPECT_EQ(CallMic::pinName(*defaults_), "Loopback Audio");
    defaults_->setString("pinDeviceName", "Pin Me");
    EXPECT_EQ(CallMic::pinName(*defaults_), "Pin Me");

    EXPECT_EQ(CallMic::callMicName(hal().allInputs(), *defaults_), "Pin Me");  // no driver among the inputs
    // The device is found whatever its case, but the answer is the driver's own spelling, "Orvanex
    // Mic".
    sys_->addDevice({1, "orvanex mic", "old-driver", 2, 0});
    EXPECT_EQ(CallMic::callMicName(hal().allInputs(), *defaults_), "Orvanex Mic");
    EXPECT_TRUE(CallMic::callsUseMicDriver(hal().allInputs(), *defaults_));
    // With both drivers present "Mirola Mic" wins, though it was added later.
    sys_->addDevice({2, "Mirola Mic", "new-driver", 2, 0});
    EXPECT_EQ(CallMic::callMicName(hal().allInputs(), *defaults_), "Mirola Mic");

    defaults_->setString("defaultInputName", "");  // empty: ignored
    EXPECT_EQ(CallMic::callMicName(hal().allInputs(), *defaults_), "Mirola Mic");
    sys_->addDevice({3, "Loopback Audio", "loop", 2, 2});
    // The setting outranks both drivers and is returned as written; only target() resolves
    // "loopback" to the device "Loopback Audio", id 3.
    defaults_->setString("defaultInputName", "loopback");
    EXPECT_EQ(CallMic::callMicName(hal().allInputs(), *defaults_), "loopback");
    EXPECT_FALSE(CallMic::callsUseMicDriver(hal().allInputs(), *defaults_));
    EXPECT_EQ(CallMic::target(hal().allInputs(), *defaults_)->id, 3u);
}

class CallAudioTest : public testing::DeviceFixture {
protected:
    // The output starts on a device named after the phone, so a repair has something to move. The
    // watcher is created but not started: each test first sets the state that the first look
    // should find.
    void SetUp() override {
        addStandardDevices();
        sys_->userSetDefault(AudioScope::input, macbook);
        sys_->userSetDefault(AudioScope::output, phoneNamed + 100);
        sys_->addDevice({phoneNamed + 100, "Ana’s iPhone", "iphone-out", 0, 2});
        watcher_ = CallAudio::create(queue_, *mic_, apps_, queue_->clock());
    }

    std::shared_ptr<ManualQueue> queue_ = ManualQueue::create();
    std::shared_ptr<ListedApps> apps_ = std::make_shared<ListedApps>();
    std::shared_ptr<CallAudio> watcher_;
};

TEST_F(CallAudioTest, ZoomStartingPinsTheCallMicForEightSeconds) {
    mic_->setSending(true);
    watcher_->start();
    // This first look finds no apps, which is what makes zoom count as a launch later.
    queue_->runUntilIdle();
    EXPECT_FALSE(watcher_->pinning());
    EXPECT_EQ(defaultInput(), macbook);  // no call app, nothing pinned

    log::CaptureLines lines;
    apps_->set({{400, "", "zoom"}});
    queue_->advance(1.0);
    EXPECT_TRUE(lines.contains("Orvanex call: zoom launched → pinning the call mic"));
    EXPECT_EQ(defaultInput(), mirola);
    EXPECT_EQ(watcher_->callAppRunning(), "zoom");

    // Zoom picks its own microphone: the call mic is put back.
    sys_->userSetDefault(AudioScope::input, macbook);
    queue_->advance(0.25);
    EXPECT_EQ(defaultInput(), mirola);
    // 0.25 + 7.5 = 7.75 s have passed since the launch was seen, still inside the window; the next
    // step makes it 8.25 s.
    queue_->advance(7.5);
    EXPECT_TRUE(watcher_->pinning());
    queue_->advance(0.5);
    EXPECT_FALSE(watcher_->pinning());  // the window of 8 s is over

    apps_->set({});
    queue_->advance(1);
    EXPECT_TRUE(lines.contains("Orvanex call: zoom ended → repairing routing"));
    queue_->advance(2.5);
    EXPECT_FALSE(watcher_->pinning());
    sys_->userSetDefault(AudioScope::input, macbook);  // no call, no pin: the user's choice stays
    queue_->advance(1);
    EXPECT_EQ(defaultInput(), macbook);
}

// Once the quit has begun the pin takes nothing back (the way out gives the
// microphone back), nor says it did, four times a second while a call runs.
TEST_F(CallAudioTest, OnceTheQuitHasBegunThePinTakesAndSaysNothing) {
    mic_->setSending(true);
    apps_->set({{400, "", "zoom"}});
    watcher_->start();
    queue_->advance(1.0);
    ASSERT_EQ(defaultInput(), mirola);
    mic_->quitBegan();
    // Capturing starts only now, so the line logged by the first, legitimate pin is not counted.
    log::CaptureLines lines;
    sys_->userSetDefault(AudioScope::input, macbook);
    // Two seconds keep the test inside the 8 s window, so the input stays put because of the quit
    // and not because the pin ran out.
    queue_->advance(2.0);
    EXPECT_EQ(defaultInput(), macbook);
    EXPECT_EQ(lines.count("Orvanex call: default input"), 0u);
}

// pinning() tells only that the window is open; the input is taken only if the phone is sending as
// well.
TEST_F(CallAudioTest, NothingIsPinnedWhileThePhoneIsSilent) {
    apps_->set({{400, "us.zoom.xos", "zoom.real"}});
    watcher_->start();
    queue_->advance(2);
    EXPECT_TRUE(watcher_->pinning());  // a call app at start pins for 8 s
    EXPECT_EQ(defaultInput(), macbook);
    mic_->setSending(true);
    sys_->userSetDefault(AudioScope::input, usb);  // the listener pins on the watcher's queue
    EXPECT_EQ(defaultInput(), usb);
    // No time is advanced here: the pin comes from work already queued by the changes above, not
    // from a later timed look.
    queue_->runUntilIdle();
    EXPECT_EQ(defaultInput(), mirola);
}

// The running apps are looked at only while the phone sends: what came or
// went while it was silent is no launch or quit of the call it starts.
TEST_F(CallAudioTest, LooksAtTheAppsOnlyWhileThePhoneSends) {
    watcher_->start();
    queue_->runUntilIdle();
    EXPECT_FALSE(watcher_->looking());
    log::CaptureLines lines;
    apps_->set({{400, "", "zoom"}});
    queue_->advance(2);
    // The first look after sending begins only records what runs, so zoom becomes known without
    // being reported. Discord, absent from that record, is then a launch.
    mic_->setSending(true);
    queue_->runUntilIdle();
    EXPECT_TRUE(watcher_->looking());
    apps_->set({{400, "", "zoom"}, {410, "", "Discord"}});
    queue_->advance(1);
    EXPECT_FALSE(lines.contains("zoom launched"));
    EXPECT_TRUE(lines.contains("Orvanex call: Discord launched → pinning the call mic"));
    EXPECT_EQ(defaultInput(), mirola);

    // Looking must stop before the list is emptied, or both apps would be logged as ended.
    mic_->setSending(false);
    queue_->runUntilIdle();
    EXPECT_FALSE(watcher_->looking());
    apps_->set({});
    queue_->advance(2);
    EXPECT_FALSE(lines.contains("ended"));
}

TEST_F(CallAudioTest, ACallEndingMovesTheOutputOffThePhone) {
    mic_->setSending(true);
    apps_->set({{400, "", "Discord"}});
    watcher_->start();
    queue_->advance(1);
    log::CaptureLines lines;
    apps_->set({});
    queue_->advance(1);
    EXPECT_TRUE(lines.contains("Orvanex call: Discord ended → repairing routing"));
    EXPECT_EQ(hal().defaultOutputID(), speakers);
    EXPECT_TRUE(lines.contains("Orvanex call: output Ana’s iPhone → MacBook Pro Speakers"));

    // Calls through the virtual microphone leave a BlackHole output alone.
    sys_->userSetDefault(AudioScope::output, blackhole);
    // Called directly, with no call running, so the result depends only on the output, the sending
    // state and the call mic.
    watcher_->fixOutput();
    EXPECT_EQ(hal().defaultOutputID(), blackhole);
    // While the phone is silent even an output named after it is left where the user put it.
    mic_->setSending(false);
    sys_->userSetDefault(AudioScope::output, phoneNamed + 100);
    watcher_->fixOutput();
    EXPECT_EQ(hal().defaultOutputID(), phoneNamed + 100);
}

// Numeric directories with a command line are listed in order of pid as a number, so 33 comes
// before 1200. The ID comes from the flatpak scope in the cgroup, here "us.zoom.Zoom", and stays
// empty for other processes.
TEST(RunningAppsTest, ReadsTheUsersProcessesFromProc) {
    char tmpl[] = "/tmp/mirola-proc-XXXXXX";
    const std::filesystem::path root = mkdtemp(tmpl);
    const auto proc = [&](const char* pid, const char* comm, const char* cmdline, const char* cgroup) {
        std::filesystem::create_directories(root / pid);
        std::ofstream(root / pid / "comm") << comm;
        std::ofstream(root / pid / "cmdline") << cmdline;
        std::ofstream(root / pid / "cgroup") << cgroup;
    };
    proc("1200", "zoom\n", "zoom", "0::/user.slice/app-flatpak-us.zoom.Zoom-1200.scope\n");
    proc("33", "bash\n", "bash", "0::/user.slice/session-2.scope\n");
    proc("2", "kthreadd\n", "", "0::/\n");  // a kernel thread
    proc("self", "x", "x", "");
    std::filesystem::create_directories(root / "sys");
    const std::vector<RunningApp> expected{{33, "", "bash"}, {1200, "us.zoom.Zoom", "zoom"}};
    EXPECT_EQ(ProcRunningApps(root, getuid()).list(), expected);
    EXPECT_TRUE(ProcRunningApps(root, getuid() + 1).list().empty());  // another user's apps

    // Later looks see launches and quits, and a young process that has run
    // its own program since the last look under its new name; the watcher's
    // looks keep only the call apps.
    ProcRunningApps looks(root, getuid());
    // Each reader remembers its own earlier looks, so the filtered one is checked alongside the
    // unfiltered one at every step.
    ProcRunningApps calls(root, getuid(), CallAudio::isCallApp);
    ASSERT_EQ(looks.list(), expected);
    ASSERT_EQ(calls.list(), (std::vector<RunningApp>{{1200, "us.zoom.Zoom", "zoom"}}));
    proc("1500", "bash\n", "bash", "");
    // Both readers must see pid 1500 as bash before it is renamed. The filtered one drops it here,
    // yet has to pick it up once it becomes teams.
    ASSERT_EQ(looks.list().size(), 3u);
    ASSERT_EQ(calls.list().size(), 1u);
    std::ofstream(root / "1500" / "comm") << "teams\n";
    std::filesystem::remove_all(root / "33");
    EXPECT_EQ(looks.list(), (std::vector<RunningApp>{{1200, "us.zoom.Zoom", "zoom"}, {1500, "", "teams"}}));
    EXPECT_EQ(calls.list(), (std::vector<RunningApp>{{1200, "us.zoom.Zoom", "zoom"}, {1500, "", "teams"}}));
    // Another process under a pid that was used: read anew.
    std::filesystem::remove_all(root / "1200");
    // No look falls between the removal and the reuse, so the pid never appears to be gone. A
    // remembered entry would still say zoom.
    proc("1200", "firefox-esr\n", "firefox", "");
    EXPECT_EQ(calls.list(), (std::vector<RunningApp>{{1500, "", "teams"}}));
    std::filesystem::remove_all(root);

    // The real /proc lists this very process.
    const auto apps = ProcRunningApps().list();
    EXPECT_TRUE(std::any_of(apps.begin(), apps.end(), [](auto& a) { return a.pid == getpid(); }));
}

}  // namespace
}  // namespace mirola
