// What an open panel costs the app, measured as a user would see it: the real
// app and its camera extension on a virtual display (Xvfb) in a temp home on
// free ports, a command-line phone paired beforehand sending pictures (1080p
// at 30 a second unless told otherwise) and a tone. For each build of the app it measures the app's CPU share (all its
// threads, and the X server's beside it) in three stretches:
//   closed  the panel closed, the phone sending;
//   open    the panel open (as a second launch opens it), the phone sending;
//   quiet   the panel open, the phone gone.
// Builds take turns round after round, so a change of load on the machine
// touches them alike; the table gives each build's median.
//
//   bench_panel_cost [--seconds S] [--rounds N] [--fps F] [--size WxH] [--app NAME=PATH]...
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

namespace fs = std::filesystem;
using namespace mirola;
using phonetest::ToolRun;

namespace {

using Build = bench::AppBuild;
using bench::median;

struct Settings {
    double seconds = 20;
    int rounds = 3;
    double fps = 30;
    std::string size = "1920x1080";
    std::vector<Build> builds;
};

// CPU seconds a process has used so far, all threads.
double cpuOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    // Fields after the name start at the state (3); utime is 14, stime 15.
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i >= 14) ticks += std::atof(field.c_str());
    return ticks / double(::sysconf(_SC_CLK_TCK));
}

struct Share {
    double app = 0, x = 0;  // percent of a core
};

Share measure(pid_t app, pid_t x, double seconds) {
    const double a0 = cpuOf(app), x0 = cpuOf(x);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return {100 * (cpuOf(app) - a0) / t, 100 * (cpuOf(x) - x0) / t};
}

struct Round {
    Share closed, open, quiet;
    bool ok = false;
};

Round runOnce(const Settings& s, const Build& b, const std::string& display, pid_t xvfb) {
    Round r;
    phonetest::AppRig rig;
    // Not a first run: no setup window comes up.
    Defaults(paths::configDir() / "defaults.json").setBool("onboarded", true);
    const std::string state = (rig.home / "phone.json").string();
    phonetest::pairBeforehand(rig.home, {state});
    if (!bench::startBuild(rig, b, {"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb"})) return r;
    const double total = 3 * s.seconds + 60;
    auto phone = std::make_unique<ToolRun>(
        rig.home, "phone",
        std::vector<std::string>{MIROLA_PHONE_PATH, "--state", state, "--host", "127.0.0.1", "--command-port",
                                 std::to_string(rig.command), "--frame-port", std::to_string(rig.frame), "--audio-port",
                                 std::to_string(rig.mic), "--pictures", "pattern", "--size", s.size, "--fps",
                                 std::to_string(s.fps), "--sound", "tone:440", "--seconds", std::to_string(total)});
    if (!test::waitFor([&] { return phone->out().find("size: ") != std::string::npos; }, 30)) {
        std::fprintf(stderr, "%s: the phone did not send:\n%s\n", b.name.c_str(), phone->all().c_str());
        return r;
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));
    r.closed = measure(rig.app->pid(), xvfb, s.seconds);
    rig.app->signal(SIGUSR1);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    r.open = measure(rig.app->pid(), xvfb, s.seconds);
    phone->stop(SIGINT);
    phone->wait(20);
    // The panel learns of it within a few seconds (the phone's state ages out).
    std::this_thread::sleep_for(std::chrono::seconds(10));
    r.quiet = measure(rig.app->pid(), xvfb, s.seconds);
    r.ok = rig.app->wait(0) == std::nullopt;
    if (!r.ok) std::fprintf(stderr, "%s: the app ended:\n%s\n", b.name.c_str(), rig.app->err().c_str());
    return r;
}

int run(const Settings& s) {
    char tmpl[] = "/tmp/mirola-panel-cost-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl;
    ToolRun xvfb(dir, "xvfb", {MIROLA_XVFB, "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
    if (!test::waitFor([&] { return !xvfb.out().empty() && xvfb.out().back() == '\n'; }, 30)) {
        std::fprintf(stderr, "Xvfb did not start: %s\n", xvfb.all().c_str());
        return 1;
    }
    const std::string display = ":" + xvfb.out().substr(0, xvfb.out().find('\n'));
    std::printf("display %s, %g s a stretch, %d rounds, phone %s at %g/s with a tone\n", display.c_str(), s.seconds,
                s.rounds, s.size.c_str(), s.fps);
    std::map<std::string, std::vector<Round>> all;
    for (int round = 0; round < s.rounds; ++round) {
        for (const Build& b : s.builds) {
            Round r = runOnce(s, b, display, xvfb.pid());
            // A busy machine now and then keeps an app from starting: once more.
            if (!r.ok) r = runOnce(s, b, display, xvfb.pid());
            if (!r.ok) continue;
            std::printf("round %d %-6s app: closed %5.1f %%  open %5.1f %%  quiet %5.1f %%   X: %5.1f %%  %5.1f %%  %5.1f %%\n",
                        round + 1, b.name.c_str(), r.closed.app, r.open.app, r.quiet.app, r.closed.x, r.open.x, r.quiet.x);
            std::fflush(stdout);
            all[b.name].push_back(r);
        }
    }
    std::printf("\nmedian, %% of a core    closed    open  quiet  open-closed   X closed  open  quiet\n");
    for (const Build& b : s.builds) {
        const auto& rs = all[b.name];
        auto pick = [&](auto field) {
            std::vector<double> v;
            for (const Round& r : rs) v.push_back(field(r));
            return median(v);
        };
        const double closed = pick([](const Round& r) { return r.closed.app; });
        const double open = pick([](const Round& r) { return r.open.app; });
        const double quiet = pick([](const Round& r) { return r.quiet.app; });
        std::printf("%-22s %7.1f %7.1f %6.1f %12.1f   %8.1f %5.1f %6.1f\n", b.name.c_str(), closed, open, quiet,
                    open - closed, pick([](const Round& r) { return r.closed.x; }),
                    pick([](const Round& r) { return r.open.x; }), pick([](const Round& r) { return r.quiet.x; }));
    }
    xvfb.stop();
    xvfb.wait(10);
    fs::remove_all(dir);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bench::Usage usage("bench_panel_cost", "[--seconds S] [--rounds N] [--fps F] [--size WxH] [--app NAME=PATH]...",
                             "What an open panel costs the app on a virtual display, a command-line phone sending F\n"
                             "pictures of WxH a second: the app's CPU share with the panel closed, open, and open with\n"
                             "the phone gone. Builds take turns for N rounds of S seconds a stretch; each --app adds a\n"
                             "build (this one without).\n");
    if (bench::asksHelp(argc, argv)) return usage.help();
    Settings s;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const std::string v = argv[i + 1];
        if (a == "--seconds") s.seconds = std::atof(v.c_str());
        else if (a == "--rounds") s.rounds = std::atoi(v.c_str());
        else if (a == "--fps") s.fps = std::atof(v.c_str());
        else if (a == "--size") s.size = v;
        else if (a != "--app" || !bench::takeApp(v, s.builds)) return usage.refuse("unknown option " + a);
    }
    if ((argc - 1) % 2 != 0 || s.seconds <= 0 || s.rounds < 1) return usage.refuse();
    if (s.builds.empty()) s.builds.push_back({"this", MIROLA_APP_PATH});
    return run(s);
}
