#include "Sources/AppCore/HeadlessUi.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "Platform/Log/Log.h"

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

void HeadlessUi::exitProcess() {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
}

bool openWithDesktop(std::string_view url) {
    if (!(url.starts_with("https://") || url.starts_with("http://") || url.starts_with("file://"))) return false;
    std::string arg(url);
    char opener[] = "xdg-open";
    char* argv[] = {opener, arg.data(), nullptr};
    pid_t pid = 0;
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    // The opener gets our standard streams and nothing else.
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addclosefrom_np(&files, 3);
    int rc = posix_spawnp(&pid, "xdg-open", &files, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return false;
    int status = 0;
    // xdg-open hands the address over and returns; its status tells whether it could.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace mirola
