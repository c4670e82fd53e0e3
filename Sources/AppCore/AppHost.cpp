/*
 * Ties the services to the shell: starts them, keeps the status item and menu fresh, carries out
 * commands and brings the process down in bounded time. Where the services have a menu queue,
 * device reads and changes run there and the results return to the main queue for display.
 * Quitting runs on two tracks: the main thread finishes a take and ends the loop, while the signal
 * queue watches the clock and ends the process if that drags on. The tracks share a few flags and
 * a lock, so the microphone is given back once.
 */
#include "Sources/AppCore/AppHost.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <utility>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Log/Log.h"

namespace mirola {

namespace {
constexpr std::string_view soundSettingsURL = "x-apple.systempreferences:com.apple.Sound-Settings.extension";
constexpr double windowDelay = 0.4;
constexpr double setupDelay = 0.3;
constexpr double firstActivationDelay = 1.5;

// Skips the program name at index 0. The min() keeps the start within bounds when the list is
// empty.
bool hasArg(const std::vector<std::string>& args, std::string_view a) {
    return std::find(args.begin() + std::min<size_t>(1, args.size()), args.end(), a) != args.end();
}
}  // namespace

// The whole text must be a decimal number: "8080" passes, while "8080x", "-1", " 80", an empty
// text and "70000" give none. 0 is accepted.
std::optional<uint16_t> ServicePorts::parsePort(std::string_view text) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value > 65535) return std::nullopt;
    return uint16_t(value);
}

ServicePorts ServicePorts::fromEnvironment() {
    ServicePorts ports;
    // An unset variable keeps the default silently; a malformed one keeps it too, but is logged.
    auto take = [](const char* name, uint16_t& port) {
        const char* v = std::getenv(name);
        if (!v) return;
        if (auto p = parsePort(v)) {
            port = *p;
        } else {
            log::error(std::string("Mirola: ignoring ") + name + "=" + v + ", not a port number; using " + std::to_string(port));
        }
    };
    take("MIROLA_COMMAND_PORT", ports.command);
    take("MIROLA_FRAME_PORT", ports.frame);
    take("MIROLA_MIC_PORT", ports.mic);
    return ports;
}

namespace Termination {

// A delivery still under way holds the quit back even when no take is running any more.
Reply shouldTerminate(bool isHost, bool hasTake, bool hasDelivery) {
    if (!isHost) return Reply::now;
    if (!hasTake && !hasDelivery) return Reply::now;
    return Reply::later;
}

// A busy recorder or a quit already taken up earns another check, but only before latest. With
// neither, the first check already ends the process.
Step afterSignal(double secondsSinceSignal, bool busy, bool leaving) {
    if ((busy || leaving) && secondsSinceSignal < latest) return Step::checkAgain;
    return Step::exitNow;
}

}  // namespace Termination

// The host must be owned by a shared_ptr before start() runs: the closures it queues take
// weak_from_this(), which would be empty otherwise, and they would all do nothing.
std::shared_ptr<AppHost> AppHost::create(AppServices& services, ShellUi& ui, Defaults& defaults,
                                         std::shared_ptr<Queue> mainQueue, std::shared_ptr<Queue> signalQueue,
                                         Settings settings) {
    return std::make_shared<AppHost>(Pass{}, services, ui, defaults, std::move(mainQueue), std::move(signalQueue),
                                     std::move(settings));
}

AppHost::AppHost(Pass, AppServices& services, ShellUi& ui, Defaults& defaults, std::shared_ptr<Queue> mainQueue,
                 std::shared_ptr<Queue> signalQueue, Settings settings)
    : services_(services),
      ui_(ui),
      defaults_(defaults),
      main_(std::move(mainQueue)),
      signals_(std::move(signalQueue)),
      settings_(std::move(settings)) {}

// Set before any service starts, since the way out gives back the microphone and stops the
// services only for a host.
void AppHost::start() {
    isHost_ = true;
    std::weak_ptr<AppHost> weak = weak_from_this();
    CameraInstaller& installer = services_.cameraInstaller();

    // The closure holds a plain reference, so the installer must outlive the pipeline that asks it
    // for snapshots.
    services_.startCameraPipeline(settings_.ports.frame, [&installer] { return installer.snapshot(); });
    services_.startVantry([weak] {
        if (auto self = weak.lock()) self->ui_.popUpVantry();
    });
    if (ui_.installStatusItem()) {
        // A tray asks for the menu whenever it likes, not only as it opens.
        statusChanged_ = main_->makeSignal([weak] {
            if (auto self = weak.lock()) self->updateIcon();
        });
        // Held weakly, so the watch does not keep the signal alive; a change that comes after the
        // signal is gone is dropped.
        services_.watchStatusInputs([signal = std::weak_ptr<Signal>(statusChanged_)] {
            if (auto s = signal.lock()) s->raise();
        });
    } else {
        log::info("Mirola: the status item is unavailable (no display or no system tray); services run headless");
    }
    // The tour follows each closing of the setup until "tourSeen" is true; an unset value counts
    // as not seen.
    ui_.setSetupOnClose([weak] {
        auto self = weak.lock();
        if (!self) return;
        if (!self->defaults_.boolean("tourSeen").value_or(false)) self->ui_.showTour();
    });
    updateIcon();
    // The callback hops to the main queue before updateIcon(), whose looking_ and lookAgain_ are
    // plain state that belongs to the main thread.
    services_.startLinkManager([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->main_->async([weak] {
            auto self = weak.lock();
            if (!self) return;
            self->updateIcon();
            self->services_.refreshMounts();
        });
    });
    services_.startCommandServer(settings_.ports.command);
    services_.startVantryPolling();
    services_.startMicHub(settings_.ports.mic);
    services_.startCableBridge();
    services_.startCallAudio();
    const bool onboarded = defaults_.boolean("onboarded").value_or(false);
    // An installed copy brings its extension up to date at each start (an
    // update replaces its files under a running one); the first run installs
    // it below, and a copy elsewhere installs nothing by itself.
    installer.refresh(onboarded && !settings_.misplaced);

    if (hasArg(settings_.args, "--preview")) {
        main_->asyncAfter(windowDelay, [weak] {
            if (auto self = weak.lock()) self->ui_.showPreview();
        });
    }
    if (hasArg(settings_.args, "--meter")) {
        main_->asyncAfter(windowDelay, [weak] {
            if (auto self = weak.lock()) self->ui_.showMeter();
        });
    }
    if (onboarded) return;
    bool misplaced = settings_.misplaced;
    // A misplaced copy leaves this unset, so its setup opens again at the next start. Elsewhere it
    // is set before the window shows, so quitting halfway through the setup does not bring it
    // back.
    if (!misplaced) defaults_.setBool("onboarded", true);
    main_->asyncAfter(setupDelay, [weak, misplaced] {
        if (auto self = weak.lock()) self->ui_.showSetup(misplaced ? 2 : 3);
    });
    // A copy outside the installed location submits nothing: the extension
    // it would install lives in a folder that may go away.
    if (!misplaced) {
        // Both delays count from this start, so at 1.5 the activation comes after the setup window
        // asked for at 0.3.
        main_->asyncAfter(firstActivationDelay, [weak] {
            if (auto self = weak.lock()) self->services_.cameraInstaller().activate();
        });
    }
}

// One look runs at a time on the menu queue. Requests that come meanwhile only set lookAgain_, so
// three of them cause one further look and not three. Without a menu queue the look happens right
// here, and the caller waits for it.
void AppHost::updateIcon() {
    const auto queue = services_.menuQueue();
    if (!queue) {
        show(services_.menuInputs());
        return;
    }
    if (looking_) {
        lookAgain_ = true;
        return;
    }
    looking_ = true;
    std::weak_ptr<AppHost> weak = weak_from_this();
    queue->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        MenuInputs in = self->services_.menuInputs();
        self->main_->async([weak, in = std::move(in)] {
            auto self = weak.lock();
            if (!self) return;
            // Cleared before the further look below, or that updateIcon() would find a look still
            // running and only set lookAgain_ again.
            self->looking_ = false;
            self->show(in);
            // What changed while it looked is seen by one more look.
            if (std::exchange(self->lookAgain_, false)) self->updateIcon();
        });
    });
}

// Icon and menu are made from the same inputs, so they cannot disagree about whether the phone is
// in use.
void AppHost::show(const MenuInputs& in) {
    ui_.updateIcon(StatusLooks::decide(AdvancedMenu::inUse(in), in.defaultInputName, in.defaultCameraName));
    ui_.updateMenu(AdvancedMenu::build(in));
}

// Runs a device change on the menu queue and asks for a new look only after it has returned, so
// the look sees the change. Without a queue both steps run on the caller's thread. The action
// receives the services as an argument and should capture by value, as it may run after the caller
// has returned.
void AppHost::act(std::function<void(AppServices&)> action) {
    const auto queue = services_.menuQueue();
    if (!queue) {
        action(services_);
        updateIcon();
        return;
    }
    std::weak_ptr<AppHost> weak = weak_from_this();
    queue->async([weak, action = std::move(action)] {
        auto self = weak.lock();
        if (!self) return;
        action(self->services_);
        self->main_->async([weak] {
            if (auto self = weak.lock()) self->updateIcon();
        });
    });
}

// Reads the inputs on the caller's thread, past the menu queue, so the caller waits for the
// devices.
std::vector<MenuItem> AppHost::advancedMenu() { return AdvancedMenu::build(services_.menuInputs()); }

// The panel is given the state read back after the change, not the one asked for, so a change that
// did not take is not shown as done.
void AppHost::toggleLogin() {
    services_.setLoginItem(!services_.loginItemEnabled());
    services_.runLinkOnChange();
    ui_.setPanelLaunchAtLogin(services_.loginItemEnabled());
}

// Call on the main thread. Actions that change devices or the automatic connection go through
// act(), which also refreshes the icon and menu; the rest call the shell, the installer or the
// services directly.
void AppHost::perform(MenuAction action, const std::string& represented) {
    CameraInstaller& installer = services_.cameraInstaller();
    switch (action) {
        case MenuAction::none: return;
        case MenuAction::useNow: act([](AppServices& s) { s.useIPhone(); }); return;
        case MenuAction::revertNow:
            act([](AppServices& s) {
                s.restoreMic();
                s.runLinkOnChange();
            });
            return;
        case MenuAction::openPreview: ui_.showPreview(); return;
        case MenuAction::openMeter: ui_.showMeter(); return;
        case MenuAction::openSoundSettings: ui_.openURL(soundSettingsURL); return;
        case MenuAction::selectMic:
            // An empty UID names no device, so the choice is dropped before anything is queued.
            if (represented.empty()) return;
            act([represented](AppServices& s) { s.selectMic(represented); });
            return;
        case MenuAction::installAudioDriver: services_.installMic(); return;
        case MenuAction::removeAudioDriver: services_.removeMic(); return;
        case MenuAction::installCameraExtension: installer.activate(); return;
        case MenuAction::removeCameraExtension: installer.deactivate(); return;
        case MenuAction::allowCameraAccess: installer.allowCameraAccess(); return;
        case MenuAction::toggleAuto:
            act([](AppServices& s) {
                s.toggleAutoConnect();
                s.runLinkOnChange();
            });
            return;
        case MenuAction::toggleLogin: toggleLogin(); return;
        case MenuAction::quit: requestTermination(); return;
    }
}

MenuPanelActions AppHost::panelActions() {
    std::weak_ptr<AppHost> weak = weak_from_this();
    // Every closure holds the host weakly and does nothing once it is gone.
    auto with = [weak](auto f) {
        return [weak, f] {
            if (auto self = weak.lock()) f(*self);
        };
    };
    // setOrientation and forgetPhones call the services through this plain pointer without asking
    // for the host, so the services must outlive the panel's actions.
    AppServices* services = &services_;
    MenuPanelActions a;
    a.setUp = with([](AppHost& h) {
        h.ui_.closePopover();
        h.ui_.showSetup(std::nullopt);
    });
    a.openPreview = with([](AppHost& h) {
        h.ui_.closePopover();
        h.ui_.showPreview();
    });
    a.openMeter = with([](AppHost& h) {
        h.ui_.closePopover();
        h.ui_.showMeter();
    });
    a.openSoundSettings = with([](AppHost& h) {
        h.ui_.closePopover();
        h.ui_.openURL(soundSettingsURL);
    });
    a.toggleLogin = with([](AppHost& h) { h.toggleLogin(); });
    // The panel's device commands take the same path through perform() as the menu's, and so get
    // the same queueing and refresh.
    a.toggleAutoConnect = with([](AppHost& h) { h.perform(MenuAction::toggleAuto); });
    a.useIPhone = with([](AppHost& h) { h.perform(MenuAction::useNow); });
    a.restoreDevices = with([](AppHost& h) { h.perform(MenuAction::revertNow); });
    a.selectMic = [weak](const std::string& uid) {
        if (auto self = weak.lock()) self->perform(MenuAction::selectMic, uid);
    };
    a.installCamera = with([](AppHost& h) { h.services_.cameraInstaller().activate(); });
    a.approveCamera = with([](AppHost& h) {
        h.ui_.closePopover();
        h.services_.cameraInstaller().openApprovalSettings();
    });
    a.allowCameraAccess = with([](AppHost& h) {
        h.ui_.closePopover();
        h.services_.cameraInstaller().allowCameraAccess();
    });
    a.removeCamera = with([](AppHost& h) { h.services_.cameraInstaller().deactivate(); });
    a.installMic = with([](AppHost& h) {
        h.ui_.closePopover();
        h.services_.installMic();
    });
    a.removeMic = with([](AppHost& h) {
        h.ui_.closePopover();
        h.services_.removeMic();
    });
    a.setOrientation = [services](CameraOrientation o) { services->requestMount(o); };
    a.openVantry = with([](AppHost& h) {
        h.ui_.closePopover();
        h.ui_.showVantry();
    });
    a.showTour = with([](AppHost& h) {
        h.ui_.closePopover();
        h.ui_.showTour();
    });
    a.forgetPhones = [services] { services->forgetPhones(); };
    a.quit = with([](AppHost& h) { h.requestTermination(); });
    return a;
}

// Answers at once when there is no take or delivery to wait for; otherwise stops the take and
// answers when its delivery is done. terminating_ makes further requests during that wait do
// nothing. leaving_ is set first, as it tells the exit bound that the main thread has taken the
// quit up.
void AppHost::requestTermination() {
    if (terminating_) return;
    leaving_ = true;
    beginQuit();
    using Termination::Reply;
    bool take = isHost_ && services_.hasTake();
    bool delivery = isHost_ && services_.hasDelivery();
    if (Termination::shouldTerminate(isHost_, take, delivery) == Reply::now) {
        replyToTermination(true);
        return;
    }
    terminating_ = true;
    log::info("Mirola take: quitting while recording; the take is finished first");
    services_.stopTake();
    // Asked again after the stop: with no delivery there is nothing to wait for.
    if (!services_.hasDelivery()) {
        replyToTermination(true);
        return;
    }
    std::weak_ptr<AppHost> weak = weak_from_this();
    services_.finishForQuit([weak] {
        if (auto self = weak.lock()) self->replyToTermination(true);
    });
}

// A refusal clears both flags, so a later request is taken up anew. Otherwise the bound is armed
// before willTerminate(), whose service calls may take long, and the loop ends last.
void AppHost::replyToTermination(bool terminate) {
    if (!terminate) {
        terminating_ = false;
        leaving_ = false;
        return;
    }
    terminating_ = true;
    leaving_ = true;
    // A quit without a signal is bounded from here: a take it waited for
    // is delivered by now.
    armExitBound(signals_->now());
    willTerminate();
    ui_.endLoop();
}

// Reached from replyToTermination() and again from finish(), but runs once. The budget for server
// calls must be set before returnMic(), which sets none itself when it is given no seconds.
void AppHost::willTerminate() {
    if (wayOutRan_) return;
    wayOutRan_ = true;
    if (!isHost_) return;
    beginQuit();
    services_.spendServerCallsWithin(Termination::serverCallsWithin);
    services_.retireRing();
    returnMic(std::nullopt);
}

// None marks the main thread's call, which waits for the lock. A number marks the bound's call,
// which only tries: a held lock means the microphone is already being given back.
void AppHost::returnMic(std::optional<double> seconds) {
    // The main thread's way out stops the services next and then returns:
    // it waits while the bound gives the microphone back, or it would drop
    // our own microphone's source under the bound and end the process with
    // the microphone not back yet. The bound does not wait for the main
    // thread's give-back: it ends the process by `latest` whatever runs.
    std::unique_lock lock(micReturning_, std::defer_lock);
    if (!seconds) {
        lock.lock();
    } else if (!lock.try_lock()) {
        return;
    }
    // Read and set under the lock, so whichever track comes second finds the work done and leaves.
    if (std::exchange(micReturned_, true)) return;
    // The bound's own: the main thread's way out set the budget already
    // where it ran, and a shorter one never stretches it.
    if (seconds) services_.spendServerCallsWithin(*seconds);
    // The user's microphone is put back first; only then may the source behind our own one go.
    services_.giveBackMic();
    services_.retireMicSource();
}

// Also serves a loop that ended without a quit request. The services stop last, after returnMic()
// has waited for any give-back still running on the signal queue.
void AppHost::finish() {
    leaving_ = true;
    willTerminate();
    if (isHost_) services_.stopServices();
}

// Both tracks call this; the atomic exchange lets only the first caller tell the services.
void AppHost::beginQuit() {
    if (!isHost_ || quitBegun_.exchange(true)) return;
    services_.quitBegan();
}

// What cannot wait for the main thread is done here, as that thread may be stuck. The clock also
// starts here, so the time the main thread needs to take the quit up counts against the bound.
void AppHost::onTerminationSignal() {
    beginQuit();
    services_.retireRing();
    std::weak_ptr<AppHost> weak = weak_from_this();
    main_->async([weak] {
        if (auto self = weak.lock()) self->requestTermination();
    });
    armExitBound(signals_->now());
}

// The first caller's time stands. If a signal armed it at 10 and the main thread's reply comes at
// 12, the bound still counts from 10.
void AppHost::armExitBound(double since) {
    if (boundArmed_.exchange(true)) return;
    // The bound holds even when the main thread is stuck: this runs on the
    // signal queue and needs nothing of the main thread.
    std::weak_ptr<AppHost> weak = weak_from_this();
    signals_->asyncAfter(Termination::firstCheck, [weak, since] {
        if (auto self = weak.lock()) self->exitOnceDelivered(since);
    });
}

// One round of the bound, on the signal queue: it ends the process or plans the next round.
void AppHost::exitOnceDelivered(double since) {
    const double seconds = signals_->now() - since;
    // The time left until latest, but no more than the usual budget for server calls. With half a
    // second left it gives at most half a second, and past latest it gives 0.
    const auto giveBackWithin = [seconds] {
        return std::clamp(Termination::latest - seconds, 0.0, Termination::serverCallsWithin);
    };
    if (Termination::afterSignal(seconds, services_.recorderBusy(), leaving_.load()) == Termination::Step::exitNow) {
        if (seconds >= Termination::latest) {
            // Before latest, an exit means the recorder was idle and leaving_ was still false. The
            // flag is read again below, so a quit taken up in between logs nothing.
            log::error("Mirola: the way out took too long; leaving now");
        } else if (!leaving_.load()) {
            log::error("Mirola: the main thread did not take the quit up; leaving now");
        }
        // However the way out went, the user's microphone is back first.
        if (isHost_) returnMic(giveBackWithin());
        ui_.exitProcess(Termination::forcedExitStatus);
        return;
    }
    // From giveBackBy on, the microphone is returned even while a take is still being finished.
    // Later rounds find micReturned_ set and do nothing.
    if (isHost_ && seconds >= Termination::giveBackBy) returnMic(giveBackWithin());
    std::weak_ptr<AppHost> weak = weak_from_this();
    // Each round passes on the same since, so however many rounds run, none of them moves the end.
    signals_->asyncAfter(Termination::checkInterval, [weak, since] {
        if (auto self = weak.lock()) self->exitOnceDelivered(since);
    });
}

void AppHost::onActivationRequest() {
    log::info("Mirola: another copy was started; bringing this one to the front");
    std::weak_ptr<AppHost> weak = weak_from_this();
    // The shell is touched on the main queue, whichever thread brought the request.
    main_->async([weak] {
        if (auto self = weak.lock()) self->ui_.bringToFront();
    });
}

}  // namespace mirola
