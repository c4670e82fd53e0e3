#include "Sources/AppCore/HeadlessUi.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "Platform/Dispatch/MainQueue.h"
#include "Platform/Log/Log.h"
#include "Sources/AppCore/DesktopSettings.h"

extern char** environ;

namespace mirola {

void HeadlessUi::showSetup(std::optional<int> step) {
    log::info("Mirola: no display for the setup window" + (step ? " (step " + std::to_string(*step) + ")" : std::string()));
}
void HeadlessUi::showTour() { log::info("Mirola: no display for the tour"); }
void HeadlessUi::showPreview() { log::info("Mirola: no display for the camera window"); }
void HeadlessUi::showMeter() { log::info("Mirola: no display for the level meter"); }
void HeadlessUi::showVantry() { log::info("Mirola: no display for the Vantry window"); }
void HeadlessUi::popUpVantry() {}
void HeadlessUi::openURL(std::string_view url) {
    if (!openWithDesktop(url)) log::info("Mirola: cannot open " + std::string(url) + " on this desktop");
}
void HeadlessUi::bringToFront() {}

void HeadlessUi::endLoop() {
    if (loopEnd_) {
        loopEnd_();
    } else {
        MainQueue::shared()->stop();
    }
}

void HeadlessUi::exitProcess(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

namespace {
// Starts `argv` (its program looked up on PATH) with our standard streams and
// nothing else. With `wait`, true when it ends with status 0; otherwise true
// once it runs, and a thread of its own reaps it when it ends.
bool spawn(std::vector<std::string> argv, bool wait) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addclosefrom_np(&files, 3);
    int rc = posix_spawnp(&pid, args[0], &files, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return false;
    auto reap = [pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) return false;
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    if (wait) return reap();
    std::thread(reap).detach();
    return true;
}
}  // namespace

bool openWithDesktop(std::string_view url) {
    if (url.starts_with(DesktopSettings::scheme)) {
        // A settings tool stays open as long as the user keeps it.
        auto command = DesktopSettings::command(url, DesktopSettings::currentDesktop());
        return command && spawn(std::move(*command), false);
    }
    if (!(url.starts_with("https://") || url.starts_with("http://") || url.starts_with("file://"))) return false;
    // xdg-open hands the address over and returns; its status tells whether it could.
    return spawn({"xdg-open", std::string(url)}, true);
}

}  // namespace mirola
