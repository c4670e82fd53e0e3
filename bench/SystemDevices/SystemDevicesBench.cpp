// What the desktop's own paths cost: "Mirola Mic" as a PulseAudio source
// (the app's pulls of the plug-in and its writes into the source's pipe, the
// sound server, a recorder), and one PipeWire consumer of "Mirola Camera" at
// 1080p30 (taking the camera's BGRA, then asking for UYVY) against one
// camera-bus client, in the same run on the same fed mirola-camera process.
// Private daemons, so nothing of the desktop is touched.
//   bench_system_devices [seconds per figure, default 3]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Platform/Process/ProcessIdentity.h"
#include "Sources/AppCore/SystemMic.h"
#include "bench/CameraExtension/FedCamera.h"
#include "bench/Support/Usage.h"
#include "tests/EndToEnd/Phone/PhoneRun.h"
#include "tests/Platform/AudioHAL/PrivatePulse.h"
#include "tests/Support/ChildProcess.h"
#include "tests/Support/PrivatePipeWire.h"
#include "tests/Support/WaitFor.h"

using namespace mirola;
using benchcamera::BusWatcher;
namespace fs = std::filesystem;

namespace {

// Running totals since the process began, not rates, so a figure comes from the difference of two
// readings. Both stay zero when there is nothing to read.
struct Usage {
    double cpu = 0;
    double faults = 0;  // minor page faults
};

// Reads the kernel's one-line record of a process. The program name in it stands in parentheses
// and may itself hold spaces or parentheses, so splitting starts after the last ')'. The first
// field after that is number 3, which is why the loop counts from there.
Usage usageOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    Usage u;
    // A process that has gone has no stat file, so it answers zeros instead of failing.
    if (line.empty()) return u;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0, minflt = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 10) minflt = std::stoull(field);
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    // The kernel counts CPU in clock ticks: at 100 ticks a second, 180 of user and 70 of system
    // time make 2.5 s.
    u.cpu = double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
    u.faults = double(minflt);
    return u;
}

// CPU of each process over `seconds`, in percent of one core.
void measure(const char* what, const std::vector<std::pair<const char*, pid_t>>& processes, double seconds) {
    // Two readings around one sleep, so the processes share the same span and can be compared.
    // Each must live through it: one that has ended reads as zero and its difference turns
    // negative. Going from 2.5 s to 2.8 s of CPU over 3 s prints 10.00 %.
    std::vector<Usage> before;
    for (const auto& p : processes) before.push_back(usageOf(p.second));
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    std::printf("%s\n", what);
    for (size_t i = 0; i < processes.size(); ++i) {
        const Usage after = usageOf(processes[i].second);
        std::printf("  %-40s cpu %6.2f %%   page faults %8.0f /s\n", processes[i].first,
                    100.0 * (after.cpu - before[i].cpu) / seconds, (after.faults - before[i].faults) / seconds);
    }
    // Flushed here because main leaves through _Exit, which writes out no buffered output.
    std::fflush(stdout);
}

void micSource(double seconds) {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X's
    // in place.
    char tmpl[] = "/tmp/mirola-sysdev-bench-XXXXXX";
    const fs::path home = ::mkdtemp(tmpl);
    ::setenv("MIROLA_HOME", home.c_str(), 1);
    testing::PrivatePulse pulse;
    auto system = pulse.connect();
    if (!system) {
        std::printf("mic source: no PulseAudio daemon (%s); skipped\n", pulse.why().c_str());
        return;
    }
    // The mic is given a copy of the plug-in in the temporary home. A bundle is a directory, hence
    // the recursive copy.
    const fs::path bundle = home / "MirolaMic.driver";
    fs::copy(MIROLA_MIC_BUNDLE_PATH, bundle, fs::copy_options::recursive);
    SystemMic::Settings s;
    s.pluginBundle = bundle;
    s.system = system;
    s.pollInterval = 0.1;
    auto mic = SystemMic::create(std::move(s));
    mic->start();
    // Publishing happens some time after start returns, so this polls for up to 20 s; measuring
    // sooner would count the start-up in the idle figure.
    if (!test::waitFor([&] { return mic->published(); }, 20)) {
        std::printf("mic source: not published; skipped\n");
        return;
    }
    // The mic runs inside this process, so the app's figure is the bench's own CPU. The bench
    // itself only sleeps meanwhile and adds next to nothing.
    measure("\"Mirola Mic\" published, nobody recording", {{"app (plug-in pulls, play-out)", ::getpid()},
                                                              {"sound server", pulse.pid()}},
            seconds);
    // PULSE_SERVER sends the recorder to the private daemon; without it parec would look for the
    // desktop's own.
    test::ChildProcess recorder({"/usr/bin/parec", "--raw", "--device=" + std::string(SystemMic::sourceName),
                                 "--latency-msec=20", (home / "take.raw").string()},
                                {"PULSE_SERVER=" + pulse.server()});
    // Waits for the first recorded bytes, so that connecting the recorder stays out of the figure.
    // The answer is not checked: after 10 s the measurement goes ahead anyway.
    test::waitFor([&] { return fs::exists(home / "take.raw") && fs::file_size(home / "take.raw") > 0; }, 10);
    measure("\"Mirola Mic\" recorded by parec", {{"app (plug-in pulls, play-out)", ::getpid()},
                                                 {"sound server", pulse.pid()},
                                                 {"parec", recorder.pid()}},
            seconds);
    // These counters are read once, not as a difference, so they also cover the time before the
    // recorder joined.
    std::printf("  feed under-runs so far: %llu, frames dropped: %llu\n",
                static_cast<unsigned long long>(mic->underruns()), static_cast<unsigned long long>(mic->dropped()));
    // The recorder goes first, since it reads from the mic's source and writes into the directory
    // removed below.
    recorder.kill();
    mic->stop();
    ::unsetenv("MIROLA_HOME");
    // With an error code remove_all reports trouble there instead of throwing, so a leftover file
    // cannot end the bench before the cameras run.
    std::error_code ec;
    fs::remove_all(home, ec);
}

void cameras(double seconds) {
    test::PrivatePipeWire pw;
    if (!pw.ready()) {
        std::printf("cameras: PipeWire cannot start here; skipped\n");
        return;
    }
    const std::string socket = (pw.dir() / "camera.sock").string();
    // The camera process is told that this bench is the app, because the pictures are fed from
    // here.
    const std::string self = process::programOf(::getpid())->path.string();
    std::vector<std::string> env = pw.environment();
    env.insert(env.end(), {"MIROLA_CAMERA_BUS=" + socket, "MIROLA_CAMERA_APP_EXECUTABLE=" + self, "MIROLA_LOG_SYSLOG=0"});
    test::ChildProcess ext({MIROLA_CAMERA_EXTENSION_PATH}, env);
    // The socket file appearing shows only that the process has got that far, so half a second
    // more is left for it to settle.
    test::waitFor([&] { return fs::exists(socket); }, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // Lives to the end of the function, so the bus client and both PipeWire consumers are measured
    // on the same feed.
    benchcamera::FedCamera fed(socket);
    {
        // The inner block ends the watcher before a PipeWire consumer starts; left open, it would
        // add its own cost to the later figures.
        BusWatcher watcher(socket);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // Taken after the settling pause, so only frames of the measured span count: 90 more over
        // 3 s print as 30.0.
        const uint64_t before = watcher.frames;
        measure("1080p30 fed, one camera-bus client", {{"mirola-camera", ext.pid()}}, seconds);
        std::printf("  %-40s %6.1f frames/s\n", "received", double(watcher.frames - before) / seconds);
    }
    // A PipeWire consumer that takes the camera's own format (one copy per
    // frame), then one that asks for Y'CbCr (one conversion per frame).
    for (const char* format : {"BGRA", "UYVY"}) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // The format is part of the run's name, which keeps the two consumers' output apart.
        phonetest::ToolRun consumer(pw.dir(), std::string("consumer-") + format,
                                    {"/usr/bin/gst-launch-1.0", "-v", "pipewiresrc", "target-object=Mirola Camera", "!",
                                     std::string("video/x-raw,format=") + format, "!", "fakesink", "sync=false",
                                     "silent=false"},
                                    pw.environment());
        // With -v and silent=false, fakesink prints a "chain" message for each buffer it gets, so
        // counting that word counts frames. The whole output is searched again on each call, and
        // both options must stay for the count to work.
        auto handed = [&] {
            const std::string out = consumer.out();
            size_t n = 0;
            for (size_t at = out.find("chain"); at != std::string::npos; at = out.find("chain", at + 1)) ++n;
            return n;
        };
        // More than 30 buffers is about a second of video, by which time the format is agreed and
        // frames flow steadily.
        test::waitFor([&] { return handed() > 30; }, 20);
        const size_t before = handed();
        measure((std::string("1080p30 fed, one PipeWire consumer taking ") + format +
                 " (pipewiresrc ! fakesink)").c_str(),
                {{"mirola-camera", ext.pid()}, {"the consumer", consumer.pid()}}, seconds);
        std::printf("  %-40s %6.1f frames/s\n", "received", double(handed() - before) / seconds);
        std::fflush(stdout);
        // The consumer is asked to stop and given up to 10 s to go, so that it does not run on
        // into the next format's figure.
        consumer.stop();
        consumer.wait(10);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bench::Usage usage("bench_system_devices", "[SECONDS]",
                             "What the desktop's own paths cost, on private daemons: \"Mirola Mic\" as a PulseAudio\n"
                             "source with a recorder, and a PipeWire reader of \"Mirola Camera\" at 1080p30 beside a\n"
                             "camera-bus client; CPU and page faults over SECONDS (3) a figure.\n");
    if (bench::asksHelp(argc, argv)) return usage.help();
    const auto given = bench::numberAt(argc, argv, 1, 3.0);
    // A second argument or an unusable number is refused before any daemon starts.
    if (argc > 2 || !given) return usage.refuse();
    const double seconds = *given;
    micSource(seconds);
    cameras(seconds);
    // Leaving this way runs no exit handlers or static destructors, so nothing is torn down
    // beneath that thread. Standard output is not flushed either, so a figure added above needs
    // its own fflush.
    std::_Exit(0);  // the plug-in keeps its own thread for the life of the process
}
