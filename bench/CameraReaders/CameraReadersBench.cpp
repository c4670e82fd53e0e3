// What each PipeWire reader of "Mirola Camera" costs mirola-camera: the real
// process on a private PipeWire, its camera fed 1080p30 BGRA as the app feeds
// it, measured with nobody reading, then with one and with two programs
// reading BGRA (gst-launch-1.0 pipewiresrc ! fakesink), each reader's frames
// counted.
//   bench_camera_readers [seconds per figure, default 5] [mirola-camera, default the built one]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "Platform/Process/ProcessIdentity.h"
#include "bench/CameraExtension/FedCamera.h"
#include "bench/Support/Usage.h"
#include "tests/EndToEnd/Phone/PhoneRun.h"
#include "tests/Support/ChildProcess.h"
#include "tests/Support/PrivatePipeWire.h"
#include "tests/Support/WaitFor.h"

using namespace mirola;
namespace fs = std::filesystem;

namespace {

// Field 3 of the stat line is the first one after the program name, so counting starts there and
// fields 14 and 15 are the user and system ticks. The sum is cumulative since the process began,
// which is why main() subtracts two readings.
double cpuSecondsOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // A process that is gone leaves no line. Returning here also keeps substr() below from
    // throwing, as it would on an empty string.
    if (line.empty()) return 0;
    // The name stands in parentheses and may itself hold spaces or ')', so the fields are split
    // only after the last ')' and the space behind it.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    // With 100 ticks a second, 180 user and 70 system ticks give 2.5 s.
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// A program reading the camera in BGRA until stopped; fakesink prints a
// "chain" line per frame it is handed.
struct Reader {
    // `n` only tells the runs apart by name. With -v and silent=false, fakesink's message for each
    // buffer reaches the output that frames() searches, and sync=false takes buffers as they come
    // instead of waiting for their time.
    Reader(const test::PrivatePipeWire& pw, int n)
        : run(pw.dir(), "reader-" + std::to_string(n),
              {"/usr/bin/gst-launch-1.0", "-v", "pipewiresrc", "target-object=Mirola Camera", "!",
               "video/x-raw,format=BGRA", "!", "fakesink", "sync=false", "silent=false"},
              pw.environment()) {}
    // The pipeline has no end of its own, so it is told to stop before it is waited for.
    ~Reader() {
        run.stop();
        run.wait(10);
    }
    // Searches the whole output from its start on each call, so the result is a running total and
    // a rate needs the difference of two calls.
    size_t frames() const {
        const std::string out = run.out();
        size_t n = 0;
        for (size_t at = out.find("chain"); at != std::string::npos; at = out.find("chain", at + 1)) ++n;
        return n;
    }
    phonetest::ToolRun run;
};

}  // namespace

int main(int argc, char** argv) {
    const bench::Usage usage("bench_camera_readers", "[SECONDS [MIROLA-CAMERA]]",
                             "What each PipeWire reader of \"Mirola Camera\" costs mirola-camera, its camera fed\n"
                             "1080p30: its CPU with no reader, one and two, and each reader's frames a second, over\n"
                             "SECONDS (5) a figure. MIROLA-CAMERA measures another build of it (this build's by default).\n");
    if (bench::asksHelp(argc, argv)) return usage.help();
    const auto given = bench::numberAt(argc, argv, 1, 5.0);
    if (argc > 3 || !given) return usage.refuse();
    // At least one second, as the CPU and frame figures are divided by it: an argument of 0
    // measures for 1 s.
    const double seconds = std::max(1.0, *given);
    const std::string program = argc > 2 ? argv[2] : MIROLA_CAMERA_EXTENSION_PATH;
    test::PrivatePipeWire pw;
    if (!pw.ready()) {
        std::printf("PipeWire cannot start here; nothing measured\n");
        return 0;
    }
    const std::string socket = (pw.dir() / "camera.sock").string();
    // The app executable named to the child is this benchmark, because this process feeds the
    // camera itself.
    const std::string self = process::programOf(::getpid())->path.string();
    std::vector<std::string> env = pw.environment();
    env.insert(env.end(), {"MIROLA_CAMERA_BUS=" + socket, "MIROLA_CAMERA_APP_EXECUTABLE=" + self, "MIROLA_LOG_SYSLOG=0"});
    test::ChildProcess ext({program}, env);
    // The socket's file is the sign that the child is up, and FedCamera needs that path, so it is
    // made only after this wait.
    if (!test::waitFor([&] { return fs::exists(socket); }, 20)) {
        std::printf("%s did not start\n", program.c_str());
        return 1;
    }
    benchcamera::FedCamera fed(socket);

    std::printf("mirola-camera (%s) fed 1080p30 BGRA, PipeWire readers taking BGRA, %.0f s each\n", program.c_str(),
                seconds);
    double idle = 0;
    std::vector<std::unique_ptr<Reader>> readers;
    // Readers stay in the vector from pass to pass: pass 0 has none, pass 1 starts the first, and
    // pass 2 adds a second beside it.
    for (int n = 0; n <= 2; ++n) {
        if (n > 0) readers.push_back(std::make_unique<Reader>(pw, n));
        // Every reader handed frames before the figure starts.
        for (const auto& r : readers)
            if (!test::waitFor([&] { return r->frames() > 30; }, 30)) std::printf("  a reader gets no frames\n");
        // Counted anew in each pass, after the wait above, so frames from warming up or from an
        // earlier pass don't enter the rate.
        std::vector<size_t> before;
        for (const auto& r : readers) before.push_back(r->frames());
        const double cpu0 = cpuSecondsOf(ext.pid());
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        // 0.6 CPU seconds over 5 s is 12 % of one core; a process busy on several cores can pass
        // 100 %.
        const double cpu = 100.0 * (cpuSecondsOf(ext.pid()) - cpu0) / seconds;
        if (n == 0) idle = cpu;
        std::printf("  %d reader%s  cpu %6.2f %% of a core", n, n == 1 ? " " : "s", cpu);
        // Measured against pass 0: with 4 % idle and 10 % at two readers, 6 % is added, 3 % per
        // reader.
        if (n > 0) std::printf("   added %5.2f %%, %5.2f %% per reader", cpu - idle, (cpu - idle) / n);
        for (size_t i = 0; i < readers.size(); ++i)
            std::printf("   reader %zu %5.1f frames/s", i + 1, double(readers[i]->frames() - before[i]) / seconds);
        std::printf("\n");
        std::fflush(stdout);
    }
    return 0;
}
