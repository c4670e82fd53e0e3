// The mirola executable: a command-line tool when given one of its options,
// otherwise the app, which takes the single-instance lock and, as the host,
// starts every service.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QTimer>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Dispatch/LatenessProbe.h"
#include "Platform/Dispatch/MainQueue.h"
#include "Platform/Dispatch/SerialQueue.h"
#include "Platform/Log/Log.h"
#include "Platform/Memory/Heaps.h"
#include "Platform/MessageBus/MessageBus.h"
#include "Platform/Paths/Paths.h"
#include "Platform/Process/ProcessIdentity.h"
#include "Sources/AppCore/AppHost.h"
#include "Sources/AppCore/CommandLine.h"
#include "Sources/AppCore/HeadlessUi.h"
#include "Sources/AppCore/HostInstanceLock.h"
#include "Sources/AppCore/HostServices.h"
#include "Sources/Panel/PhoneMounts.h"
#include "Sources/PanelViews/AppPresence.h"
#include "Sources/Tray/TrayUi.h"

namespace {
using namespace mirola;
namespace fs = std::filesystem;

constexpr int replaceTries = 50;
constexpr double sessionBusAnswerSeconds = 1.0;
constexpr auto replacePause = std::chrono::milliseconds(100);

// The install prefixes whose bin folder is the installed location: the
// build's own and the user's ~/.local, where `./run` installs without root.
// MIROLA_INSTALL_PREFIX, when set, is the only one (tests).
std::vector<fs::path> installPrefixes() {
    if (const char* v = std::getenv("MIROLA_INSTALL_PREFIX"); v && v[0] == '/') return {v};
    std::vector<fs::path> out{MIROLA_INSTALL_PREFIX};
    const fs::path home = paths::homeDir();
    if (!home.empty()) out.push_back(home / ".local");
    return out;
}

bool installedCopy(const fs::path& executable) {
    for (const auto& prefix : installPrefixes()) {
        if (AppLocation::isInstalled(executable, prefix)) return true;
    }
    return false;
}

// Qt's screen-reader bridge (as the event loop starts) and the tray icon
// connect to the session bus with waits that have no end: a session bus
// that takes the connection and never answers would hold the whole app
// before it serves anything. Asked first, within a bound, such a bus is
// left out of this run, which then goes on as on a desktop without one.
void leaveOutASilentSessionBus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) return;
    MessageBus::Failure failure;
    if (MessageBus::answers(MessageBus::Which::session, sessionBusAnswerSeconds, failure) || !failure.late) return;
    log::info("Mirola: " + failure.why + "; this run goes on without it (no tray icon there, no screen reader)");
    // An address of no known kind: libdbus refuses it at once.
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
}

// A copy in the installed location takes over from one that runs from
// elsewhere (a build tree, a download): it asks that one to quit and waits
// for the lock, at most about 5 s. Only our own program, run by this user,
// is ever signalled.
bool replaceMisplacedCopy(const fs::path& lockFolder) {
    if (!installedCopy(AppLocation::ownExecutable())) return false;
    const auto app = HostInstanceLock::runningApp(lockFolder);
    if (!app) return false;
    auto exe = AppLocation::executableOf(app->pid);
    if (!exe || installedCopy(*exe)) return false;
    log::info("Orvanex: asking the copy at " + exe->string() + " to quit");
    process::signal(*app, SIGTERM);
    for (int i = 0; i < replaceTries; ++i) {
        std::this_thread::sleep_for(replacePause);
        if (HostInstanceLock::acquire(lockFolder)) return true;
    }
    return false;
}

void activateRunningCopy(const fs::path& lockFolder) {
    const auto app = HostInstanceLock::runningApp(lockFolder);
    if (app && process::signal(*app, SIGUSR1)) {
        log::info("Orvanex: Mirola already runs (pid " + std::to_string(app->pid) + "); bringing it to the front");
    } else {
        log::info("Orvanex: another copy holds the lock; leaving");
    }
}

bool hasDisplay() {
    auto set = [](const char* name) {
        const char* v = std::getenv(name);
        return v && v[0] != '\0';
    };
    return set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY");
}

// Drives the process's main queue from Qt's event loop.
void pumpMainQueueFromQt(QApplication& app) {
    auto queue = MainQueue::shared();
    auto* timer = new QTimer(&app);
    timer->setSingleShot(true);
    auto pump = [queue, timer] {
        if (auto next = queue->poll()) timer->start(int(std::ceil(std::min(*next, 3600.0) * 1000)));
    };
    QObject::connect(timer, &QTimer::timeout, &app, pump);
    queue->setWakeHandler([&app, pump] { QMetaObject::invokeMethod(&app, pump, Qt::QueuedConnection); });
    QMetaObject::invokeMethod(&app, pump, Qt::QueuedConnection);
}

int runApp(int argc, char** argv, std::vector<std::string> args, HostServices& services) {
    // Termination requests arrive through a descriptor, read on a queue of
    // their own; blocked here, before any thread exists, so every thread
    // inherits the mask and none takes the default action. Blocked before
    // the lock too: once the lock file names us, another copy may signal.
    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &handled, nullptr);

    fs::path lockFolder = paths::dataDir();
    if (!HostInstanceLock::acquire(lockFolder) && !replaceMisplacedCopy(lockFolder)) {
        activateRunningCopy(lockFolder);
        return 0;
    }

    int sfd = signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sfd < 0) log::error("Orvanex: cannot watch termination signals: errno " + std::to_string(errno));

    std::unique_ptr<QApplication> qt;
    // The tray (a headless shell that draws) or the headless shell; it and
    // its windows go before Qt does.
    std::unique_ptr<HeadlessUi> shell;
    TrayUi* tray = nullptr;
    if (hasDisplay()) {
        leaveOutASilentSessionBus();
        // A display that does not answer (a stale DISPLAY over ssh) must not
        // end the app: Qt then falls back to drawing off screen.
        if (const char* p = std::getenv("QT_QPA_PLATFORM"); !p || p[0] == '\0') {
            const char* w = std::getenv("WAYLAND_DISPLAY");
            setenv("QT_QPA_PLATFORM", w && w[0] ? "wayland;xcb;offscreen" : "xcb;offscreen", 1);
        }
        qt = std::make_unique<QApplication>(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        QApplication::setWindowIcon(appIcon());
        auto made = std::make_unique<TrayUi>(MIROLA_VERSION);
        tray = made.get();
        shell = std::move(made);
    } else {
        shell = std::make_unique<HeadlessUi>();
    }
    HeadlessUi* ui = shell.get();

    AppHost::Settings settings;
    settings.args = std::move(args);
    settings.ports = ServicePorts::fromEnvironment();
    settings.misplaced = !installedCopy(AppLocation::ownExecutable());
    services.setMountHooks({[](CameraOrientation o) { PhoneMounts::shared().request(o); },
                            [] { PhoneMounts::shared().refresh({}); }});
    if (tray) {
        services.setPresenceHooks({[](bool regular) {
                                       if (regular) AppPresence::shared().becomeRegular();
                                       else AppPresence::shared().settle();
                                   },
                                   [] { return AppPresence::titledWindowVisible(); }});
    }
    auto signalQueue = SerialQueue::create("orvanex.signals");
    auto host = AppHost::create(services, *ui, Defaults::standard(), MainQueue::shared(), signalQueue, settings);
    if (tray) tray->setHost(host);

    std::shared_ptr<FdSource> signalSource;
    if (sfd >= 0) {
        std::weak_ptr<AppHost> weak = host;
        signalSource = FdSource::create(
            signalQueue, sfd, FdSource::Kind::read,
            [sfd, weak] {
                signalfd_siginfo info{};
                while (read(sfd, &info, sizeof info) == ssize_t(sizeof info)) {
                    auto h = weak.lock();
                    if (!h) return;
                    if (info.ssi_signo == SIGUSR1) {
                        h->onActivationRequest();
                    } else {
                        log::info("Mirola: signal " + std::to_string(info.ssi_signo) + ", quitting");
                        h->onTerminationSignal();
                    }
                }
            },
            [sfd] { close(sfd); });
    }

    // How late the main thread takes work up, for bench_main_lateness.
    std::shared_ptr<LatenessProbe> probe;
    if (const char* file = std::getenv("MIROLA_MAIN_PROBE"); file && *file)
        probe = LatenessProbe::start(MainQueue::shared(), file);
    MainQueue::shared()->async([host] { host->start(); });
    if (qt) {
        ui->setLoopEnd([] { QCoreApplication::quit(); });
        pumpMainQueueFromQt(*qt);
        qt->exec();
        // Work handed to the main queue from here on (a sound server's
        // notice) must not wake a loop that is going.
        MainQueue::shared()->setWakeHandler({});
    } else {
        MainQueue::shared()->run();
    }
    // The loop ends once the way out's steps ran (or on its own): every
    // service stops in reverse order and is joined, then what started them
    // goes, the signal queue (and with it the bound on the way out) last.
    if (probe) probe->stop();
    host->finish();
    signalSource.reset();
    host.reset();
    signalQueue->end();
    shell.reset();
    qt.reset();
    if (const auto left = SerialQueue::running(); !left.empty()) {
        std::string labels;
        for (const auto& label : left) labels += (labels.empty() ? "" : ", ") + label;
        log::error("Mirola: queues still running once every service stopped: " + labels);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    mirola::heaps::keepFreeTopsSmall();
    std::vector<std::string> args(argv, argv + argc);
    mirola::log::setIdentity("mirola");
    HostServices services(
        {AppLocation::ownExecutable(), HostServices::findCameraExecutable(AppLocation::ownExecutable()), MIROLA_VERSION});

    if (auto outcome = CommandLine::run(args, services)) {
        std::fwrite(outcome->out.data(), 1, outcome->out.size(), stdout);
        std::fwrite(outcome->err.data(), 1, outcome->err.size(), stderr);
        std::fflush(stdout);
        std::fflush(stderr);
        // Leave without exit-time destructors: device layers may keep threads.
        std::_Exit(outcome->status);
    }
    return runApp(argc, argv, std::move(args), services);
}
