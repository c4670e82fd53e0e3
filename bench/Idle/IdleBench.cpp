// What the real app and its camera extension cost while nothing is connected:
// CPU share and wake-ups (context switches of all threads) of `mirola` and of
// the `mirola-camera` it starts, over a quiet stretch, with the threads that
// woke most. The microphone plug-in is installed, so "Mirola Mic" is on the
// sound server ($PULSE_SERVER, $PIPEWIRE_RUNTIME_DIR) with nobody recording;
// given the sound server's process ids (PipeWire and its PulseAudio server
// are two), their cost is shown too.
//   bench_idle [seconds, default 30] [mirola mirola-camera [sound-server-pid...]]
// (other builds of the two programs, e.g. to compare with an older one)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/Support/Usage.h"

namespace fs = std::filesystem;
namespace bench = mirola::bench;

namespace {

// Starts the app in a throw-away home with an environment of its own, waits until it has written
// down its extension's pid, and lets both settle. Then it takes two snapshots of each process from
// /proc, one before and one after the quiet stretch, and report() turns their difference into
// rates. The kernel's counters run from each thread's start, so one snapshot alone says nothing
// about the stretch. The processes are stopped and the home is removed at the end.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}


// Adds up both counters, so 120 voluntary and 5 nonvoluntary switches give 125. The names are
// matched at the start of the line because the longer one contains the shorter. A status file that
// cannot be read, as when the thread has just ended, gives 0.
long long switchesOf(const fs::path& status) {
    std::istringstream in(read(status));
    std::string line;
    long long n = 0;
    while (std::getline(in, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            n += std::atoll(line.substr(line.find(':') + 1).c_str());
    }
    return n;
}

struct Thread {
    std::string name;
    double cpu = 0;
    long long switches = 0;
};

struct Usage {
    double cpu = 0;  // the live threads'
    // Keyed by thread id, since several threads may share a name and report() has to find the same
    // thread in both snapshots.
    std::map<int, Thread> threads;
};

// Walks /proc/PID/task, which has one directory per thread. A process that is already gone gives
// an empty Usage, because the failed opening goes to ec instead of being thrown.
Usage usageOf(pid_t pid) {
    Usage u;
    const fs::path proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
        Thread t;
        t.name = read(task.path() / "comm");
        while (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
        // Nanoseconds on the CPU: finer than the stat file's clock ticks.
        t.cpu = std::atof(read(task.path() / "schedstat").c_str()) * 1e-9;
        t.switches = switchesOf(task.path() / "status");
        u.cpu += t.cpu;
        u.threads[std::atoi(task.path().filename().c_str())] = t;
    }
    return u;
}

// Pairs the threads of the two snapshots by id. A thread with 1000 switches in a and 1300 in b
// over 30 s shows 10.0/s. One that is new in b counts from zero; one that ended before b was taken
// is missing from the result.
void report(const char* what, const Usage& a, const Usage& b, double seconds) {
    long long switches = 0;
    struct Busy {
        long long switches;
        double cpu;
        std::string name;
        bool operator<(const Busy& o) const { return switches < o.switches; }
    };
    std::vector<Busy> busiest;
    for (const auto& [tid, t] : b.threads) {
        const auto before = a.threads.find(tid);
        const long long n = t.switches - (before == a.threads.end() ? 0 : before->second.switches);
        switches += n;
        if (n > 0) busiest.push_back({n, t.cpu - (before == a.threads.end() ? 0 : before->second.cpu), t.name});
    }
    // Sorting through reverse iterators puts the largest first with nothing but operator<, so the
    // print loop can take the first six.
    std::sort(busiest.rbegin(), busiest.rend());
    // A thread born during the stretch adds to the wake-ups and has its CPU in the list, but is
    // left out of this total, so the entries can add up to more than it.
    double cpu = 0;  // threads alive at both ends
    for (const auto& [tid, t] : b.threads)
        if (auto before = a.threads.find(tid); before != a.threads.end()) cpu += t.cpu - before->second.cpu;
    // Shares are of one core: 0.3 s of CPU in 30 s prints as 1.000 %.
    std::printf("%-14s cpu %6.3f %% of a core   wakeups %6.1f /s   threads:", what, 100.0 * cpu / seconds,
                double(switches) / seconds);
    for (size_t i = 0; i < busiest.size() && i < 6; ++i)
        std::printf(" %s %.1f/s %.3f%%;", busiest[i].name.c_str(), double(busiest[i].switches) / seconds,
                    100.0 * busiest[i].cpu / seconds);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const bench::Usage usage("bench_idle", "[SECONDS [MIROLA MIROLA-CAMERA [SOUND-SERVER-PID...]]]",
                             "What the app and the camera extension it starts cost while nothing is connected, the\n"
                             "microphone plug-in installed: CPU share and wake-ups over SECONDS (30), with the threads\n"
                             "that woke most. MIROLA and MIROLA-CAMERA measure other builds; the sound server's process\n"
                             "ids add its cost.\n");
    if (bench::asksHelp(argc, argv)) return usage.help();
    const auto given = bench::numberAt(argc, argv, 1, 30.0);
    // Three arguments would mean an app program without its extension; the two are only taken as a
    // pair.
    if (!given || argc == 3) return usage.refuse();
    // Checked before anything is created or started, so a mistyped id leaves nothing to clean up
    // and the later atoi gets a number.
    for (int i = 4; i < argc; ++i) {
        if (!bench::number<int>(argv[i])) return usage.refuse(std::string("no process id: ") + argv[i]);
    }
    const double seconds = *given;
    char name[] = "/tmp/mirola-idle-bench-XXXXXX";
    const fs::path home = ::mkdtemp(name);
    const fs::path prefix = home / "prefix";
    fs::create_directories(prefix / "bin");
    const fs::path appProgram = argc > 3 ? argv[2] : MIROLA_APP;
    const std::string extensionProgram = argc > 3 ? argv[3] : MIROLA_CAMERA_EXTENSION;
    // A link where the file system allows it: the program is large.
    std::error_code linkError;
    fs::create_hard_link(appProgram, prefix / "bin" / "mirola", linkError);
    if (linkError) fs::copy_file(appProgram, prefix / "bin" / "mirola");

    std::vector<std::string> argvS{(prefix / "bin" / "mirola").string()};
    std::vector<std::string> envS{"MIROLA_HOME=" + home.string(), "HOME=" + home.string(), "MIROLA_LOG_SYSLOG=0",
                                  // Ports the system picks: nothing connects.
                                  "MIROLA_FRAME_PORT=0", "MIROLA_MIC_PORT=0", "MIROLA_COMMAND_PORT=0",
                                  "MIROLA_INSTALL_PREFIX=" + prefix.string(),
                                  "MIROLA_CAMERA_EXECUTABLE=" + extensionProgram};
    // The plug-in where the app looks for it.
    fs::create_directories(home / "data" / "Plug-Ins" / "HAL");
    fs::copy(MIROLA_MIC_BUNDLE_PATH, home / "data" / "Plug-Ins" / "HAL" / "MirolaMic.driver",
             fs::copy_options::recursive);
    std::vector<pid_t> soundServers;
    for (int i = 4; i < argc; ++i) soundServers.push_back(pid_t(std::atoi(argv[i])));
    // The app gets envS alone, not this process's environment, so what leads to the session's
    // sound server and bus must be passed on by name. Unset variables stay unset.
    for (const char* keep : {"PATH", "XDG_RUNTIME_DIR", "PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS",
                             "PIPEWIRE_RUNTIME_DIR"}) {
        if (const char* v = std::getenv(keep)) envS.push_back(std::string(keep) + "=" + v);
    }
    // These arrays point into the strings of argvS and envS. Take the pointers only after the last
    // push_back there: a vector that grows moves its strings, and the pointers would dangle.
    std::vector<char*> a, e;
    for (auto& s : argvS) a.push_back(s.data());
    for (auto& s : envS) e.push_back(s.data());
    a.push_back(nullptr);
    e.push_back(nullptr);
    const fs::path log = home / "app.log";
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // The log is opened as descriptor 1 first and then copied to 2. Both share one file position,
    // so output and errors follow each other instead of overwriting.
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    pid_t app = 0;
    if (posix_spawn(&app, a[0], &files, nullptr, a.data(), e.data()) != 0) {
        std::fprintf(stderr, "cannot start %s\n", a[0]);
        fs::remove_all(home, linkError);
        return 1;
    }
    posix_spawn_file_actions_destroy(&files);

    // The app records the extension it started.
    pid_t extension = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (extension == 0 && std::chrono::steady_clock::now() < deadline) {
        const std::string text = read(home / "data" / "camera-extension.json");
        const auto at = text.find("\"pid\":");
        // Six is the length of the searched key with its quotes and colon, so atoi starts at the
        // number. A file that is not there yet, or has no pid, leaves 0 and is read again 20 ms
        // later.
        if (at != std::string::npos) extension = std::atoi(text.c_str() + at + 6);
        if (extension == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (extension == 0) {
        std::fprintf(stderr, "the app started no camera extension:\n%s\n", read(log).c_str());
        ::kill(app, SIGKILL);
        ::waitpid(app, nullptr, 0);
        fs::remove_all(home, linkError);
        return 1;
    }
    std::printf("mirola pid %d, mirola-camera pid %d\n", app, extension);
    // Shows the pids while the measurement still runs, even when the output goes to a pipe or a
    // file.
    std::fflush(stdout);
    // Past start-up: first probes, first polls, the extension's first client.
    std::this_thread::sleep_for(std::chrono::seconds(5));

    // Both rounds of snapshots go through the processes in the same order, so each one's span is
    // close to the sleep, and report() divides by the asked seconds rather than a measured time.
    const Usage appBefore = usageOf(app), extBefore = usageOf(extension);
    std::vector<Usage> serversBefore;
    for (pid_t p : soundServers) serversBefore.push_back(usageOf(p));
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const Usage appAfter = usageOf(app), extAfter = usageOf(extension);
    std::printf("idle for %.0f s, nothing connected, the microphone plug-in installed\n", seconds);
    report("mirola", appBefore, appAfter, seconds);
    report("mirola-camera", extBefore, extAfter, seconds);
    for (size_t i = 0; i < soundServers.size(); ++i) {
        const std::string name = "server " + std::to_string(soundServers[i]);
        report(name.c_str(), serversBefore[i], usageOf(soundServers[i]), seconds);
    }

    ::kill(app, SIGTERM);
    // Gives the app up to 500 times 10 ms, 5 s, to end by itself. waitpid answers 0 while it still
    // runs, and anything else ends the wait.
    for (int i = 0; i < 500 && ::waitpid(app, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(app, SIGKILL);
    ::waitpid(app, nullptr, 0);
    ::kill(extension, SIGTERM);
    // With an error code, a file that cannot be removed does not end a finished measurement with
    // an exception.
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
