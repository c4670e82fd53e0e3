// How soon the cameras are on PipeWire once it runs: a private PipeWire is
// started after mirola-camera (as at a login that starts both at once), then
// restarted under it, and each time the delay is taken from the daemon's
// socket appearing to the process saying it published both cameras, checked
// against what pw-dump lists.
//   bench_camera_publish [rounds, default 5] [mirola-camera, default the built one]
// Another mirola-camera (an older build) can be measured the same way.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/Support/Usage.h"
#include "tests/Support/ChildProcess.h"
#include "tests/Support/PrivatePipeWire.h"

extern char** environ;

using namespace mirola;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The process under test, its log read line by line as it comes.
class Extension {
public:
    Extension(const std::string& program, const std::vector<std::string>& extraEnv) {
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0) return;
        std::vector<std::string> env(extraEnv);
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr}, envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_adddup2(&files, pipe[1], 2);
        if (posix_spawn(&pid_, program.c_str(), &files, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&files);
        ::close(pipe[1]);
        reader_ = std::thread([this, fd = pipe[0]] {
            FILE* in = ::fdopen(fd, "r");
            char line[4096];
            while (in && std::fgets(line, sizeof line, in)) {
                const auto now = Clock::now();
                std::lock_guard l(mutex_);
                lines_.emplace_back(now, line);
            }
            if (in) std::fclose(in);
        });
    }
    ~Extension() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) reader_.join();
    }
    // Whether a line holding `text` came.
    bool said(const std::string& text) {
        std::lock_guard l(mutex_);
        return std::any_of(lines_.begin(), lines_.end(), [&](const auto& l) { return l.second.find(text) != std::string::npos; });
    }
    // When both cameras were said published (again) after `since`.
    std::optional<Clock::time_point> bothPublishedAfter(Clock::time_point since) {
        std::lock_guard l(mutex_);
        std::optional<Clock::time_point> camera, portrait;
        for (const auto& [at, text] : lines_) {
            if (at < since || text.find(" as node ") == std::string::npos) continue;
            if (text.find("Mirola Camera published") != std::string::npos) camera = at;
            if (text.find("Mirola Portrait published") != std::string::npos) portrait = at;
        }
        if (!camera || !portrait) return std::nullopt;
        return std::max(*camera, *portrait);
    }

private:
    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::vector<std::pair<Clock::time_point, std::string>> lines_;
};

// When `path` appears, looked at every millisecond.
std::optional<Clock::time_point> appearance(const fs::path& path, double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) return Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
}

int listedByPwDump() {
    test::ChildProcess dump({"/usr/bin/pw-dump"}, test::ChildProcess::Talk{});
    int n = 0;
    for (std::string line; !(line = dump.readLine()).empty();) {
        n += line.find("\"node.name\": \"Mirola Camera\"") != std::string::npos;
        n += line.find("\"node.name\": \"Mirola Portrait\"") != std::string::npos;
    }
    dump.wait();
    return n;
}

// Seconds from the socket appearing to both cameras published (after
// `since`, when the daemon was started); none when not within `limit`. On a
// busy machine this program may see the socket late, after the cameras.
std::optional<double> delay(Extension& ext, const fs::path& socket, Clock::time_point since, double limit) {
    auto appeared = appearance(socket, 20);
    if (!appeared) return std::nullopt;
    const auto end = *appeared + std::chrono::duration<double>(limit);
    while (Clock::now() < end) {
        if (auto at = ext.bothPublishedAfter(since))
            return std::max(0.0, std::chrono::duration<double>(*at - *appeared).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
}

void report(const char* what, std::vector<std::optional<double>> delays, double limit) {
    std::vector<double> seen;
    int missed = 0;
    std::printf("%-44s", what);
    for (const auto& d : delays) {
        if (d) {
            std::printf(" %7.3f", *d);
            seen.push_back(*d);
        } else {
            std::printf("   never");
            ++missed;
        }
    }
    std::sort(seen.begin(), seen.end());
    if (!seen.empty())
        std::printf("   median %.3f s, max %.3f s", seen[seen.size() / 2], seen.back());
    if (missed) std::printf("   %d of %zu not within %.0f s", missed, delays.size(), limit);
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const bench::Usage usage("bench_camera_publish", "[ROUNDS [MIROLA-CAMERA]]",
                             "How soon the cameras are on PipeWire once it runs: a private PipeWire started after\n"
                             "mirola-camera, then restarted under it, ROUNDS times (5); the delay of each. MIROLA-CAMERA\n"
                             "measures another build of it (this build's by default).\n");
    if (bench::asksHelp(argc, argv)) return usage.help();
    const auto given = bench::numberAt(argc, argv, 1, 5);
    if (argc > 3 || !given) return usage.refuse();
    const int rounds = std::max(1, *given);
    const std::string program = argc > 2 ? argv[2] : MIROLA_CAMERA_EXTENSION_PATH;
    if (!test::PrivatePipeWire::installed()) {
        std::printf("pipewire, wireplumber or dbus-daemon is not installed; nothing measured\n");
        return 0;
    }
    constexpr double limit = 15;
    std::printf("camera publish delay after PipeWire starts (%s), seconds per round\n", program.c_str());
    std::vector<std::optional<double>> late, restarted;
    for (int round = 0; round < rounds; ++round) {
        test::PrivatePipeWire pw(test::PrivatePipeWire::Start::later);
        std::vector<std::string> env = pw.environment();
        env.insert(env.end(), {"MIROLA_CAMERA_BUS=" + (pw.dir() / "camera.sock").string(), "MIROLA_LOG_SYSLOG=0"});
        for (const auto& e : env) {
            const size_t eq = e.find('=');
            ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);  // pw-dump reaches it too
        }
        Extension ext(program, env);
        // Only once it has looked for PipeWire and found none.
        const auto end = Clock::now() + std::chrono::seconds(20);
        while (!ext.said("PipeWire:") && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!ext.said("PipeWire:")) {
            std::printf("%s did not start, or said nothing of PipeWire\n", program.c_str());
            return 1;
        }
        // Started while the extension runs, then restarted under it.
        auto since = Clock::now();
        std::thread starter([&] { pw.start(); });
        late.push_back(delay(ext, pw.dir() / "pipewire-0", since, limit));
        starter.join();
        if (late.back() && listedByPwDump() != 2) std::printf("round %d: pw-dump does not list both cameras\n", round);
        since = Clock::now();
        std::thread restarter([&] { pw.restart(); });
        // The old socket goes first; wait for that before looking for the new one.
        while (fs::exists(pw.dir() / "pipewire-0")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        restarted.push_back(delay(ext, pw.dir() / "pipewire-0", since, limit));
        restarter.join();
    }
    report("PipeWire started after mirola-camera", late, limit);
    report("PipeWire restarted under mirola-camera", restarted, limit);
    return 0;
}
