// mirola-camera: the camera extension. Hosts the two virtual cameras on the
// camera bus until it is told to stop (SIGTERM, SIGINT or SIGHUP).
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "CameraExtension/ExtensionResources.h"
#include "CameraExtension/OrvanexProviderSource.h"
#include "CameraExtension/SystemCameras.h"
#include "Platform/Dispatch/SerialQueue.h"
#include "Platform/Log/Log.h"
#include "Platform/MediaIO/CameraBus.h"

#ifndef MIROLA_CAMERA_BUILD
// Lets the file compile when the build passes no number; main hands the text to
// ExtensionResources::buildNumber.
#define MIROLA_CAMERA_BUILD ""
#endif

using namespace mirola;
namespace fs = std::filesystem;

namespace {

// The kernel's link to the running executable does not depend on argv[0] or the working directory.
// If it can't be read the result is an empty path, which main still passes to dataFolder.
fs::path ownFolder() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe.parent_path();
}

// The one program admitted to feed the cameras, decided once at start.
std::optional<fs::path> appProgram(const fs::path& folder) {
    // An unset variable and an empty one are treated alike: both go on to the recorded path.
    if (const char* v = std::getenv(ExtensionResources::appOverrideVariable.data()); v != nullptr && *v != '\0') {
        std::error_code ec;
        fs::path path(v);
        // A bad override does not fall back to the recorded app. The result is no app at all, so a
        // mistyped test path can't quietly admit a different program.
        if (!path.is_absolute()) {
            log::error("ignoring " + std::string(ExtensionResources::appOverrideVariable) +
                       ": not an absolute path; sink clients will be refused");
            return std::nullopt;
        }
        // weakly_canonical resolves links in the part of the path that exists, so the program need
        // not be there yet. If resolving fails, the path is used as written.
        auto resolved = fs::weakly_canonical(path, ec);
        log::info("sink clients admitted from " + (ec ? path : resolved).string() + " (set by " +
                  std::string(ExtensionResources::appOverrideVariable) + ", a test hook)");
        return ec ? path : resolved;
    }
    auto recorded = ExtensionResources::recordedApp(folder / ExtensionResources::appPathFileName);
    if (recorded) {
        log::info("sink clients admitted from " + recorded->string());
    } else {
        log::error("no app program recorded in " + (folder / ExtensionResources::appPathFileName).string() +
                   "; sink clients will be refused");
    }
    return recorded;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs("usage: mirola-camera\n"
                   "Serves the virtual cameras \"Mirola Camera\" and \"Mirola Portrait\" (on the camera bus, as\n"
                   "PipeWire video sources, and on a v4l2loopback device labelled \"Mirola Camera\" when one is\n"
                   "loaded) until SIGTERM, SIGINT or SIGHUP. Mirola starts it as its camera extension.\n",
                   stdout);
        return 0;
    }
    log::setIdentity(std::string(CameraContract::logSubsystem), "camera");

    // Blocked before any thread starts, so only sigwait below sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stopSignals, s);
    // New threads inherit this mask, so it has to come before the work queue and the server. A
    // thread that left these signals unblocked could take one with its default action and end the
    // process without the stop below.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    const fs::path folder = ExtensionResources::dataFolder(ownFolder());
    const auto app = appProgram(folder);

    auto work = SerialQueue::create("ex.mirola.mac.camera.work");
    DeviceSourceSettings settings;
    settings.queue = work;
    settings.clock = [] { return CameraClock::now(); };
    settings.extensionBuild = ExtensionResources::buildNumber(MIROLA_CAMERA_BUILD);
    settings.placeholderResource = folder / ExtensionResources::placeholderFileName;

    std::shared_ptr<OrvanexProviderSource> providerSource;
    // Made on the work queue that it gets in its settings. The call is synchronous, so
    // providerSource is set before the lines below use it.
    work->sync([&] { providerSource = OrvanexProviderSource::make(CameraContract::devices(), settings); });

    const fs::path socket = mediaio::CameraBus::socketPath();
    if (socket.empty()) {
        log::error("no private runtime folder for the camera bus");
        return 1;
    }
    mediaio::BusServerOptions options;
    // The lambda keeps its own copy of app, so clients that connect later are still judged by the
    // choice made at start.
    options.signer = [app](const mediaio::ClientIdentity& client) {
        return ExtensionResources::signingIDFor(client, app);
    };
    auto started = mediaio::BusServer::listen(providerSource->provider(), socket, options);
    if (!started.server) {
        log::error("camera bus listen failed on " + socket.string() + ": " + std::strerror(started.error));
        return 1;
    }
    log::info("serving " + std::to_string(providerSource->deviceSources().size()) + " cameras on " + socket.string());
    // Every program on the desktop sees them too: PipeWire nodes, and a
    // v4l2loopback device where one is loaded.
    SystemCameras::Settings system;
    system.video = VideoDeviceIO::system();
    // Comes after the bus listens, so a failed listen exits before anything is published to the
    // desktop. The result must be held: dropping it would run the destructor at once.
    auto systemCameras = SystemCameras::start(providerSource->provider(), providerSource->deviceSources(), system);

    int signal = 0;
    // sigwait returns 0 once it has taken a signal and an error number otherwise, so the empty
    // loop just waits again.
    while (sigwait(&stopSignals, &signal) != 0) {
    }
    log::info("stopping on signal " + std::to_string(signal));
    // _Exit runs no destructors, so the server has to be stopped by hand here.
    started.server->stop();
    // No exit-time destructors under the queues' threads.
    std::_Exit(0);
}
