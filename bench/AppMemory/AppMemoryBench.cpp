// The app's resident size over a long day, measured as a user would: the real
// app and its camera extension in a temp home on free ports, command-line
// phones paired beforehand posting camera-like 1080p JPEGs (about 250 KB) with
// a tone, and a camera client reading "Mirola Camera". Prints the resident
// size at every sample, then its value at the start (the end of the warm-up),
// at the end, the largest, and the slope after the warm-up (least squares, in
// MB per 10 minutes, over the whole run and over its second half).
//
//   bench_app_memory [--minutes M] [--phones N] [--fps F] [--churn S]
//                    [--warmup S] [--sample S]
//                    [--app PATH] [--camera PATH] [--phone PATH] [--client PATH]
//
// --churn S: each phone sends for S seconds, disappears for a moment and comes
// back (phones that come and go); without it they send for the whole run.
// The paths run other builds of the programs, e.g. an older one beside this.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/Support/Usage.h"
#include "bench/AppMemory/PhonePictures.h"
#include "tests/EndToEnd/Phone/AppRig.h"

namespace fs = std::filesystem;
using namespace mirola;
using phonetest::ToolRun;

namespace {

struct Settings {
    double minutes = 10;
    int phones = 4;
    double fps = 30;
    double churn = 0;
    double warmup = 60;
    double sample = 10;
    std::string app = MIROLA_APP_PATH;
    std::string camera = MIROLA_CAMERA_PATH;
    std::string phone = MIROLA_PHONE_PATH;
    std::string client = MIROLA_CAMERA_CLIENT_PATH;
};

size_t countOf(const fs::path& dir) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    return n;
}

// Least squares slope of (seconds, MB) in MB per 10 minutes.
double slopeOf(const std::vector<std::pair<double, double>>& points) {
    if (points.size() < 2) return 0;
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const auto& [x, y] : points) sx += x, sy += y, sxx += x * x, sxy += x * y;
    const double n = double(points.size());
    const double d = n * sxx - sx * sx;
    return d == 0 ? 0 : (n * sxy - sx * sy) / d * 600;
}

int run(const Settings& s) {
    phonetest::AppRig rig;
    const fs::path pictures = rig.home / "pictures";
    benchpictures::write(pictures);

    std::vector<std::string> states;
    for (int i = 0; i < s.phones; ++i) states.push_back((rig.home / ("phone" + std::to_string(i) + ".json")).string());
    phonetest::pairBeforehand(rig.home, states);

    rig.frame = test::freePort(SOCK_STREAM);
    rig.mic = test::freePort(SOCK_DGRAM);
    rig.command = test::freePort(SOCK_STREAM);
    const std::string home = rig.home.string();
    auto camera = std::make_unique<ToolRun>(
        rig.home, "camera", std::vector<std::string>{s.camera},
        std::vector<std::string>{"MIROLA_HOME=" + home, "MIROLA_LOG_SYSLOG=0", "MIROLA_CAMERA_APP_EXECUTABLE=" + s.app});
    auto app = std::make_unique<ToolRun>(
        rig.home, "app", std::vector<std::string>{s.app},
        std::vector<std::string>{"MIROLA_HOME=" + home, "HOME=" + home, "MIROLA_LOG_SYSLOG=0",
                                 "MIROLA_FRAME_PORT=" + std::to_string(rig.frame),
                                 "MIROLA_MIC_PORT=" + std::to_string(rig.mic),
                                 "MIROLA_COMMAND_PORT=" + std::to_string(rig.command)});
    if (!test::waitFor([&] { return app->err().find("Mirola command server on :") != std::string::npos; }, 60)) {
        std::fprintf(stderr, "the app did not start:\n%s\n", app->err().c_str());
        return 1;
    }

    const double total = s.minutes * 60;
    const auto phoneRun = [&](int i, double seconds) {
        return std::make_unique<ToolRun>(
            rig.home, "phone" + std::to_string(i),
            std::vector<std::string>{s.phone, "--state", states[size_t(i)], "--host", "127.0.0.1", "--command-port",
                                     std::to_string(rig.command), "--frame-port", std::to_string(rig.frame),
                                     "--audio-port", std::to_string(rig.mic), "--pictures", pictures.string(),
                                     "--fps", std::to_string(s.fps), "--sound", "tone", "--seconds",
                                     std::to_string(seconds)});
    };
    std::vector<std::unique_ptr<ToolRun>> phones(size_t(s.phones));
    std::vector<double> restartAt(size_t(s.phones), 0);
    // The camera client reads for the whole run (it fails and is restarted
    // should the camera stop for a moment).
    const auto clientRun = [&] {
        return std::make_unique<ToolRun>(
            rig.home, "client",
            std::vector<std::string>{s.client, "save", "--camera", "Mirola Camera", "--frames", "100000000",
                                     "--format", "none", "--timeout", "30"},
            std::vector<std::string>{"MIROLA_HOME=" + home});
    };
    auto client = clientRun();

    const auto start = std::chrono::steady_clock::now();
    const auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    std::vector<std::pair<double, double>> after;
    double first = -1, last = 0, largest = 0, nextSample = 0;
    int restarts = 0;
    while (true) {
        const double t = since();
        if (t >= total) break;
        for (int i = 0; i < s.phones; ++i) {
            auto& p = phones[size_t(i)];
            if (p && p->wait(0)) p.reset(), restartAt[size_t(i)] = t + 0.5 + 0.25 * i;
            if (!p && t >= restartAt[size_t(i)]) {
                const double left = total - t;
                p = phoneRun(i, s.churn > 0 ? std::min(s.churn, left) : left);
                if (t > 1) ++restarts;
            }
        }
        if (client->wait(0)) client = clientRun();
        if (t >= nextSample) {
            const double mb = benchpictures::kbOf(app->pid(), "VmRSS:") / 1024;
            const fs::path proc = "/proc/" + std::to_string(app->pid());
            std::printf("%7.0f s  rss %7.1f MB  threads %3zu  fds %3zu  camera rss %6.1f MB\n", t, mb,
                        countOf(proc / "task"), countOf(proc / "fd"), benchpictures::kbOf(camera->pid(), "VmRSS:") / 1024);
            std::fflush(stdout);
            if (t >= s.warmup) {
                if (first < 0) first = mb;
                after.emplace_back(t, mb);
            }
            last = mb;
            largest = std::max(largest, mb);
            nextSample += s.sample;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (auto& p : phones) p.reset();
    client.reset();
    const std::vector<std::pair<double, double>> secondHalf(after.begin() + long(after.size() / 2), after.end());
    std::printf("phones %d at %.0f/s%s, %.1f min: start %.1f MB, end %.1f MB, largest %.1f MB, "
                "slope %+.2f MB per 10 min (second half %+.2f)%s\n",
                s.phones, s.fps, s.churn > 0 ? (", coming and going every " + std::to_string(int(s.churn)) + " s").c_str() : "",
                s.minutes, first, last, largest, slopeOf(after), slopeOf(secondHalf),
                restarts > 0 ? (", " + std::to_string(restarts) + " phone restarts").c_str() : "");
    app->stop();
    app->wait(40);
    camera->stop();
    camera->wait(10);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bench::Usage usage("bench_app_memory",
                             "[--minutes M] [--phones N] [--fps F] [--churn S] [--warmup S] [--sample S]\n"
                             "                        [--app PATH] [--camera PATH] [--phone PATH] [--client PATH]",
                             "The app's resident size over M minutes, N command-line phones sending F camera-like\n"
                             "pictures a second and a camera client reading \"Mirola Camera\": every S seconds'\n"
                             "sample, then the start, the end, the largest and the slope after the warm-up. With\n"
                             "--churn S each phone leaves after S seconds and comes back; the paths run other builds.\n");
    if (bench::asksHelp(argc, argv)) return usage.help();
    Settings s;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const char* v = argv[i + 1];
        if (a == "--minutes") s.minutes = std::atof(v);
        else if (a == "--phones") s.phones = std::atoi(v);
        else if (a == "--fps") s.fps = std::atof(v);
        else if (a == "--churn") s.churn = std::atof(v);
        else if (a == "--warmup") s.warmup = std::atof(v);
        else if (a == "--sample") s.sample = std::atof(v);
        else if (a == "--app") s.app = v;
        else if (a == "--camera") s.camera = v;
        else if (a == "--phone") s.phone = v;
        else if (a == "--client") s.client = v;
        else return usage.refuse("unknown option " + a);
    }
    if ((argc - 1) % 2 != 0 || s.minutes <= 0 || s.phones < 1 || s.sample <= 0) return usage.refuse();
    return run(s);
}
