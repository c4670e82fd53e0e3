// What a phone's sound costs the app while nobody records "Mirola Mic": the
// real app (headless, the microphone plug-in installed, on a private
// PulseAudio daemon so the default input it takes is nobody else's) and its
// camera extension in a temp home on free ports, a command-line phone paired
// beforehand sending only its microphone (a tone, a datagram every 10 ms).
// The home is on a RAM file system (/dev/shm) where there is one, as a
// desktop session's runtime folder is: on a disk the sound ring's pages are
// write-faulted for the disk's dirty tracking as the ring goes round, a cost
// of where the file lies that every build pays alike.
// For each build of the app it measures, per thread, the CPU share and the
// wake-ups (context switches) in two stretches:
//   sound  the phone sending;
//   quiet  the phone gone (what the app costs anyway).
// Builds take turns round after round, so a change of load on the machine
// touches them alike; the tables give each build's median.
//
//   bench_sound_cost [--seconds S] [--rounds N] [--app NAME=PATH]...
//
// Without --app it measures this build's app alone; each --app adds one
// (e.g. --app old=/tmp/old/mirola --app new=build/Sources/mirola). The camera
// extension and the phone are this build's for every app.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/Support/BuildTurns.h"
#include "bench/Support/Usage.h"
#include "tests/Platform/AudioHAL/PrivatePulse.h"

namespace fs = std::filesystem;
using namespace mirola;
using phonetest::ToolRun;

namespace {

using Build = bench::AppBuild;
using bench::median;

struct Settings {
    double seconds = 20;
    int rounds = 3;
    std::vector<Build> builds;
};

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct ThreadUse {
    std::string name;
    double cpu = 0;          // seconds on a CPU
    long long switches = 0;  // voluntary and involuntary
};

// Every thread of the process by its id.
std::map<int, ThreadUse> threadsOf(pid_t pid) {
    std::map<int, ThreadUse> out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        ThreadUse t;
        t.name = readFile(task.path() / "comm");
        while (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
        // Nanoseconds on a CPU: finer than the stat file's clock ticks.
        t.cpu = std::atof(readFile(task.path() / "schedstat").c_str()) * 1e-9;
        std::istringstream status(readFile(task.path() / "status"));
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                t.switches += std::atoll(line.substr(line.find(':') + 1).c_str());
        out[std::atoi(task.path().filename().c_str())] = t;
    }
    return out;
}

// Per thread: percent of a core and wake-ups a second, keyed by the thread's
// name and, for threads of one name, its place among them in order of birth
// (the sound threads share a name), "main" for the process's first thread.
struct Stretch {
    std::map<std::string, std::pair<double, double>> threads;
    double cpu = 0, wakeups = 0;
};

Stretch measure(pid_t pid, double seconds) {
    const auto before = threadsOf(pid);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto after = threadsOf(pid);
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    Stretch s;
    std::map<std::string, int> seen;
    for (const auto& [tid, use] : after) {
        auto was = before.find(tid);
        if (was == before.end()) continue;  // born during the stretch: not a steady cost
        const double cpu = 100 * (use.cpu - was->second.cpu) / t;
        const double wakeups = double(use.switches - was->second.switches) / t;
        const int n = ++seen[use.name];
        std::string key = tid == pid ? "main" : use.name;
        if (tid != pid && n > 1) key += "#" + std::to_string(n);
        s.threads[key] = {cpu, wakeups};
        s.cpu += cpu;
        s.wakeups += wakeups;
    }
    return s;
}

struct Round {
    Stretch sound, quiet;
    bool ok = false;
};

Round runOnce(const Settings& s, const Build& b) {
    Round r;
    mirola::testing::PrivatePulse pulse;
    if (!pulse.connect()) {
        std::fprintf(stderr, "no private PulseAudio daemon here: %s\n", pulse.why().c_str());
        return r;
    }
    ::setenv("PULSE_SERVER", pulse.server().c_str(), 1);
    phonetest::AppRig rig;
    if (fs::is_directory("/dev/shm")) {
        char tmpl[] = "/dev/shm/mirola-sound-cost-XXXXXX";
        if (::mkdtemp(tmpl)) {
            fs::remove_all(rig.home);
            rig.home = tmpl;
            ::setenv("MIROLA_HOME", tmpl, 1);
        }
    }
    // Not a first run: nothing to set up.
    Defaults(paths::configDir() / "defaults.json").setBool("onboarded", true);
    // The plug-in installed where the app looks for it: "Mirola Mic" is on
    // the sound server, with nobody recording it.
    fs::create_directories(rig.home / "data" / "Plug-Ins" / "HAL");
    fs::copy(MIROLA_MIC_BUNDLE_PATH, rig.home / "data" / "Plug-Ins" / "HAL" / "MirolaMic.driver",
             fs::copy_options::recursive);
    const std::string state = (rig.home / "phone.json").string();
    phonetest::pairBeforehand(rig.home, {state});
    if (!bench::startBuild(rig, b, {})) return r;
    if (!test::waitFor([&] { return rig.app->err().find("Mirola Mic: source \"") != std::string::npos; }, 30)) {
        std::fprintf(stderr, "%s: \"Mirola Mic\" was not published:\n%s\n", b.name.c_str(), rig.app->err().c_str());
        return r;
    }
    const double total = s.seconds + 60;
    auto phone = std::make_unique<ToolRun>(
        rig.home, "phone",
        std::vector<std::string>{MIROLA_PHONE_PATH, "--state", state, "--host", "127.0.0.1", "--command-port",
                                 std::to_string(rig.command), "--frame-port", std::to_string(rig.frame), "--audio-port",
                                 std::to_string(rig.mic), "--sound", "tone:440", "--seconds", std::to_string(total)});
    if (!test::waitFor([&] { return rig.app->err().find("audio: new sender") != std::string::npos; }, 30)) {
        std::fprintf(stderr, "%s: the phone's sound did not come:\n%s\n%s\n", b.name.c_str(), phone->all().c_str(),
                     rig.app->err().c_str());
        return r;
    }
    // Past the start: the default input taken, the first checks done.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    r.sound = measure(rig.app->pid(), s.seconds);
    phone->stop(SIGINT);
    phone->wait(20);
    // The phone ages out (3 s), the default input goes back (10 s).
    std::this_thread::sleep_for(std::chrono::seconds(15));
    r.quiet = measure(rig.app->pid(), s.seconds);
    r.ok = rig.app->wait(0) == std::nullopt;
    if (!r.ok) std::fprintf(stderr, "%s: the app ended:\n%s\n", b.name.c_str(), rig.app->err().c_str());
    return r;
}

// Each build's median per thread, side by side, the busiest threads first.
void table(const char* title, const Settings& s, const std::map<std::string, std::vector<Stretch>>& all) {
    std::printf("\n%s: median %% of a core / wake-ups a second\n", title);
    std::map<std::string, double> weight;
    for (const auto& [build, stretches] : all)
        for (const Stretch& st : stretches)
            for (const auto& [name, use] : st.threads) weight[name] = std::max(weight[name], use.first);
    std::vector<std::string> names;
    for (const auto& [name, w] : weight) names.push_back(name);
    std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) { return weight[a] > weight[b]; });
    std::printf("%-18s", "thread");
    for (const Build& b : s.builds) std::printf(" %21s", b.name.c_str());
    std::printf("\n");
    auto row = [&](const std::string& label, auto pick) {
        std::printf("%-18s", label.c_str());
        for (const Build& b : s.builds) {
            auto it = all.find(b.name);
            std::vector<double> cpu, wakeups;
            if (it != all.end())
                for (const Stretch& st : it->second) {
                    auto [c, w] = pick(st);
                    cpu.push_back(c);
                    wakeups.push_back(w);
                }
            std::printf("   %7.3f %% %7.1f /s", median(cpu), median(wakeups));
        }
        std::printf("\n");
    };
    row("all threads", [](const Stretch& st) { return std::pair{st.cpu, st.wakeups}; });
    for (const std::string& name : names) {
        if (weight[name] < 0.005) continue;  // threads that did nothing to speak of
        row(name, [&](const Stretch& st) {
            auto it = st.threads.find(name);
            return it == st.threads.end() ? std::pair{0.0, 0.0} : it->second;
        });
    }
}

int run(const Settings& s) {
    std::printf("%g s a stretch, %d rounds, a command-line phone sending a tone, nobody recording\n", s.seconds,
                s.rounds);
    std::map<std::string, std::vector<Stretch>> sound, quiet;
    for (int round = 0; round < s.rounds; ++round) {
        for (const Build& b : s.builds) {
            Round r = runOnce(s, b);
            // A busy machine now and then keeps an app from starting: once more.
            if (!r.ok) r = runOnce(s, b);
            if (!r.ok) continue;
            std::printf("round %d %-8s sound %6.3f %% %7.1f wake-ups/s   quiet %6.3f %% %7.1f wake-ups/s\n", round + 1,
                        b.name.c_str(), r.sound.cpu, r.sound.wakeups, r.quiet.cpu, r.quiet.wakeups);
            std::fflush(stdout);
            sound[b.name].push_back(r.sound);
            quiet[b.name].push_back(r.quiet);
        }
    }
    table("a phone sending sound", s, sound);
    table("the phone gone", s, quiet);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bench::Usage usage("bench_sound_cost", "[--seconds S] [--rounds N] [--app NAME=PATH]...",
                             "What a phone sending only its sound costs the app while nobody records, and after it\n"
                             "left: CPU share and wake-ups per thread, headless on a private PulseAudio. Builds take\n"
                             "turns for N rounds of S seconds a stretch; each --app adds a build (this one without).\n");
    if (bench::asksHelp(argc, argv)) return usage.help();
    Settings s;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const std::string v = argv[i + 1];
        if (a == "--seconds")
            s.seconds = std::atof(v.c_str());
        else if (a == "--rounds")
            s.rounds = std::atoi(v.c_str());
        else if (a != "--app" || !bench::takeApp(v, s.builds))
            return usage.refuse("unknown option " + a);
    }
    if ((argc - 1) % 2 != 0 || s.seconds <= 0 || s.rounds < 1) return usage.refuse();
    if (s.builds.empty()) s.builds.push_back({"this", MIROLA_APP_PATH});
    // The app's sound server is the private one, whatever the caller's is.
    ::unsetenv("PIPEWIRE_RUNTIME_DIR");
    return run(s);
}
