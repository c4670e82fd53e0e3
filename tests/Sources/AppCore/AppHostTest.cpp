#include "Sources/AppCore/AppHost.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Dispatch/ManualQueue.h"
#include "Platform/Log/Log.h"

namespace mirola {
namespace {
namespace fs = std::filesystem;

struct NullManager : ext::ExtensionManager {
    std::vector<ext::RequestKind> sent;
    ext::RequestID submit(ext::RequestKind kind, std::string, std::shared_ptr<Queue>, std::weak_ptr<ext::RequestDelegate>) override {
        sent.push_back(kind);
        return sent.size();
    }
};

// Records every call in order; the recorder's state is set by the test.
struct FakeServices : AppServices {
    std::vector<std::string> calls;
    std::shared_ptr<NullManager> manager = std::make_shared<NullManager>();
    std::shared_ptr<CameraInstaller> installer;
    std::function<ActivationSnapshot()> activation;
    std::function<void()> linkOnChange;
    bool take = false, delivery = false, busy = false;
    std::function<void()> finishDone;
    MenuInputs inputs;

    explicit FakeServices(std::shared_ptr<Queue> queue) {
        CameraInstaller::Environment env;
        env.manager = manager;
        env.queue = queue;
        env.mainQueue = queue;
        env.readWatchers = [] { return WatcherReading{}; };
        env.landscapeListed = [] { return true; };
        env.authorization = [] { return CameraAuthorization::authorized; };
        env.requestAccess = [] {};
        env.openURL = [](std::string_view) { return true; };
        env.setRegularPresence = [](bool) {};
        env.titledWindowVisible = [] { return false; };
        installer = CameraInstaller::create(env);
        inputs.defaultCameraName = "Integrated Camera";
    }
    // Where the menu's state is read and its device actions run; none: the
    // main queue. What runs there is noted with "@menu".
    std::shared_ptr<ManualQueue> menu;
    int reads = 0;
    std::mutex noting;
    void note(std::string s) {
        std::lock_guard lock(noting);
        calls.push_back(std::move(s) + (menu && menu->isCurrent() ? "@menu" : ""));
    }
    // Runs inside the give-back, after it is noted.
    std::function<void()> duringGiveBack;
    std::shared_ptr<Queue> menuQueue() override { return menu; }

    void startCameraPipeline(uint16_t port, std::function<ActivationSnapshot()> a) override {
        activation = std::move(a);
        note("pipeline:" + std::to_string(port));
    }
    void startVantry(std::function<void()>) override { note("vantry"); }
    void startLinkManager(std::function<void()> onChange) override {
        linkOnChange = std::move(onChange);
        note("link");
    }
    void startCommandServer(uint16_t port) override { note("command:" + std::to_string(port)); }
    void startVantryPolling() override { note("vantry-poll"); }
    void startMicHub(uint16_t port) override { note("mic:" + std::to_string(port)); }
    void startCableBridge() override { note("cable"); }
    void startCallAudio() override { note("call"); }
    CameraInstaller& cameraInstaller() override { return *installer; }
    bool hasTake() override { return take; }
    bool hasDelivery() override { return delivery; }
    void stopTake() override {
        note("stop-take");
        take = false;
    }
    void finishForQuit(std::function<void()> done) override {
        note("finish");
        finishDone = std::move(done);
    }
    bool recorderBusy() override { return busy; }
    void quitBegan() override { note("quit"); }
    void spendServerCallsWithin(double) override {}
    void retireRing() override { note("retire"); }
    void giveBackMic() override {
        note("give-back");
        if (duringGiveBack) duringGiveBack();
    }
    void retireMicSource() override { note("retire-source"); }
    void stopServices() override { note("stop-services"); }
    MenuInputs menuInputs() override {
        EXPECT_TRUE(!menu || menu->isCurrent());
        ++reads;
        return inputs;
    }
    bool useIPhone() override {
        note("use");
        inputs.micIsIPhone = inputs.cameraIsIPhone = true;
        inputs.defaultInputName = "Mirola Mic";
        return true;
    }
    RestoreResult restoreMic() override { return RestoreResult::moved; }
    void selectMic(const std::string& uid) override { note("select:" + uid); }
    void toggleAutoConnect() override { note("auto"); }
    void runLinkOnChange() override { note("on-change"); }
    void setLoginItem(bool) override {}
    bool loginItemEnabled() override { return false; }
    void installMic() override {}
    void removeMic() override {}
    void forgetPhones() override { note("forget"); }
    void requestMount(CameraOrientation) override {}
    void refreshMounts() override { note("mounts"); }
};

struct FakeUi : ShellUi {
    std::vector<std::string>& calls;
    bool tray = true;
    std::function<void()> setupClosed;
    std::vector<StatusLook> looks;
    explicit FakeUi(std::vector<std::string>& c) : calls(c) {}
    bool installStatusItem() override {
        calls.push_back("status-item");
        return tray;
    }
    void updateIcon(const StatusLook& look) override { looks.push_back(look); }
    void closePopover() override {}
    void showSetup(std::optional<int> step) override { calls.push_back("setup:" + std::to_string(step.value_or(0))); }
    void setSetupOnClose(std::function<void()> f) override { setupClosed = std::move(f); }
    void showTour() override { calls.push_back("tour"); }
    void showPreview() override { calls.push_back("preview"); }
    void showMeter() override { calls.push_back("meter"); }
    void showVantry() override {}
    void popUpVantry() override {}
    void openURL(std::string_view) override {}
    void setPanelLaunchAtLogin(bool) override {}
    void bringToFront() override { calls.push_back("front"); }
    bool titledWindowVisible() override { return false; }
    void endLoop() override { calls.push_back("end-loop"); }
    void exitProcess(int status) override { calls.push_back("exit " + std::to_string(status)); }
};

struct Rig {
    fs::path dir;
    std::shared_ptr<ManualQueue> main = ManualQueue::create(0, "main");
    std::shared_ptr<ManualQueue> signals = ManualQueue::create(0, "signals");
    FakeServices services{main};
    FakeUi ui{services.calls};
    std::unique_ptr<Defaults> defaults;
    std::shared_ptr<AppHost> host;

    explicit Rig(AppHost::Settings settings = {}) {
        dir = fs::temp_directory_path() / ("apphost-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        fs::create_directories(dir);
        defaults = std::make_unique<Defaults>(dir / "defaults.json");
        if (settings.args.empty()) settings.args = {"mirola"};
        settings.ports = {18793, 18794, 18796};
        host = AppHost::create(services, ui, *defaults, main, signals, settings);
    }
    ~Rig() { fs::remove_all(dir); }
    static int& counter() {
        static int n = 0;
        return n;
    }
    void start() {
        host->start();
        services.calls.push_back("|");
    }
    std::vector<std::string> after() const {
        auto it = std::find(services.calls.begin(), services.calls.end(), "|");
        return {it + 1, services.calls.end()};
    }
};

TEST(AppHost, StartsEveryServiceOnceInTheFixedOrder) {
    Rig rig;
    log::CaptureLines lines;
    rig.ui.tray = false;
    rig.start();
    EXPECT_EQ(rig.services.calls,
              (std::vector<std::string>{"pipeline:18794", "vantry", "status-item", "link", "command:18793", "vantry-poll",
                                        "mic:18796", "cable", "call", "|"}));
    EXPECT_TRUE(lines.contains("the status item is unavailable"));
    EXPECT_EQ(rig.ui.looks.size(), 1u);  // the icon is drawn once before the link manager starts
    // The pipeline reads the installer's snapshot; the state query went out last.
    rig.main->runUntilIdle();
    EXPECT_EQ(rig.services.manager->sent, (std::vector<ext::RequestKind>{ext::RequestKind::properties}));
    rig.services.installer->foundProperties(1, {{"ex.mirola.mac.camera", "7", true}});
    EXPECT_EQ(rig.services.activation().state, ActivationState::activated);

    // A change of the link manager redraws on the main queue, then refreshes mounts.
    rig.services.linkOnChange();
    EXPECT_EQ(rig.ui.looks.size(), 1u);
    rig.main->runUntilIdle();
    EXPECT_EQ(rig.ui.looks.size(), 2u);
    EXPECT_EQ(rig.after().back(), "mounts");
}

TEST(AppHost, FirstRunOpensSetupAndActivatesOnlyFromTheInstalledLocation) {
    struct Case {
        bool onboarded, misplaced;
        std::vector<std::string> args;
        std::vector<std::string> at04, at03, at15;
        bool storesOnboarded;
    };
    const Case cases[] = {
        {false, false, {"mirola"}, {}, {"setup:3"}, {"setup:3"}, true},
        {false, true, {"mirola"}, {}, {"setup:2"}, {"setup:2"}, false},
        {true, false, {"mirola", "--meter", "--preview"}, {"preview", "meter"}, {}, {"preview", "meter"}, true},
    };
    for (const auto& c : cases) {
        Rig rig({c.args, {}, c.misplaced});
        if (c.onboarded) rig.defaults->setBool("onboarded", true);
        rig.start();
        rig.main->advance(0.3);
        EXPECT_EQ(rig.after(), c.at03);
        rig.main->advance(0.1);
        auto shown = rig.after();
        rig.main->advance(1.2);
        EXPECT_EQ(rig.after(), c.at15);
        EXPECT_EQ(rig.defaults->boolean("onboarded").value_or(false), c.storesOnboarded);
        bool activated = std::count(rig.services.manager->sent.begin(), rig.services.manager->sent.end(), ext::RequestKind::activate);
        EXPECT_EQ(activated, !c.onboarded && !c.misplaced);
        if (!c.at04.empty()) {
            EXPECT_EQ(shown, c.at04);
        }
    }
}

TEST(AppHost, SetupClosingShowsTheTourUntilSeen) {
    Rig rig;
    rig.start();
    rig.ui.setupClosed();
    rig.defaults->setBool("tourSeen", true);
    rig.ui.setupClosed();
    EXPECT_EQ(std::count(rig.services.calls.begin(), rig.services.calls.end(), "tour"), 1);
}

TEST(AppHost, QuitFinishesATakeFirst) {
    struct Case {
        bool take, delivery;
        std::vector<std::string> beforeDone, afterDone;
    };
    const Case cases[] = {
        {false, false, {"quit", "retire", "give-back", "retire-source", "end-loop"}, {}},
        {true, false, {"quit", "stop-take", "retire", "give-back", "retire-source", "end-loop"}, {}},  // stopped with nothing to deliver
        // No hold is taken while the take is finished.
        {true, true, {"quit", "stop-take", "finish"}, {"retire", "give-back", "retire-source", "end-loop"}},
        {false, true, {"quit", "stop-take", "finish"}, {"retire", "give-back", "retire-source", "end-loop"}},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.start();
        rig.services.take = c.take;
        rig.services.delivery = c.delivery;
        log::CaptureLines lines;
        rig.host->panelActions().quit();
        EXPECT_EQ(rig.after(), c.beforeDone);
        EXPECT_EQ(lines.contains("Mirola take: quitting while recording; the take is finished first"), c.take || c.delivery);
        rig.host->requestTermination();  // a second quit while waiting adds nothing
        EXPECT_EQ(rig.after(), c.beforeDone);
        auto all = c.beforeDone;
        if (rig.services.finishDone) {
            rig.services.finishDone();
            all.insert(all.end(), c.afterDone.begin(), c.afterDone.end());
            EXPECT_EQ(rig.after(), all);
        }
        // Once the loop has ended, main stops every service; the way out's
        // steps are not run twice.
        rig.host->finish();
        all.push_back("stop-services");
        EXPECT_EQ(rig.after(), all);
    }
}

// A loop that ends on its own (the desktop's session ending) still goes the
// whole way out before main returns.
TEST(AppHost, ALoopEndingOnItsOwnStillGoesTheWayOut) {
    Rig rig;
    rig.start();
    rig.host->finish();
    EXPECT_EQ(rig.after(), (std::vector<std::string>{"quit", "retire", "give-back", "retire-source", "stop-services"}));
}

// SIGTERM: no hold is taken from then on, the ring is silenced at once,
// and the process is gone within its bounds. However the way out went, the
// user's microphone goes back before the bound ends the process: the bound
// gives it back itself where the main thread has not (stuck, or still at a
// take), in time for its calls to the sound server to end by 35 s.
TEST(AppHost, TerminationSignalSilencesAtOnceAndExitsWithinItsBounds) {
    struct Case {
        const char* what;
        bool busy;
        double busyUntil;  // seconds after the signal; the recorder clears then
        bool mainAnswers;  // the main thread takes the quit up at once
        double exitAt;     // the process does not end by itself here
        std::optional<double> boundGivesBackAt;
    };
    const Case cases[] = {
        {"the main thread never takes the quit up", false, 0, false, 3.0, 3.0},
        {"a take delivered at 7.1 s, the main thread stuck", true, 7.1, false, 7.25, 7.25},  // checked every 0.25 s from 3 s
        {"a take never delivered", true, 1000, false, 35.0, Termination::giveBackBy},
        // The main thread goes its way out (stopping every service), which
        // is waited for, never past 35 s.
        {"the main thread goes its way out", false, 0, true, 35.0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.start();
        rig.services.busy = c.busy;
        rig.host->onTerminationSignal();
        std::vector<std::string> expected{"quit", "retire"};
        EXPECT_EQ(rig.after(), expected);
        if (c.mainAnswers) {
            rig.main->runUntilIdle();
            expected.insert(expected.end(), {"retire", "give-back", "retire-source", "end-loop"});
            EXPECT_EQ(rig.after(), expected);
        }
        // Otherwise the main thread never answers (stuck): the bound still holds.
        double t = 0;
        std::optional<double> givenBackAt;
        const auto saw = [&](std::string_view what) {
            return std::any_of(rig.services.calls.begin(), rig.services.calls.end(),
                               [&](const std::string& call) { return call.starts_with(what); });
        };
        while (t < 40 && !saw("exit")) {
            rig.signals->advance(0.05);
            t += 0.05;
            if (!givenBackAt && !c.mainAnswers && saw("give-back")) givenBackAt = t;
            if (t >= c.busyUntil) rig.services.busy = false;
        }
        EXPECT_NEAR(t, c.exitAt, 0.051);
        ASSERT_EQ(givenBackAt.has_value(), c.boundGivesBackAt.has_value());
        if (givenBackAt) {
            EXPECT_NEAR(*givenBackAt, *c.boundGivesBackAt, 0.051);
            expected.insert(expected.end(), {"give-back", "retire-source"});
        }
        // Each ended by the bound, its way out not finished: not a clean status.
        expected.push_back("exit 1");
        // A main thread that comes to its way out late finds the microphone
        // given back already.
        rig.main->runUntilIdle();
        if (!c.mainAnswers) expected.insert(expected.end(), {"retire", "end-loop"});
        EXPECT_EQ(rig.after(), expected);
    }
}

// The bound began giving the microphone back while the main thread was
// still at a take: the main thread's way out, coming meanwhile, waits for
// it, so the services are not stopped under it (our own microphone
// withdrawn by the bound as main drops it) and main does not return with
// the microphone not yet back.
TEST(AppHost, TheWayOutWaitsForAGiveBackTheBoundBegan) {
    Rig rig;
    rig.start();
    rig.services.busy = true;
    rig.host->onTerminationSignal();
    std::promise<void> inGiveBack, release;
    std::shared_future<void> released = release.get_future().share();
    rig.services.duringGiveBack = [&inGiveBack, released] {
        inGiveBack.set_value();
        released.wait();
    };
    std::thread bound([&rig] { rig.signals->advance(Termination::giveBackBy + 0.1); });
    inGiveBack.get_future().wait();
    auto mainWay = std::async(std::launch::async, [&rig] {
        rig.main->runUntilIdle();
        rig.host->finish();
    });
    // A main thread that does not wait gets through its way out at once;
    // one that waits is still there when the give-back is let go on.
    mainWay.wait_for(std::chrono::seconds(2));
    release.set_value();
    mainWay.get();
    bound.join();
    EXPECT_EQ(rig.after(), (std::vector<std::string>{"quit", "retire", "give-back", "retire", "retire-source",
                                                     "end-loop", "stop-services"}));
}

TEST(AppHost, PortsComeFromTheEnvironmentWhenValid) {
    EXPECT_EQ(ServicePorts::parsePort("0"), 0);
    EXPECT_EQ(ServicePorts::parsePort("65535"), 65535);
    for (const char* bad : {"", "65536", "-1", "80x", " 80", "1e3"}) {
        EXPECT_EQ(ServicePorts::parsePort(bad), std::nullopt) << bad;
    }
    setenv("MIROLA_FRAME_PORT", "0", 1);
    setenv("MIROLA_MIC_PORT", "nope", 1);
    log::CaptureLines lines;
    ServicePorts p = ServicePorts::fromEnvironment();
    unsetenv("MIROLA_FRAME_PORT");
    unsetenv("MIROLA_MIC_PORT");
    EXPECT_EQ(p.frame, 0);
    EXPECT_EQ(p.mic, 8796);
    EXPECT_EQ(p.command, 8793);
    EXPECT_TRUE(lines.contains("MIROLA_MIC_PORT=nope"));
}

TEST(AppHost, MenuActionsReachTheirServices) {
    Rig rig;
    rig.start();
    rig.host->perform(MenuAction::selectMic, "mic-b");
    rig.host->perform(MenuAction::selectMic, "");  // no device: nothing
    rig.host->perform(MenuAction::toggleAuto);
    rig.host->panelActions().forgetPhones();
    rig.host->perform(MenuAction::installCameraExtension);
    rig.main->runUntilIdle();
    EXPECT_EQ(rig.after(), (std::vector<std::string>{"select:mic-b", "auto", "on-change", "forget"}));
    EXPECT_EQ(rig.services.manager->sent.back(), ext::RequestKind::activate);
    EXPECT_EQ(rig.ui.looks.size(), 3u);  // start, select, auto
}

// With a menu queue, the main queue only draws: the state is read and the
// device actions are taken there, and changes that come while a look is
// under way make one more look, not one each.
TEST(AppHost, TheMenuIsReadAndActedOnOnItsOwnQueue) {
    Rig rig;
    rig.services.menu = ManualQueue::create(0, "menu");
    const auto settle = [&] {
        for (int i = 0; i < 8; ++i) {
            rig.main->runUntilIdle();
            rig.services.menu->runUntilIdle();
        }
    };
    rig.start();
    EXPECT_TRUE(rig.ui.looks.empty());
    settle();
    ASSERT_EQ(rig.ui.looks.size(), 1u);
    EXPECT_EQ(rig.services.reads, 1);

    for (int i = 0; i < 3; ++i) rig.services.linkOnChange();
    rig.main->runUntilIdle();
    for (int i = 0; i < 3; ++i) rig.services.linkOnChange();
    settle();
    EXPECT_EQ(rig.services.reads, 3);  // the first change's look, and one after it for the rest
    EXPECT_EQ(rig.ui.looks.size(), 3u);

    rig.host->perform(MenuAction::useNow);
    rig.host->perform(MenuAction::selectMic, "mic-b");
    rig.host->perform(MenuAction::toggleAuto);
    rig.main->runUntilIdle();
    EXPECT_EQ(rig.after().back(), "mounts");  // nothing of them ran on the main queue
    settle();
    auto after = rig.after();
    after.erase(std::remove(after.begin(), after.end(), "mounts"), after.end());
    EXPECT_EQ(after, (std::vector<std::string>{"use@menu", "select:mic-b@menu", "auto@menu", "on-change@menu"}));
    // The last look is taken after the actions.
    EXPECT_EQ(rig.ui.looks.back().alpha, 1.0);
    EXPECT_NE(rig.ui.looks.back().toolTip.find("Mirola Mic"), std::string::npos);
}

}  // namespace
}  // namespace mirola
