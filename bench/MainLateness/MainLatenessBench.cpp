// How late the app's main thread takes work up, as phones would feel it: the
// real app and its camera extension on a virtual display (Xvfb) in a temp
// home on free ports, with command-line phones paired beforehand sending
// pictures and a tone. The app times a block handed to its main queue every
// 20 ms from the hand-off to its start (MIROLA_MAIN_PROBE, LatenessProbe);
// the bench cuts those by what happened meanwhile:
//   come   the phones come one after another, the Vantry window comes up
//          with them, and the panel is opened (a second launch's way);
//   live   every phone sends, the Vantry window and the panel are open;
//   take   a phone's remote control starts a take, and stops it some
//          seconds later; until the take is saved;
//   again  half of the phones leave, are gone for the app, and come back.
// Beside that a phone's remote desk is asked its state four times a second
// ("/remote/state"), timed from the question to the whole answer, and every
// "Computer not reachable" is counted. Each stage also gives the main
// thread's CPU share and how long it waited for a processor (the kernel's
// schedstat), and each block how much of its wait the main thread ran (the
// app's own work) rather than waited for a processor, to tell what the app
// held up itself from what the machine held back.
// Every run is made twice: on the machine as it is, and with busy processes
// beside it (one endless loop each); builds take turns round after round.
// The phones and the busy loops each run in a session of their own, as other
// devices and other programs do: where the kernel groups the processor's
// time by session (autogroup), what they cost is not taken out of the app's
// share.
//
//   bench_main_lateness [--seconds S] [--rounds N] [--phones N] [--busy N] [--size WxH] [--fps F] [--keep DIR]
//                       [--app NAME=PATH]...
//
// Without --app it measures this build's app alone; each --app adds one. The
// camera extension and the phones are this build's for every app. --keep DIR
// keeps each run's probe lines, stages (steady clock) and app log there, to
// lay beside a recording of the main thread (perf record -k CLOCK_MONOTONIC).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CameraCore/Link/RemoteControl.h"
#include "Platform/Dispatch/LatenessProbe.h"
#include "Platform/Dispatch/SerialQueue.h"
#include "bench/Support/BuildTurns.h"
#include "bench/Support/Usage.h"
#include "tools/Phone/PhoneHTTP.h"

namespace fs = std::filesystem;
using namespace mirola;
using phonetest::ToolRun;

namespace {

using Build = bench::AppBuild;

struct Settings {
    double seconds = 20;
    int rounds = 2;
    int phones = 4;
    int busy = 8;
    double fps = 30;
    std::string size = "1280x720";
    std::vector<Build> builds;
    fs::path keep;  // where each run's probe lines and app log are kept; none: not kept
};

const std::vector<std::string> stageNames{"come", "live", "take", "again"};

std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The main thread's time on a processor and waiting for one, in seconds.
struct MainThread {
    double ran = 0, waited = 0;
};
MainThread mainThreadOf(pid_t pid) {
    std::istringstream in(readText("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/schedstat"));
    double ran = 0, waited = 0;
    in >> ran >> waited;
    return {ran / 1e9, waited / 1e9};
}

// The nearest-rank quantile.
double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t rank = size_t(std::ceil(q * double(v.size())));
    return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

struct Stage {
    double from = 0, to = 0;
    MainThread start, end;
};

struct Asked {
    double at = 0, ms = 0;
    bool unreachable = false;
};

// What one run gave: the probe's blocks and the desk's answers by stage.
struct Run {
    // ms: each block's lateness, how much of it the main thread ran (the
    // app's own work, however it was shared out), and the desk's answers.
    std::map<std::string, std::vector<double>> late, ran, desk;
    std::map<std::string, int> unreachable;
    std::map<std::string, double> mainShare, mainWaited;  // % of a core, ms
    bool ok = false;
};

// A phone's remote desk asked four times a second, each answer timed.
class DeskAsker {
public:
    DeskAsker(uint16_t port, std::string token) : port_(port), token_(std::move(token)) {
        queue_ = SerialQueue::create("ex.mirola.bench.desk");
        timer_ = queue_->makeTimer([this] { ask(); });
        timer_->schedule(0.25, 0.25);
    }
    ~DeskAsker() {
        timer_->cancel();
        queue_->end();
    }
    std::vector<Asked> answers() {
        std::lock_guard g(lock_);
        return answers_;
    }

private:
    void ask() {
        const double at = LatenessProbe::now();
        auto answer = phonetool::exchange("127.0.0.1", port_, "GET", "/remote/state", {{"X-Mirola-Token", token_}}, 5);
        const double ms = (LatenessProbe::now() - at) * 1000;
        const bool unreachable = answer.status == 0 ||
                                 answer.body.find(RemoteWords::computerNotReachable) != std::string::npos;
        std::lock_guard g(lock_);
        answers_.push_back({at, ms, unreachable});
    }

    const uint16_t port_;
    const std::string token_;
    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<TimerSource> timer_;
    std::mutex lock_;
    std::vector<Asked> answers_;
};

bool viewable(const std::string& display, const fs::path& dir, const std::string& title) {
    ToolRun info(dir, "xwininfo", {"/usr/bin/xwininfo", "-display", display, "-name", title});
    info.wait(20);
    return info.out().find("IsViewable") != std::string::npos;
}

Run runOnce(const Settings& s, const Build& b, const std::string& display, bool busy) {
    Run r;
    phonetest::AppRig rig;
    // Not a first run: no setup window comes up.
    Defaults(paths::configDir() / "defaults.json").setBool("onboarded", true);
    std::vector<std::string> states;
    for (int i = 0; i < s.phones; ++i) states.push_back((rig.home / ("phone" + std::to_string(i) + ".json")).string());
    if (phonetest::pairBeforehand(rig.home, states).empty()) return r;
    const std::string token = phonetest::tokenOf(states[0]);
    rig.extra.push_back("MIROLA_TAKES_DIR=" + (rig.home / "Videos").string());

    std::vector<std::unique_ptr<ToolRun>> spinners;
    if (busy)
        for (int i = 0; i < s.busy; ++i)
            spinners.push_back(std::make_unique<ToolRun>(rig.home, "busy" + std::to_string(i),
                                                         std::vector<std::string>{"/usr/bin/setsid", "/bin/sh", "-c",
                                                                                  "while :; do :; done"}));

    const fs::path probe = rig.home / "main-lateness.txt";
    if (!bench::startBuild(rig, b, {"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb", "MIROLA_MAIN_PROBE=" + probe.string(),
                                    "MIROLA_TAKES_DIR=" + (rig.home / "Videos").string()}))
        return r;
    const pid_t app = rig.app->pid();
    std::vector<std::unique_ptr<ToolRun>> phones(size_t(s.phones));
    auto phone = [&](int i) {
        phones[size_t(i)] = std::make_unique<ToolRun>(
            rig.home, "phone" + std::to_string(i),
            std::vector<std::string>{"/usr/bin/setsid", MIROLA_PHONE_PATH, "--state", states[size_t(i)], "--host", "127.0.0.1",
                                     "--command-port", std::to_string(rig.command), "--frame-port",
                                     std::to_string(rig.frame), "--audio-port", std::to_string(rig.mic), "--pictures",
                                     "pattern", "--size", s.size, "--fps", std::to_string(s.fps), "--sound",
                                     "tone:" + std::to_string(440 + 110 * i), "--seconds", "3600"});
    };
    auto ask = [&](const std::string& path) {
        const bool act = path.rfind("/remote/do", 0) == 0;
        return phonetool::exchange("127.0.0.1", rig.command, act ? "POST" : "GET", path, {{"X-Mirola-Token", token}});
    };
    // The remote desk lists the cameras the program places.
    auto cameras = [&](int n) {
        return test::waitFor(
            [&] {
                const std::string body = ask("/remote/state").body;
                int listed = 0;
                for (size_t at = body.find("{\"n\":"); at != std::string::npos; at = body.find("{\"n\":", at + 1)) ++listed;
                return listed == n;
            },
            60);
    };
    // An act asked again while the desk answers "not reachable" (counted
    // with the stage's answers).
    int actsUnreachable = 0;
    auto act = [&](const std::string& path) {
        for (int attempt = 0;; ++attempt) {
            auto answer = ask(path);
            if (answer.body.find(RemoteWords::computerNotReachable) == std::string::npos || attempt == 10) return answer;
            ++actsUnreachable;
        }
    };
    auto fail = [&](const std::string& why) {
        std::fprintf(stderr, "%s: %s\n%s\n", b.name.c_str(), why.c_str(), rig.app->err().c_str());
        return r;
    };

    std::map<std::string, Stage> stages;
    auto begin = [&](const std::string& name) {
        stages[name].from = LatenessProbe::now();
        stages[name].start = mainThreadOf(app);
    };
    auto end = [&](const std::string& name) {
        stages[name].to = LatenessProbe::now();
        stages[name].end = mainThreadOf(app);
    };
    auto pause = [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };

    DeskAsker desk(rig.command, token);
    begin("come");
    for (int i = 0; i < s.phones; ++i) {
        phone(i);
        pause(1);
    }
    if (!cameras(s.phones)) return fail("the phones did not all come");
    if (!test::waitFor([&] { return viewable(display, rig.home, "Mirola Vantry"); }, 60))
        return fail("the Vantry window did not come up");
    // A second launch brings the panel up (there is no tray on this display).
    rig.app->signal(SIGUSR1);
    if (!test::waitFor([&] { return viewable(display, rig.home, "Mirola"); }, 60)) return fail("the panel did not open");
    end("come");

    begin("live");
    pause(s.seconds);
    end("live");

    begin("take");
    if (!test::waitFor([&] { return ask("/remote/state").body.find("\"canRecord\":true") != std::string::npos; }, 60))
        return fail("nothing to record");
    const auto record = act("/remote/do?act=record");
    if (record.body.find("\"recording\":true") == std::string::npos) return fail("no take started: " + record.body);
    pause(s.seconds);
    const auto stop = act("/remote/do?act=stop");
    if (stop.body.find("\"recording\":false") == std::string::npos) return fail("the take did not stop: " + stop.body);
    if (!test::waitFor([&] { return rig.app->err().find("file(s) saved in") != std::string::npos; }, 120))
        return fail("the take was not saved");
    end("take");

    begin("again");
    for (int i = 0; i < s.phones / 2; ++i) phones[size_t(i)]->stop(SIGINT);
    for (int i = 0; i < s.phones / 2; ++i) phones[size_t(i)]->wait(20);
    // Gone for the app: 2 s after its last picture, 10 s after its last sound.
    pause(12);
    for (int i = 0; i < s.phones / 2; ++i) phone(i);
    pause(s.seconds / 2);
    end("again");

    const auto answers = desk.answers();
    rig.app->stop();
    rig.app->wait(40);
    if (!s.keep.empty()) {
        static int runs = 0;
        const std::string name = std::to_string(++runs) + "-" + b.name + (busy ? "-busy" : "");
        std::error_code ec;
        fs::create_directories(s.keep, ec);
        fs::copy_file(probe, s.keep / (name + ".probe"), fs::copy_options::overwrite_existing, ec);
        std::ofstream(s.keep / (name + ".log")) << rig.app->err();
        std::ofstream stagesOut(s.keep / (name + ".stages"));
        for (const auto& [stage, st] : stages) stagesOut << stage << " " << std::fixed << st.from << " " << st.to << "\n";
    }
    for (auto& p : phones)
        if (p) p->stop(SIGINT);
    for (auto& sp : spinners) sp->stop(SIGKILL);

    std::istringstream lines(readText(probe));
    double handed = 0, late = 0, ran = 0;
    while (lines >> handed >> late >> ran)
        for (const auto& [name, st] : stages)
            if (handed >= st.from && handed < st.to) {
                r.late[name].push_back(late);
                if (ran >= 0) r.ran[name].push_back(std::min(ran, late));
            }
    for (const auto& a : answers)
        for (const auto& [name, st] : stages)
            if (a.at >= st.from && a.at < st.to) {
                r.desk[name].push_back(a.ms);
                r.unreachable[name] += a.unreachable;
            }
    r.unreachable["take"] += actsUnreachable;
    for (const auto& [name, st] : stages) {
        const double span = st.to - st.from;
        r.mainShare[name] = span > 0 ? 100 * (st.end.ran - st.start.ran) / span : 0;
        r.mainWaited[name] = 1000 * (st.end.waited - st.start.waited);
    }
    r.ok = true;
    return r;
}

void print(const std::string& label, const Run& r) {
    std::printf("%s\n"
                "         main queue's lateness, ms     of it ran    main thread      remote desk, ms\n"
                "  stage   blocks   p50    p99    max    p99    max  %% core  waited ms  asked   p50    p99    max  unreachable\n",
                label.c_str());
    auto of = [](const auto& map, const std::string& name) {
        using V = typename std::decay_t<decltype(map)>::mapped_type;
        return map.count(name) ? map.at(name) : V{};
    };
    std::vector<double> all, allRan;
    for (const auto& name : stageNames) {
        const auto late = of(r.late, name), ran = of(r.ran, name), desk = of(r.desk, name);
        all.insert(all.end(), late.begin(), late.end());
        allRan.insert(allRan.end(), ran.begin(), ran.end());
        std::printf("  %-6s %7zu %6.1f %6.1f %6.1f %6.1f %6.1f  %6.1f %10.0f  %5zu %6.1f %6.1f %6.1f  %6d\n", name.c_str(),
                    late.size(), quantile(late, 0.5), quantile(late, 0.99), quantile(late, 1), quantile(ran, 0.99),
                    quantile(ran, 1), of(r.mainShare, name), of(r.mainWaited, name), desk.size(), quantile(desk, 0.5),
                    quantile(desk, 0.99), quantile(desk, 1), of(r.unreachable, name));
    }
    std::printf("  all    %7zu %6.1f %6.1f %6.1f %6.1f %6.1f\n", all.size(), quantile(all, 0.5), quantile(all, 0.99),
                quantile(all, 1), quantile(allRan, 0.99), quantile(allRan, 1));
    std::fflush(stdout);
}

int run(const Settings& s) {
    char tmpl[] = "/tmp/mirola-main-lateness-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl;
    ToolRun xvfb(dir, "xvfb", {MIROLA_XVFB, "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"});
    if (!test::waitFor([&] { return !xvfb.out().empty() && xvfb.out().back() == '\n'; }, 30)) {
        std::fprintf(stderr, "Xvfb did not start: %s\n", xvfb.all().c_str());
        return 1;
    }
    const std::string display = ":" + xvfb.out().substr(0, xvfb.out().find('\n'));
    std::printf("display %s, %d phones sending %s at %g/s with a tone, %g s a stage, %d rounds, busy: %d endless loops\n",
                display.c_str(), s.phones, s.size.c_str(), s.fps, s.seconds, s.rounds, s.busy);
    // Every round's blocks pooled, by build and machine.
    std::map<std::string, Run> pooled;
    for (int round = 0; round < s.rounds; ++round) {
        for (const bool busy : {false, true}) {
            for (const Build& b : s.builds) {
                Run r = runOnce(s, b, display, busy);
                // A busy machine now and then keeps an app from starting: once more.
                if (!r.ok) r = runOnce(s, b, display, busy);
                if (!r.ok) continue;
                const std::string key = b.name + (busy ? ", busy" : ", as it is");
                print("round " + std::to_string(round + 1) + " " + key, r);
                Run& p = pooled[key];
                for (const auto& [name, v] : r.late) p.late[name].insert(p.late[name].end(), v.begin(), v.end());
                for (const auto& [name, v] : r.ran) p.ran[name].insert(p.ran[name].end(), v.begin(), v.end());
                for (const auto& [name, v] : r.desk) p.desk[name].insert(p.desk[name].end(), v.begin(), v.end());
                for (const auto& [name, n] : r.unreachable) p.unreachable[name] += n;
                // The share and wait of the last round; each round's is printed above.
                p.mainShare = r.mainShare;
                p.mainWaited = r.mainWaited;
            }
        }
    }
    std::printf("\nevery round's blocks together (main %% and waited: the last round's)\n");
    for (const auto& [key, r] : pooled) print(key, r);
    xvfb.stop();
    xvfb.wait(10);
    fs::remove_all(dir);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bench::Usage usage(
        "bench_main_lateness",
        "[--seconds S] [--rounds N] [--phones N] [--busy N] [--size WxH] [--fps F] [--keep DIR]\n"
        "                           [--app NAME=PATH]...",
        "How late the app's main thread takes work up on a virtual display while phones come and go,\n"
        "a take starts and stops and the Vantry window and the panel are open, on the machine as it\n"
        "is and beside --busy endless loops. Builds take turns for N rounds of S seconds a stage;\n"
        "each --app adds a build (this one without); --keep DIR keeps each run's probe lines, stages\n"
        "and app log.\n");
    if (bench::asksHelp(argc, argv)) return usage.help();
    Settings s;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const std::string v = argv[i + 1];
        if (a == "--seconds") s.seconds = std::atof(v.c_str());
        else if (a == "--rounds") s.rounds = std::atoi(v.c_str());
        else if (a == "--phones") s.phones = std::atoi(v.c_str());
        else if (a == "--busy") s.busy = std::atoi(v.c_str());
        else if (a == "--fps") s.fps = std::atof(v.c_str());
        else if (a == "--size") s.size = v;
        else if (a == "--keep") s.keep = v;
        else if (a != "--app" || !bench::takeApp(v, s.builds)) return usage.refuse("unknown option " + a);
    }
    if ((argc - 1) % 2 != 0 || s.seconds <= 0 || s.rounds < 1 || s.phones < 2 || s.busy < 0) return usage.refuse();
    if (s.builds.empty()) s.builds.push_back({"this", MIROLA_APP_PATH});
    return run(s);
}
