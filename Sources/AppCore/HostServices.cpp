#include "Sources/AppCore/HostServices.h"

#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>

#include "CameraCore/Cable/USBBridge.h"
#include "CameraCore/Camera/CameraHAL.h"
#include "CameraCore/Camera/CameraPipeline.h"
#include "CameraCore/Link/CommandServer.h"
#include "CameraCore/Link/ServiceAdvert.h"
#include "CameraCore/Mic/Devices/CallAudio.h"
#include "CameraCore/Mic/Devices/DefaultMic.h"
#include "CameraCore/Mic/Devices/EngineOutputRoad.h"
#include "CameraCore/Mic/Devices/HubDevices.h"
#include "CameraCore/Mic/Devices/LinkCamerasOnCameraHAL.h"
#include "CameraCore/Mic/Devices/LinkManager.h"
#include "CameraCore/Mic/Devices/MicDriverInstaller.h"
#include "CameraCore/Mic/Devices/PhoneDevices.h"
#include "CameraCore/Mic/Devices/RunningApps.h"
#include "CameraCore/Link/PairingDesk.h"
#include "CameraCore/Mic/Hub/AudioBridge.h"
#include "CameraCore/Mic/Ring/ShmAudio.h"
#include "Platform/AudioHAL/AudioHAL.h"
#include "Platform/Capture/V4L2Capture.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Dispatch/ActivityBell.h"
#include "Platform/Dispatch/MainQueue.h"
#include "Platform/Dispatch/SerialQueue.h"
#include "Platform/ExtensionManager/ExtensionManager.h"
#include "Platform/Log/Log.h"
#include "Platform/MediaIO/CameraBus.h"
#include "Platform/Paths/Paths.h"
#include "Platform/PrivilegedRunner/PrivilegedRunner.h"
#include "Shared/CameraContract.h"
#include "Sources/AppCore/CommandWiring.h"
#include "Sources/AppCore/HeadlessUi.h"
#include "Sources/AppCore/HostInstanceLock.h"
#include "Sources/AppCore/MountWatch.h"
#include "Sources/AppCore/SystemMic.h"
#include "Sources/AppCore/WakeWatch.h"
#include "Sources/AppCore/RecorderBookAccess.h"
#include "Sources/Vantry/ComputerCameraSession.h"
#include "Sources/Vantry/RemoteDesk.h"
#include "Sources/Vantry/VantryFeed.h"
#include "Sources/Vantry/VantryModel.h"
#include "Sources/Vantry/VantryRecorder.h"
#ifdef MIROLA_HAVE_MIC_DRIVER_BUILD
#include "CameraCore/Mic/Devices/MicDriverBuild.h"
#endif

namespace mirola {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view autoConnectKey = "autoConnect";

std::optional<CameraState> stateOf(const CameraHAL& hal, const std::vector<CameraDevice>& cams, std::string_view uid) {
    auto cam = CameraHAL::camera(uid, cams);
    if (!cam) return std::nullopt;
    auto text = hal.readString(cam->id, CameraContract::stateSelector);
    if (!text) return std::nullopt;
    return CameraState::parse(*text);
}
// The command server's advert, which the host ends at its quit: the server
// lives as long as the process, the Avahi client and its thread go with the
// services.
class HostAdvert final : public ServiceAdvertising {
public:
    HostAdvert() : advert_(ServiceAdvert::create({})) {}
    void publish(uint16_t port, std::string macID) override {
        std::lock_guard lock(mutex_);
        if (advert_) advert_->publish(port, std::move(macID));
    }
    void withdraw() override {
        std::lock_guard lock(mutex_);
        if (advert_) advert_->withdraw();
    }
    // Withdrawn, and the client ended: nothing is advertised from here on.
    void close() {
        std::shared_ptr<ServiceAdvert> gone;
        {
            std::lock_guard lock(mutex_);
            gone = std::move(advert_);
        }
        if (gone) gone->withdraw();
    }

private:
    std::mutex mutex_;
    std::shared_ptr<ServiceAdvert> advert_;
};

// Ends a queue the host handed a service, once that service has stopped.
void end(const std::shared_ptr<Queue>& queue) {
    if (auto serial = std::dynamic_pointer_cast<SerialQueue>(queue)) serial->end();
}

// Whether a paired phone sends pictures or sound to this app now, and for
// how long it counts as sending if nothing more comes.
std::optional<double> phoneSendsHere() {
    return PhoneDevices::sendingFor(CameraPipeline::shared().streamingFor(), clocks::wall() - MicSending::last());
}

// What the running app (the host lock's holder) last told. A run that
// ended without telling (killed) tells nothing: no app holds the lock then.
bool toldByRunningApp() {
    return LinkManager::toldSending(Defaults::standard()) && HostInstanceLock::runningApp(paths::dataDir());
}

MicDriverInstaller::Settings micDriverSettings([[maybe_unused]] const fs::path& executable) {
#ifdef MIROLA_HAVE_MIC_DRIVER_BUILD
    return MicDriverBuild::settings(executable);
#else
    return {{}, {}, paths::dataDir() / "Plug-Ins" / "HAL", {}, false};
#endif
}
}  // namespace

struct HostServices::State {
    fs::path executable;
    std::shared_ptr<CameraInstaller> installer;
    std::shared_ptr<LinkManager> linkManager;
    std::shared_ptr<CallAudio> callAudio;
    std::shared_ptr<MicDriverInstaller> micInstaller;
    std::function<void()> linkOnChange;
    std::shared_ptr<WakeWatch> wake;
    std::shared_ptr<VantryModel> vantry;
    std::shared_ptr<RemoteDesk> remote;
    std::shared_ptr<VantryRecorder> recorder;
    // The hub's ring clock hands every mixed block to the recorder here.
    std::shared_ptr<SoundTapSlot> soundTap = std::make_shared<SoundTapSlot>();
    bool hubPrepared = false;  // main thread
    bool hubStarted = false;   // main thread
    // Who follows the plug-in installer's phase; main thread.
    using PhaseWatcher = std::function<void(const MicInstallPhase&)>;
    std::vector<std::weak_ptr<PhaseWatcher>> phaseWatchers;
    bool phaseHooked = false;
    std::shared_ptr<SystemMic> systemMic;
    std::shared_ptr<MountWatch> mounts;
    // What the status item's menu follows; kept for the life of the process.
    std::shared_ptr<void> statusMicPhase;
    // What the host hands its services and ends when they stop.
    std::shared_ptr<SerialQueue> installerQueue, wakeQueue, remoteQueue, vantryCameraQueue, vantryFeedQueue, callsQueue;
    std::shared_ptr<HostAdvert> advert;
    bool commandStarted = false, cableStarted = false, stopped = false;

    // The link manager's and the menu's: both read and change the sound
    // server's and the cameras' defaults, which can take long. Made with
    // the link manager and the plug-in installer, on whichever thread
    // first wants one of them.
    std::shared_ptr<SerialQueue> linkQueue;
    std::mutex making;

    std::shared_ptr<SerialQueue> menuQueue() {
        std::lock_guard lock(making);
        return menuQueueLocked();
    }
    std::shared_ptr<SerialQueue> menuQueueLocked() {
        if (!linkQueue) linkQueue = SerialQueue::create("orvanex.link");
        return linkQueue;
    }
    LinkManager& link() {
        std::lock_guard lock(making);
        if (!linkManager) {
            linkManager = LinkManager::create(menuQueueLocked(), DefaultMic::shared(),
                                              std::make_shared<LinkCamerasOnCameraHAL>(), Defaults::standard());
            // A command-line run learns of a phone from the running app;
            // the app itself reads its receivers (startLinkManager).
            linkManager->setPhoneSending([]() -> std::optional<double> {
                if (!toldByRunningApp()) return std::nullopt;
                return std::numeric_limits<double>::infinity();
            });
        }
        return *linkManager;
    }
    MicDriverInstaller& mic() {
        std::lock_guard lock(making);
        // Its phases on the main thread; the device list it waits for is
        // read on the menu's queue.
        if (!micInstaller)
            micInstaller = MicDriverInstaller::create(micDriverSettings(executable), MainQueue::shared(),
                                                      std::make_shared<PkexecRunner>(), AudioHAL(), menuQueueLocked());
        return *micInstaller;
    }
};

HostServices::HostServices(Options options)
    : options_(std::move(options)), login_(LaunchAtLogin::defaultEntry(), options_.executable), state_(std::make_unique<State>()) {
    state_->executable = options_.executable;
}

HostServices::~HostServices() = default;

fs::path HostServices::findCameraExecutable(const fs::path& executable) {
    if (const char* v = std::getenv("MIROLA_CAMERA_EXECUTABLE"); v && v[0] == '/') return v;
    fs::path beside = executable.parent_path() / "mirola-camera";
    std::error_code ec;
    if (fs::exists(beside, ec)) return beside;
    fs::path built = executable.parent_path().parent_path() / "CameraExtension" / "mirola-camera";
    if (fs::exists(built, ec)) return built;
    return beside;
}

CameraInstaller& HostServices::cameraInstaller() {
    if (state_->installer) return *state_->installer;
    CameraInstaller::Environment env;
    env.manager = std::make_shared<ext::LocalExtensionManager>(
        paths::dataDir() / "camera-extension.json",
        ext::LocalExtensionManager::Offer{std::string(CameraInstaller::extensionIdentifier), options_.version,
                                          options_.cameraExecutable, mediaio::CameraBus::socketPath()});
    state_->installerQueue = SerialQueue::create("orvanex.camera.installer");
    env.queue = state_->installerQueue;
    env.mainQueue = MainQueue::shared();
    env.readWatchers = [] {
        CameraHAL hal;
        auto cams = hal.all();
        WatcherReading r;
        r.landscape = stateOf(hal, cams, CameraContract::deviceUID);
        r.portrait = stateOf(hal, cams, CameraContract::portraitDeviceUID);
        r.portraitListed = CameraHAL::camera(CameraContract::portraitDeviceUID, cams).has_value();
        return r;
    };
    env.landscapeListed = [] {
        CameraHAL hal;
        return CameraHAL::camera(CameraContract::deviceUID, hal.all()).has_value();
    };
    // This desktop asks no permission for cameras.
    env.authorization = [] { return CameraAuthorization::authorized; };
    env.requestAccess = [] {};
    env.openURL = [](std::string_view url) {
        if (openWithDesktop(url)) return true;
        log::info("Mirola: this desktop has no settings pane for " + std::string(url));
        return false;
    };
    PresenceHooks* presence = &presence_;
    env.setRegularPresence = [presence](bool regular) {
        if (presence->setRegular) presence->setRegular(regular);
    };
    env.titledWindowVisible = [presence] { return presence->titledWindowVisible && presence->titledWindowVisible(); };
    state_->installer = CameraInstaller::create(std::move(env));
    return *state_->installer;
}

void HostServices::startCameraPipeline(uint16_t framePort, std::function<ActivationSnapshot()> activation) {
    CameraPipelineConfig config;
    config.port = framePort;
    config.gate = PairingDesk::shared().gate();
    config.activationProvider = [activation] {
        ActivationSnapshot s = activation();
        return CameraActivation{std::string(rawValue(s.state)), s.errorCode};
    };
    CameraPipeline::shared().start(config);
    log::info("Mirola: camera pipeline started, frame port :" + std::to_string(framePort));
    // After a sleep the listener and the sinks' bindings may be dead.
    state_->wakeQueue = SerialQueue::create("orvanex.wake");
    state_->wake = WakeWatch::start(state_->wakeQueue, clocks::camera(), clocks::monotonic(),
                                    [] { CameraPipeline::shared().handleWake(); });
}

void HostServices::startVantry(std::function<void()> onPopUp) {
    VantryModel::Environment env;
    env.main = MainQueue::shared();
    env.pipeline = CameraPipeline::shared().shared_from_this();
    // The hub is made from the setup prepareMicHub gives, which comes later.
    // The model lives in State, so State outlives this.
    State* state = state_.get();
    env.hub = [state]() -> AudioBridge* { return state->hubStarted ? &AudioBridge::shared() : nullptr; };
    env.desk = &PairingDesk::shared();
    env.cableStatus = [] { return USBBridge::shared()->status(); };
    env.setCameraOff = [](std::set<std::string> ids) { CommandServer::shared().setCameraOff(std::move(ids)); };
    // The invite comes from the window's side (setInvite), the panel's own link.
    env.cameras = std::make_shared<V4L2CaptureSystem>();
    state_->vantryCameraQueue = SerialQueue::create(ComputerCameraSession::queueLabel);
    state_->vantryFeedQueue = SerialQueue::create(VantryFeed::queueLabel);
    env.cameraQueue = state_->vantryCameraQueue;
    env.feedQueue = state_->vantryFeedQueue;
    state_->vantry = VantryModel::create(std::move(env));
    state_->vantry->setOnPopUp(std::move(onPopUp));
    RemoteDesk::Setup remote;
    remote.main = MainQueue::shared();
    state_->remoteQueue = SerialQueue::create("orvanex.remote");
    remote.waiting = state_->remoteQueue;
    remote.computerName = [] {
        char name[256] = {};
        return ::gethostname(name, sizeof name - 1) == 0 ? std::string(name) : std::string();
    };
    state_->remote = RemoteDesk::create(std::move(remote));
    state_->remote->setVantry(state_->vantry);

    VantryRecorder::Environment rec;
    rec.main = MainQueue::shared();
    rec.pipeline = CameraPipeline::shared().shared_from_this();
    rec.hub = [state]() -> AudioBridge* { return state->hubStarted ? &AudioBridge::shared() : nullptr; };
    rec.soundTapSlot = state_->soundTap;
    rec.desk = &PairingDesk::shared();
    state_->recorder = VantryRecorder::create(std::move(rec));
    state_->remote->setRecorder(state_->recorder);
    state_->recorder->attach(state_->vantry);
    log::info("Mirola: Vantry model made");
}

void HostServices::startLinkManager(std::function<void()> onChange) {
    state_->linkOnChange = onChange;
    state_->link().setPhoneSending(phoneSendsHere, &ActivityBell::shared());
    state_->link().setOnChange(std::move(onChange));
    state_->link().start();
    // The link manager's tick, which also refreshed the mounts, runs only on
    // device changes and a phone's arrival while none sends: the mounts learn
    // on their own.
    state_->mounts = MountWatch::start(
        MainQueue::shared(), [] { return CameraPipeline::shared().isStreaming(); }, [this] { refreshMounts(); },
        ActivityBell::shared());
    log::info("Mirola: link manager started");
}

void HostServices::startCommandServer(uint16_t port) {
    // A phone's first request ("/mic/on", "/audio/stats") makes the hub: it
    // must be made from the app's setup, not a bare one, however early it
    // comes.
    prepareMicHub();
    CommandServer::Setup setup;
    std::weak_ptr<CallAudio> calls = callAudio();
    setup.services = CommandWiring::appServices(
        [calls]() -> std::optional<std::string> {
            if (auto c = calls.lock()) return c->callAppRunning();
            return std::nullopt;
        },
        [] { return phoneSendsHere().has_value(); });
    setup.services.book = std::make_shared<RecorderBookAccess>(RecorderBook::shared());
    setup.services.remote = state_->remote;
    // The desk answers "not reachable" itself when its wait runs out; the
    // server's own wait only backs it up, so an act the main thread took up
    // just in time still gets its true answer.
    setup.timing.remoteWait = RemoteDesk::defaultWait + 1;
    state_->advert = std::make_shared<HostAdvert>();
    setup.advert = state_->advert;
    CommandServer::prepareShared(std::move(setup));
    CommandServer::shared().start(port);
    state_->commandStarted = true;
    log::info("Mirola: command server starting on :" + std::to_string(port));
}

std::shared_ptr<VantryModel> HostServices::vantryModel() { return state_->vantry; }
std::shared_ptr<VantryRecorder> HostServices::vantryRecorder() { return state_->recorder; }

void HostServices::startVantryPolling() {
    if (!state_->vantry) return;
    state_->vantry->start();
    log::info("Mirola: Vantry model polling every 0.25 s");
}

void HostServices::prepareMicHub() {
    if (state_->hubPrepared) return;
    state_->hubPrepared = true;
    // Before the hub's first look and before our own microphone appears.
    DefaultMic::shared().noteStartDefault();
    AudioBridge::Setup setup;
    setup.gate = PairingDesk::shared().gate();
    setup.defaultInput = std::make_shared<HubDefaultInput>(DefaultMic::shared(), callAudio(),
                                                           [] { return CameraPipeline::shared().isStreaming(); });
    setup.outputRoad = std::make_shared<HubOutputRoad>(
        std::make_shared<EngineOutputRoad>(AudioHAL(), Defaults::standard(), clocks::wallClock()));
    setup.devices = std::make_shared<HubDeviceList>(AudioHAL(), [bundle = micBundle()] {
        std::error_code ec;
        return fs::exists(bundle / "Contents" / "Info.json", ec);
    });
    setup.mainQueue = MainQueue::shared();
    setup.tapSlot = state_->soundTap;
    AudioBridge::prepareShared(std::move(setup));
}

fs::path HostServices::micBundle() const {
    return micDriverSettings(options_.executable).pluginFolder / MicDriverScript::bundleName;
}

void HostServices::startMicHub(uint16_t port) {
    prepareMicHub();
    AudioBridge::shared().start(port);
    state_->hubStarted = true;
    log::info("Mirola: microphone hub starting on :" + std::to_string(port));
    // The installed plug-in as a source every program can choose. Each time
    // it is published (a sound server that came late or came back), the
    // default-input rules look at it: the server may hand it the default on
    // its own, and a phone that sends takes its hold now.
    SystemMic::Settings mic;
    mic.pluginBundle = micBundle();
    mic.onPublished = [] {
        DefaultMic::shared().ownMicPublished();
        AudioBridge::shared().callMicPublished();
    };
    mic.onServerPick = [](ServerPick pick) { DefaultMic::shared().serverPick(pick); };
    mic.onUserChoice = [](std::optional<std::string> chosen) { DefaultMic::shared().userChoice(std::move(chosen)); };
    // The hub rests while nobody records; each recorder is told to it.
    mic.onRecording = [](bool recording) { AudioBridge::shared().listenLive(recording); };
    state_->systemMic = SystemMic::create(std::move(mic));
    DefaultMic::shared().setServerCatchUp([weak = std::weak_ptr<SystemMic>(state_->systemMic)] {
        auto m = weak.lock();
        return !m || m->catchUpWithServer();
    });
    state_->systemMic->start();
}

void HostServices::startCableBridge() {
    USBBridge::shared()->start();
    state_->cableStarted = true;
    log::info("Mirola: cable bridge started");
}

std::shared_ptr<CallAudio> HostServices::callAudio() {
    // Made before the hub, which moves the output through it; started in its turn.
    if (!state_->callAudio) {
        // On a queue of its own: its looks at /proc and its calls to the
        // sound server never hold up the main thread. Only call apps are
        // kept of what /proc lists.
        state_->callsQueue = SerialQueue::create("orvanex.calls");
        state_->callAudio = CallAudio::create(
            state_->callsQueue, DefaultMic::shared(),
            std::make_shared<ProcRunningApps>("/proc", ::getuid(), CallAudio::isCallApp), clocks::wallClock());
    }
    return state_->callAudio;
}

void HostServices::startCallAudio() {
    callAudio()->start();
    log::info("Mirola: call-app watcher started");
}

bool HostServices::hasTake() { return state_->recorder && state_->recorder->hasTake(); }
bool HostServices::hasDelivery() { return state_->recorder && state_->recorder->hasDelivery(); }
void HostServices::stopTake() {
    if (state_->recorder) state_->recorder->stop();
}
void HostServices::finishForQuit(std::function<void()> done) {
    if (state_->recorder) state_->recorder->finishForQuit(std::move(done));
    else done();
}
bool HostServices::recorderBusy() { return state_->recorder && state_->recorder->busy(); }

void HostServices::spendServerCallsWithin(double seconds) { AudioHAL().system()->spendWithin(seconds); }

void HostServices::quitBegan() { DefaultMic::shared().quitBegan(); }

void HostServices::retireRing() { ShmAudio::shared().retire(); }

std::shared_ptr<Queue> HostServices::menuQueue() { return state_->menuQueue(); }

void HostServices::stopMovingTheDefault() {
    // The call-app watcher's pins and the link manager's switches ran on the
    // main thread once, which the way out keeps: now on queues of their own,
    // they end here, what they were handed done first, so none of them moves
    // the default input after it is given back.
    end(state_->callsQueue);
    std::shared_ptr<SerialQueue> link;
    {
        std::lock_guard lock(state_->making);
        link = state_->linkQueue;
    }
    end(link);
}

void HostServices::giveBackMic() {
    stopMovingTheDefault();
    DefaultMic::shared().giveBack();
    // Our microphone as the default with nothing held (the server brought it
    // back on its own, or the user chose it): the server would keep it as the
    // default it restores when the microphone returns at the next start.
    DefaultMic::shared().leaveOwnMic();
}

void HostServices::retireMicSource() {
    if (state_->systemMic) state_->systemMic->stop();
}

void HostServices::stopServices() {
    State& s = *state_;
    if (s.stopped) return;
    s.stopped = true;
    // In reverse of the start order, each stopped and its queues joined
    // before the next: what a later service hands an earlier one finds it
    // still there. The mounts and Vantry model live on the main queue,
    // which runs nothing more, and the link manager on the menu's queue;
    // they go here with what they listen to. The call-app watcher's queue
    // (ended already on the way out) ends first: the hub, stopped below,
    // still moves the output through it.
    end(s.callsQueue);
    s.callAudio.reset();
    if (s.cableStarted) USBBridge::shared()->stop();
    if (s.systemMic) {
        s.systemMic->stop();
        s.systemMic.reset();
    }
    if (s.hubStarted) {
        AudioBridge& hub = AudioBridge::shared();
        hub.shutdown();
        // What the hub hands the watchdog is behind its own work.
        end(hub.queue());
        end(hub.watchdogQueue());
    }
    if (s.commandStarted) {
        CommandServer& server = CommandServer::shared();
        server.shutdown();
        end(server.queue());
        s.advert->close();
    }
    s.mounts.reset();
    end(s.linkQueue);
    s.linkManager.reset();
    // The recorder's take was finished on the way out; a remote ask still
    // waiting gives up on the desk's queue.
    if (s.recorder) s.recorder->close();
    end(s.remoteQueue);
    end(s.vantryFeedQueue);
    end(s.vantryCameraQueue);
    s.wake.reset();
    end(s.wakeQueue);
    CameraPipeline::shared().stop();
    // The installer's requests, then its manager's watch of the extension
    // (which runs on).
    end(s.installerQueue);
    s.installer.reset();
    // Last, what they all used: the sound server's connection and the camera bus.
    AudioHAL().system()->close();
    if (const auto bus = CameraHAL().system()) bus->close();
    log::info("Mirola: every service stopped");
}

std::vector<DeviceEntry> HostServices::cameras() {
    std::vector<DeviceEntry> out;
    for (const auto& c : CameraHAL().all()) out.push_back({c.id, c.name, c.uid});
    return out;
}

std::vector<DeviceEntry> HostServices::inputs() {
    std::vector<DeviceEntry> out;
    for (const auto& d : AudioHAL().allInputs()) out.push_back({d.id, d.name, d.uid});
    return out;
}

std::optional<uint32_t> HostServices::defaultInputID() { return AudioHAL().defaultInputID(); }

bool HostServices::setDefaultInput(uint32_t id) { return AudioHAL().setDefaultInputID(id); }

bool HostServices::setDefaultCamera(uint32_t id) { return CameraHAL().setDefault(id); }

MenuInputs HostServices::menuInputs() {
    MenuInputs in;
    CameraHAL cams;
    AudioHAL audio;
    LinkManager& link = state_->link();
    const LinkManager::Presence phone = link.presence();
    in.iphoneCamera = phone.camera;
    in.iphoneInput = phone.mic;
    in.defaultCameraName = cams.defaultName();
    // Read with the rest, not from the pipeline's last look: the menu may be
    // built the moment the camera comes or goes.
    in.deviceListed = CameraHAL::camera(CameraContract::deviceUID, cams.all()).has_value();
    in.inputs = inputs();
    in.defaultInputID = audio.defaultInputID();
    if (in.defaultInputID) {
        if (auto d = AudioHAL::withID(*in.defaultInputID, audio.allInputs())) in.defaultInputName = d->name;
    }
    in.micIsIPhone = link.micIsIPhone();
    in.cameraIsIPhone = link.cameraIsIPhone();
    in.micDriver = state_->mic().status();
    in.extension = cameraInstaller().snapshot();
    in.authorization = CameraPipeline::shared().statsSnapshot().authorization;
    in.cameraAccess = cameraInstaller().cameraAccess();
    in.autoConnect = link.autoConnect();
    in.loginEnabled = login_.isEnabled();
    return in;
}

std::string HostServices::statusJSON() { return state_->link().statusJSON(); }

bool HostServices::useIPhone() { return state_->link().useIPhone(true, true); }

RestoreResult HostServices::restoreMic() {
    switch (DefaultMic::shared().restore()) {
        case MicRestore::moved: return RestoreResult::moved;
        case MicRestore::nothingToRestore: return RestoreResult::nothing;
        case MicRestore::failed: return RestoreResult::failed;
    }
    return RestoreResult::failed;
}

void HostServices::selectMic(const std::string& uid) {
    DefaultMic::shared().noteChoice();
    AudioHAL().setDefaultInput(uid);
}

void HostServices::toggleAutoConnect() {
    auto& d = Defaults::standard();
    d.setBool(autoConnectKey, !d.boolean(autoConnectKey).value_or(false));
}

void HostServices::runLinkOnChange() {
    // The manager calls its change callback after each of its own changes;
    // the shell's switches reach it through the same callback.
    if (state_->linkOnChange) state_->linkOnChange();
}

void HostServices::setLoginItem(bool on) { login_.set(on); }
bool HostServices::loginItemEnabled() { return login_.isEnabled(); }

void HostServices::installMic() { state_->mic().install(true); }
void HostServices::removeMic() { state_->mic().remove(); }
void HostServices::forgetPhones() { PairingDesk::shared().forgetAll(); }
void HostServices::requestMount(CameraOrientation orientation) {
    if (mounts_.request) mounts_.request(orientation);
}
void HostServices::refreshMounts() {
    if (mounts_.refresh) mounts_.refresh();
}
MicDriverStatus HostServices::micDriverStatus() { return state_->mic().status(); }
void HostServices::installMicIfNeeded() { state_->mic().install(false); }

void HostServices::watchStatusInputs(std::function<void()> changed) {
    // The sound system's devices and defaults.
    AudioHAL().system()->addChangeListener(changed);
    // Cameras coming and going (the extension's among them).
    if (auto cameras = CameraHAL().system()) {
        cameras->addPropertyListener(mediaio::systemObject, mediaio::PropertyAddress{mediaio::selector::devices},
                                     MainQueue::shared(), changed);
    }
    cameraInstaller().setOnSnapshotChange(changed);
    state_->statusMicPhase = watchMicPhase([changed](const MicInstallPhase&) { changed(); });
}

std::shared_ptr<void> HostServices::watchMicPhase(std::function<void(const MicInstallPhase&)> f) {
    State* state = state_.get();
    if (!state->phaseHooked) {
        state->phaseHooked = true;
        state->mic().setOnPhase([state](const MicInstallPhase& phase) {
            std::erase_if(state->phaseWatchers, [](const auto& w) { return w.expired(); });
            auto watchers = state->phaseWatchers;
            for (const auto& w : watchers)
                if (auto watcher = w.lock()) (*watcher)(phase);
        });
    }
    auto watcher = std::make_shared<State::PhaseWatcher>(std::move(f));
    state->phaseWatchers.push_back(watcher);
    (*watcher)(state->mic().phase());
    return watcher;
}

}  // namespace mirola
