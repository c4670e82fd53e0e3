// Figures of the real mirola-camera process: what it costs while nobody uses
// it, and while it serves watchers at 30 frames per second from a fed sink,
// with one and with four watchers (the frames are shared memory, so more
// watchers should add only the cost of passing descriptors).
//   bench_camera_extension [seconds per figure, default 3]
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Platform/Process/ProcessIdentity.h"
#include "bench/CameraExtension/FedCamera.h"
#include "bench/Support/Usage.h"
#include "tools/CameraBusTest/ChildProcess.h"

using namespace mirola;
using benchcamera::BusWatcher;
namespace fs = std::filesystem;

namespace {

// Running totals, so one reading means little by itself: measure() takes two and uses the
// difference.
struct Usage {
    double cpuSeconds = 0;
    long long switches = 0;  // voluntary and involuntary, all threads
};

// Processor time comes from the process's own stat, which covers all its threads. The switch
// counts in a status file belong to a single thread, so they are added up over the threads alive
// at the time of the reading.
Usage usageOf(pid_t pid) {
    Usage u;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // Fields after the command name, which ends with the last ')'.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Counting starts at 3 because the process id and the name, fields 1 and 2, are cut off.
    // Fields 14 and 15 are user and system time in clock ticks.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    // At 100 ticks a second, 250 ticks are 2.5 s. One tick over a 3 s figure is then 0.33 %, the
    // finest step it can show; longer figures are finer.
    u.cpuSeconds = double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    // With the error code, a task directory that can't be opened gives an empty loop instead of an
    // exception.
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
        std::ifstream status(task.path() / "status");
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                u.switches += std::atoll(line.substr(line.find(':') + 1).c_str());
        }
    }
    return u;
}

// Percent of one core, so several busy threads can exceed 100. For example, 0.06 s of processor
// time and 270 switches over 3 s print as 2.00 % and 90.0 /s.
void measure(const char* what, pid_t pid, double seconds) {
    const Usage a = usageOf(pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const Usage b = usageOf(pid);
    std::printf("%-44s cpu %6.2f %%   wakeups %7.1f /s\n", what, 100.0 * (b.cpuSeconds - a.cpuSeconds) / seconds,
                double(b.switches - a.switches) / seconds);
    std::fflush(stdout);
}

}  // namespace

// The order of the figures matters: idle is taken before any client connects, and each later block
// destroys its clients before the next begins, so they don't add to its cost.
int main(int argc, char** argv) {
    const bench::Usage usage("bench_camera_extension", "[SECONDS]",
                             "What the real mirola-camera costs with nobody watching, with one watcher of the\n"
                             "placeholder, and fed at 30 frames a second with one and four watchers: CPU, wake-ups\n"
                             "and frames received over SECONDS (3) a figure.\n");
    if (bench::asksHelp(argc, argv)) return usage.help();
    const auto given = bench::numberAt(argc, argv, 1, 3.0);
    if (argc > 2 || !given) return usage.refuse();
    const double seconds = *given;
    // An array, not a pointer to a literal, because mkdtemp writes the final name into it.
    char name[] = "/tmp/mirola-camera-bench-XXXXXX";
    const fs::path dir = ::mkdtemp(name);
    const std::string socket = (dir / "camera.sock").string();
    // FedCamera plays the app from inside this process, so this program's own path is given to the
    // extension as the app's executable.
    const std::string self = process::programOf(::getpid())->path.string();
    testkit::ChildProcess ext({MIROLA_CAMERA_EXTENSION_PATH},
                              {"MIROLA_CAMERA_BUS=" + socket, "MIROLA_CAMERA_APP_EXECUTABLE=" + self,
                               "MIROLA_LOG_SYSLOG=0"});
    testkit::waitFor([&] { return fs::exists(socket); });
    // Lets start-up work die down so that it isn't counted as idle cost.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    measure("idle, no client", ext.pid(), seconds);

    {
        BusWatcher one(socket);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The watcher's thread is already counting, so frames from the settling time are
        // subtracted.
        const uint64_t before = one.frames;
        measure("1 watcher, placeholder", ext.pid(), seconds);
        std::printf("%-44s %6.1f frames/s\n", "  received", double(one.frames - before) / seconds);
    }

    {
        // The app's feeder at 30 frames per second.
        benchcamera::FedCamera fed(socket);
        // The feeder runs on through both rounds, while the watchers live for one round only: the
        // single one is gone before the four connect.
        for (int watchers : {1, 4}) {
            std::vector<std::unique_ptr<BusWatcher>> all;
            for (int i = 0; i < watchers; ++i) all.push_back(std::make_unique<BusWatcher>(socket));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const uint64_t before = all[0]->frames;
            const std::string what = std::to_string(watchers) + " watcher(s), fed at 30/s";
            measure(what.c_str(), ext.pid(), seconds);
            std::printf("%-44s %6.1f frames/s\n", "  received by the first", double(all[0]->frames - before) / seconds);
            if (watchers > 1) {
                // Frames are the fed buffers themselves: every watcher maps the same memory.
                std::vector<uint64_t> inodes;
                // The watchers keep reading meanwhile, so a new frame may arrive between two of
                // these loads; differing inodes don't prove that memory isn't shared.
                for (auto& w : all) inodes.push_back(w->lastInode);
                // Shifted by one, the list is compared with itself, each inode with the one
                // before: 7 7 7 7 gives yes, 7 7 8 8 fails at the third.
                std::printf("%-44s %s\n", "  watchers' last frames share memory pages",
                            std::equal(inodes.begin() + 1, inodes.end(), inodes.begin()) ? "yes" : "not at this instant");
            }
        }
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
