#pragma once
// The host process's life: the fixed start order of every service, the
// first-run setup, the status item's actions, and the way out (a take is
// finished first, the ring is silenced, the default microphone given back,
// every service stopped in reverse order, and after SIGTERM the process is
// gone within 35 s whatever happens).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Dispatch/Queue.h"
#include "Sources/AppCore/AdvancedMenu.h"
#include "Sources/AppCore/CameraInstaller.h"

namespace mirola {

class Defaults;
class VantryModel;
class VantryRecorder;

// The ports the servers listen on; each has an environment override so
// several copies (tests) run side by side.
struct ServicePorts {
    uint16_t command = 8793;
    uint16_t frame = 8794;
    uint16_t mic = 8796;
    // MIROLA_COMMAND_PORT, MIROLA_FRAME_PORT, MIROLA_MIC_PORT; a value that
    // is not a port number is logged and the default kept.
    static ServicePorts fromEnvironment();
    static std::optional<uint16_t> parsePort(std::string_view text);
};

enum class CameraOrientation { portrait, horizontal };

// Every long-lived service the host starts, and what the shell asks of them.
class AppServices {
public:
    virtual ~AppServices() = default;

    // Start-up, called once each in this order by AppHost::start.
    virtual void startCameraPipeline(uint16_t framePort, std::function<ActivationSnapshot()> activation) = 0;
    virtual void startVantry(std::function<void()> onPopUp) = 0;
    virtual void startLinkManager(std::function<void()> onChange) = 0;
    virtual void startCommandServer(uint16_t port) = 0;
    virtual void startVantryPolling() = 0;
    virtual void startMicHub(uint16_t port) = 0;
    virtual void startCableBridge() = 0;
    virtual void startCallAudio() = 0;
    virtual CameraInstaller& cameraInstaller() = 0;
    // The Vantry model once startVantry has run, for the window.
    virtual std::shared_ptr<VantryModel> vantryModel() { return nullptr; }
    // The take recorder, made with the model.
    virtual std::shared_ptr<VantryRecorder> vantryRecorder() { return nullptr; }

    // The recorder, main thread; busy() from any thread.
    virtual bool hasTake() = 0;
    virtual bool hasDelivery() = 0;
    virtual void stopTake() = 0;
    virtual void finishForQuit(std::function<void()> done) = 0;
    virtual bool recorderBusy() = 0;

    // The quit has begun (any thread): the default microphone is taken no
    // more, however a phone sends, so the way out's give-back stands.
    virtual void quitBegan() = 0;
    // Way out, in this order: the calls to the sound server from here on
    // (the services' stops included) held to one budget of `seconds`, the
    // ring silenced (from any thread), the default microphone given back
    // while our own is still there to be seen as the default, then our own
    // microphone withdrawn from the sound server. The last two run on the
    // bound's queue instead when the main thread has not run them in time.
    virtual void spendServerCallsWithin(double seconds) = 0;
    virtual void retireRing() = 0;
    virtual void giveBackMic() = 0;
    virtual void retireMicSource() = 0;
    // Last, once the loop has ended: every service stopped in reverse of the
    // start order, its queues joined, before main returns. Main thread.
    virtual void stopServices() = 0;

    // Where the menu's state is read and the menu's device actions run
    // (menuInputs, useIPhone, restoreMic, selectMic, toggleAutoConnect): they
    // ask the sound server and the camera bus, which take what they take,
    // so the main thread only draws what they found. None: the calling
    // (main) queue itself.
    virtual std::shared_ptr<Queue> menuQueue() { return nullptr; }
    // State and actions of the menu and panel: the menu queue's, or the
    // main thread's.
    virtual MenuInputs menuInputs() = 0;
    virtual bool useIPhone() = 0;
    virtual RestoreResult restoreMic() = 0;
    virtual void selectMic(const std::string& uid) = 0;
    virtual void toggleAutoConnect() = 0;
    virtual void runLinkOnChange() = 0;
    virtual void setLoginItem(bool on) = 0;
    virtual bool loginItemEnabled() = 0;
    virtual void installMic() = 0;
    virtual void removeMic() = 0;
    virtual void forgetPhones() = 0;
    virtual void requestMount(CameraOrientation orientation) = 0;
    virtual void refreshMounts() = 0;
    // The microphone plug-in's state alone, cheap enough for every second.
    virtual MicDriverStatus micDriverStatus() { return menuInputs().micDriver; }
    // The plug-in installed only when it is missing or older than the one carried.
    virtual void installMicIfNeeded() { installMic(); }
    // Calls `changed` (from any thread) whenever something the status
    // item's menu shows may have changed: the sound devices, the cameras,
    // the camera extension's state, the plug-in's installation.
    virtual void watchStatusInputs(std::function<void()> changed) { (void)changed; }
    // Calls `f` with the plug-in installer's phase now and on every change
    // (main thread) until the returned handle is dropped.
    virtual std::shared_ptr<void> watchMicPhase(std::function<void(const MicInstallPhase&)> f) {
        f(MicInstallPhase::idle());
        return nullptr;
    }
};

// What the host asks of the drawing side (a tray icon, or nothing headless).
class ShellUi {
public:
    virtual ~ShellUi() = default;
    // False when this desktop has no place for a status item.
    virtual bool installStatusItem() = 0;
    virtual void updateIcon(const StatusLook& look) = 0;
    // The advanced menu as it now is, published whether or not it is open.
    virtual void updateMenu(const std::vector<MenuItem>& items) { (void)items; }
    virtual void closePopover() = 0;
    virtual void showSetup(std::optional<int> step) = 0;
    virtual void setSetupOnClose(std::function<void()> onClose) = 0;
    virtual void showTour() = 0;
    virtual void showPreview() = 0;
    virtual void showMeter() = 0;
    virtual void showVantry() = 0;
    virtual void popUpVantry() = 0;
    virtual void openURL(std::string_view url) = 0;
    virtual void setPanelLaunchAtLogin(bool on) = 0;
    // Another copy asked this one to come to the front.
    virtual void bringToFront() = 0;
    virtual bool titledWindowVisible() = 0;
    // Ends the app's loop once the way out's steps ran; main then stops the
    // services (AppHost::finish) and returns. Main thread.
    virtual void endLoop() = 0;
    // Ends the process at once with `status`, from any thread: the bound on
    // a way out that does not finish in time.
    virtual void exitProcess(int status) = 0;
};

// The panel's twenty callbacks, in the panel's order.
struct MenuPanelActions {
    std::function<void()> setUp, openPreview, openMeter, openSoundSettings, toggleLogin, toggleAutoConnect, useIPhone,
        restoreDevices;
    std::function<void(const std::string& uid)> selectMic;
    std::function<void()> installCamera, approveCamera, allowCameraAccess, removeCamera, installMic, removeMic;
    std::function<void(CameraOrientation)> setOrientation;
    std::function<void()> openVantry, showTour, forgetPhones, quit;
};

namespace Termination {
inline constexpr double firstCheck = 3.0;
inline constexpr double checkInterval = 0.25;
inline constexpr double latest = 35.0;
// What the way out's calls to the sound server may take all together: a
// server that stands still leaves the way out well inside `latest`, and a
// server that is only slow, on a loaded machine where each new connection
// takes a second or more, still gets the default microphone back.
inline constexpr double serverCallsWithin = 10.0;
// The status of a process the bound ended, its way out not finished (a take
// still busy, a main thread that never took the quit up or never came out):
// whoever waits for it learns it did not end cleanly.
inline constexpr int forcedExitStatus = 1;
// When the bound gives the default microphone back itself where the main
// thread has not yet (a take still being delivered, a main thread stuck):
// early enough that its calls to the sound server end by `latest`. A quit
// the main thread never took up gives it back before it ends, too.
inline constexpr double giveBackBy = latest - serverCallsWithin;

enum class Reply { now, later };
// Quit while a take runs or is delivered: finish it first.
Reply shouldTerminate(bool isHost, bool hasTake, bool hasDelivery);

enum class Step { exitNow, checkAgain };
// After SIGTERM: wait while the recorder is busy or the main thread goes
// its way out (it took the quit up), never past `latest`.
Step afterSignal(double secondsSinceSignal, bool busy, bool leaving);
}  // namespace Termination

class AppHost : public std::enable_shared_from_this<AppHost> {
    struct Pass {};

public:
    struct Settings {
        std::vector<std::string> args;
        ServicePorts ports;
        bool misplaced = false;  // not running from the installed location
    };

    static std::shared_ptr<AppHost> create(AppServices& services, ShellUi& ui, Defaults& defaults,
                                           std::shared_ptr<Queue> mainQueue, std::shared_ptr<Queue> signalQueue,
                                           Settings settings);
    AppHost(Pass, AppServices& services, ShellUi& ui, Defaults& defaults, std::shared_ptr<Queue> mainQueue,
            std::shared_ptr<Queue> signalQueue, Settings settings);

    // The start-up sequence of the host (the lock is already held). Main queue.
    void start();
    bool isHost() const { return isHost_; }

    MenuPanelActions panelActions();
    AppServices& services() { return services_; }
    const Settings& settings() const { return settings_; }
    void perform(MenuAction action, const std::string& represented = {});
    std::vector<MenuItem> advancedMenu();
    // The status item's look and its menu, from one fresh look at the state
    // taken on the menu queue; asked again while a look is under way, one
    // more look follows it. Main queue.
    void updateIcon();

    // A user's quit (menu, panel, window system). Main queue.
    void requestTermination();
    // After the loop has ended, on the main thread: the way out's steps if
    // they have not run (a loop that ended on its own), then every service
    // stopped, each joined.
    void finish();
    // SIGTERM arrived; any thread (the signal queue).
    void onTerminationSignal();
    // Another copy wants this one in front; any thread.
    void onActivationRequest();

private:
    void replyToTermination(bool terminate);
    void willTerminate();
    // The bound on the way out, counted from `since`; armed once.
    void armExitBound(double since);
    void exitOnceDelivered(double since);
    // The quit has begun: said to the services once, whichever way it came.
    void beginQuit();
    // The default microphone given back and our own withdrawn, once, by
    // the main thread's way out or by the bound (`seconds` given: its calls
    // to the server end within them), whichever comes first. The main
    // thread waits for a give-back the bound began; the bound never waits.
    void returnMic(std::optional<double> seconds);
    void toggleLogin();
    void show(const MenuInputs& in);
    // Runs `action` on the menu queue (or here, without one), then looks at
    // the state afresh.
    void act(std::function<void(AppServices&)> action);

    AppServices& services_;
    ShellUi& ui_;
    Defaults& defaults_;
    const std::shared_ptr<Queue> main_;
    const std::shared_ptr<Queue> signals_;
    const Settings settings_;
    // Set on the main queue as the host starts; read on the signal queue too.
    std::atomic<bool> isHost_{false};
    bool terminating_ = false;  // main queue
    bool wayOutRan_ = false;    // main queue
    bool looking_ = false;      // main queue: a look at the menu's state is under way
    bool lookAgain_ = false;    // main queue: and another is asked for after it
    // The main thread took the quit up: the bound waits for its way out.
    std::atomic<bool> leaving_{false};
    std::atomic<bool> boundArmed_{false};
    std::mutex micReturning_;
    bool micReturned_ = false;  // under micReturning_
    std::atomic<bool> quitBegun_{false};
    std::shared_ptr<Signal> statusChanged_;  // coalesces the menu's inputs changing
};

}  // namespace mirola
