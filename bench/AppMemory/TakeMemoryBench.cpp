// The app's resident size before, during and after takes, measured as a user
// would: the real app and its camera extension (nobody reading its cameras)
// in a temp home on free ports, command-line phones
// paired beforehand posting camera-like 1080p JPEGs with a tone, and takes
// of the program and every camera started and stopped through the phones'
// remote control. Prints the resident size before the first take, its
// largest during each take, at each take's delivery and `--after` seconds
// later, and at the end.
//
//   bench_take_memory [--takes N] [--take-seconds S] [--after S] [--phones N]
//                     [--fps F] [--warmup S] [--app PATH] [--camera PATH]
//                     [--phone PATH] [--log FILE]
//
// The paths run other builds of the programs, e.g. an older one beside this;
// --log keeps what the app logged.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/AppMemory/PhonePictures.h"
#include "bench/Support/Usage.h"
#include "tests/EndToEnd/Phone/AppRig.h"
#include "tools/Phone/PhoneHTTP.h"

namespace fs = std::filesystem;
using namespace mirola;
using phonetest::ToolRun;

namespace {

struct Settings {
    int takes = 5;
    double takeSeconds = 20;
    double after = 60;
    int phones = 2;
    double fps = 30;
    double warmup = 20;
    std::string app = MIROLA_APP_PATH;
    std::string camera = MIROLA_CAMERA_PATH;
    std::string phone = MIROLA_PHONE_PATH;
    std::string log;  // where the app's log goes at the end
};

// The processor time a process used so far, in seconds.
double cpuOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14) ticks += std::atof(field.c_str());
    return ticks / double(::sysconf(_SC_CLK_TCK));
}

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

int run(const Settings& s) {
    phonetest::AppRig rig;
    const fs::path pictures = rig.home / "pictures";
    benchpictures::write(pictures);
    const fs::path takes = rig.home / "Videos";

    std::vector<std::string> states;
    for (int i = 0; i < s.phones; ++i) states.push_back((rig.home / ("phone" + std::to_string(i) + ".json")).string());
    phonetest::pairBeforehand(rig.home, states);
    const std::string token = phonetest::tokenOf(states.back());

    rig.frame = test::freePort(SOCK_STREAM);
    rig.mic = test::freePort(SOCK_DGRAM);
    rig.command = test::freePort(SOCK_STREAM);
    const std::string home = rig.home.string();
    // The camera extension tells the app that nobody watches the cameras:
    // without it the app feeds them all the same.
    auto camera = std::make_unique<ToolRun>(
        rig.home, "camera", std::vector<std::string>{s.camera},
        std::vector<std::string>{"MIROLA_HOME=" + home, "MIROLA_LOG_SYSLOG=0", "MIROLA_CAMERA_APP_EXECUTABLE=" + s.app});
    auto app = std::make_unique<ToolRun>(
        rig.home, "app", std::vector<std::string>{s.app},
        std::vector<std::string>{"MIROLA_HOME=" + home, "HOME=" + home, "MIROLA_LOG_SYSLOG=0",
                                 "MIROLA_TAKES_DIR=" + takes.string(), "MIROLA_FRAME_PORT=" + std::to_string(rig.frame),
                                 "MIROLA_MIC_PORT=" + std::to_string(rig.mic),
                                 "MIROLA_COMMAND_PORT=" + std::to_string(rig.command)});
    if (!test::waitFor([&] { return app->err().find("Mirola command server on :") != std::string::npos; }, 60)) {
        std::fprintf(stderr, "the app did not start:\n%s\n", app->err().c_str());
        return 1;
    }
    std::vector<std::unique_ptr<ToolRun>> phones;
    for (int i = 0; i < s.phones; ++i)
        phones.push_back(std::make_unique<ToolRun>(
            rig.home, "phone" + std::to_string(i),
            std::vector<std::string>{s.phone, "--state", states[size_t(i)], "--host", "127.0.0.1", "--command-port",
                                     std::to_string(rig.command), "--frame-port", std::to_string(rig.frame),
                                     "--audio-port", std::to_string(rig.mic), "--pictures", pictures.string(), "--fps",
                                     std::to_string(s.fps), "--sound", "tone", "--seconds", "100000"}));

    // The remote control, asked again while the app's main thread answers
    // too late (a busy machine).
    const auto ask = [&](const std::string& path) {
        const bool act = path.rfind("/remote/do", 0) == 0;
        for (int attempt = 0;; ++attempt) {
            auto answer = phonetool::exchange("127.0.0.1", rig.command, act ? "POST" : "GET", path,
                                              {{"X-Mirola-Token", token}});
            auto j = nlohmann::json::parse(answer.body, nullptr, false);
            if (j.is_discarded()) j = nlohmann::json::object();
            if (!act || j.value("ok", false) || attempt == 10) return j;
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    };
    if (!test::waitFor([&] { return ask("/remote/state").value("canRecord", false); }, 60)) {
        std::fprintf(stderr, "the program never came on:\n%s\n", app->err().c_str());
        return 1;
    }
    const auto rss = [&] { return benchpictures::kbOf(app->pid(), "VmRSS:") / 1024; };
    std::this_thread::sleep_for(std::chrono::duration<double>(s.warmup));
    const double before = rss();
    std::printf("before the first take: rss %.1f MB\n", before);
    std::fflush(stdout);

    const auto deliveries = [&] {
        const std::string log = app->err(), saved = "file(s) saved in";
        size_t n = 0;
        for (size_t at = log.find(saved); at != std::string::npos; at = log.find(saved, at + 1)) ++n;
        return n;
    };
    std::vector<double> settled;
    for (int take = 1; take <= s.takes; ++take) {
        if (!ask("/remote/do?act=record").value("recording", false)) {
            std::fprintf(stderr, "take %d did not start:\n%s\n", take, app->err().c_str());
            return 1;
        }
        const auto began = std::chrono::steady_clock::now();
        const double cpuBefore = cpuOf(app->pid());
        double largest = 0;
        while (seconds(began) < s.takeSeconds) {
            largest = std::max(largest, rss());
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        ask("/remote/do?act=stop");
        if (!test::waitFor([&] { return deliveries() == size_t(take); }, 300)) {
            std::fprintf(stderr, "take %d was never delivered:\n%s\n", take, app->err().c_str());
            return 1;
        }
        const double atSave = rss();
        const double cpu = cpuOf(app->pid()) - cpuBefore;
        const auto savedAt = std::chrono::steady_clock::now();
        double at30 = 0;
        while (seconds(savedAt) < s.after) {
            if (at30 == 0 && seconds(savedAt) >= s.after / 2) at30 = rss();
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        settled.push_back(rss());
        std::printf("take %d (%.0f s, the app's processor time to its delivery %.1f s): largest %.1f MB, at "
                    "delivery %.1f MB, %.0f s later %.1f MB, %.0f s later %.1f MB\n",
                    take, s.takeSeconds, cpu, largest, atSave, s.after / 2, at30, s.after, settled.back());
        std::fflush(stdout);
        std::error_code ec;
        fs::remove_all(takes, ec);
    }
    std::printf("takes %d of %.0f s, %d phones at %.0f/s: before %.1f MB, %.0f s after the last take %.1f MB "
                "(%+.1f MB)\n",
                s.takes, s.takeSeconds, s.phones, s.fps, before, s.after, settled.back(), settled.back() - before);
    for (auto& p : phones) p.reset();
    app->stop();
    app->wait(60);
    camera->stop();
    camera->wait(10);
    if (!s.log.empty()) std::ofstream(s.log) << app->err();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bench::Usage usage(
        "bench_take_memory",
        "[--takes N] [--take-seconds S] [--after S] [--phones N] [--fps F] [--warmup S]\n"
        "                         [--app PATH] [--camera PATH] [--phone PATH] [--log FILE]",
        "The app's resident size before the first of N takes of the program and every camera (N phones >= 2\n"
        "sending F camera-like pictures a second with a tone, nobody reading the cameras), its largest during\n"
        "each take, at each take's delivery and --after seconds later, and at the end. The paths run other\n"
        "builds; --log keeps what the app logged.\n");
    if (bench::asksHelp(argc, argv)) return usage.help();
    Settings s;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const char* v = argv[i + 1];
        if (a == "--takes") s.takes = std::atoi(v);
        else if (a == "--take-seconds") s.takeSeconds = std::atof(v);
        else if (a == "--after") s.after = std::atof(v);
        else if (a == "--phones") s.phones = std::atoi(v);
        else if (a == "--fps") s.fps = std::atof(v);
        else if (a == "--warmup") s.warmup = std::atof(v);
        else if (a == "--app") s.app = v;
        else if (a == "--camera") s.camera = v;
        else if (a == "--phone") s.phone = v;
        else if (a == "--log") s.log = v;
        else return usage.refuse("unknown option " + a);
    }
    if ((argc - 1) % 2 != 0 || s.takes < 1 || s.takeSeconds <= 0 || s.after <= 0 || s.phones < 2) return usage.refuse();
    return run(s);
}
