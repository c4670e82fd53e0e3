// The whole camera road on this machine: phones post 1920 x 1080 JPEGs over
// TCP at 30 pictures a second, the pipeline decodes, composes and feeds the
// virtual cameras on the camera bus, and a camera client takes the frames of
// one of them. Pictures are flat colour or camera-like (texture and noise,
// about 300 KB); one and four phones; each camera watched alone, and both.
// Prints, per run, the time from a POST's last byte to the frame's arrival
// at the client (p50, p99) and the CPU used by everything but the phones.
// With "asked", phones send pictures at the edge the answers ask for (a tile
// of four shows 960 wide), as the phone app does; by default always 1920.
// Four phones are laid out in a grid, each on a quarter of the program; with
// "side", side by side, which shows two of them, each on half. "four" runs
// only the four phones and "landscape" only the landscape camera watched, for
// runs repeated against another build.
//   bench_pipeline [seconds per run, default 10] [flat|camera|both] [full|asked] [grid|side] [four] [landscape]
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Log/Log.h"
#include "bench/Support/Usage.h"
#include "tests/CameraCore/Camera/PipelinePictures.h"

using namespace mirola;
using namespace mirola::pipelinetest;

namespace {

double threadCPU() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double processCPU() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// 16 grey levels: a picture's level says which post it was, modulo 16.
constexpr int levels = 16;
uint8_t levelValue(int level) { return uint8_t(8 + level * 15); }
int levelOf(uint8_t value) { return std::clamp((int(value) - 8 + 7) / 15, 0, levels - 1); }

// A phone's side of a kept-alive frame connection.
class Phone {
public:
    Phone(uint16_t port, std::string token) : port_(port), token_(std::move(token)) {}
    ~Phone() {
        if (fd_ >= 0) ::close(fd_);
    }
    // True when answered 200; `sentAt` is the camera clock after the last
    // byte went; `maxEdge` the picture edge the answer asks for, if any.
    bool post(const std::vector<uint8_t>& jpeg, double& sentAt, int& maxEdge) {
        if (fd_ < 0 && !connect()) return false;
        std::string head = "POST /frame HTTP/1.1\r\nContent-Type: image/jpeg\r\nConnection: keep-alive\r\nX-Mirola-Token: " +
                           token_ + "\r\nX-Mount: lr\r\nContent-Length: " + std::to_string(jpeg.size()) + "\r\n\r\n";
        std::string out = head;
        out.append(jpeg.begin(), jpeg.end());
        size_t sent = 0;
        while (sent < out.size()) {
            const ssize_t n = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return reset();
            sent += size_t(n);
        }
        sentAt = CameraClock::now();
        std::string in;
        char buf[1024];
        while (in.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return reset();
            in.append(buf, size_t(n));
        }
        const bool ok = in.compare(9, 3, "200") == 0;
        if (const auto at = in.find("X-Mirola-Max-Edge: "); at != std::string::npos) maxEdge = std::atoi(in.c_str() + at + 19);
        if (in.find("onnection: close") != std::string::npos) reset();
        return ok;
    }

private:
    bool connect() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port_);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return reset();
        return true;
    }
    bool reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return false;
    }
    uint16_t port_;
    std::string token_;
    int fd_ = -1;
};

struct Figures {
    size_t posted = 0;
    size_t matched = 0;
    double p50 = 0;
    double p99 = 0;
    double cpuPercent = 0;
    std::optional<double> landscapeMs;  // decode and compose, mean
    std::optional<double> portraitMs;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

enum class Watched { landscape, portrait, both };
const char* watchedText(Watched w) {
    switch (w) {
        case Watched::landscape: return "landscape camera watched";
        case Watched::portrait: return "portrait camera watched";
        case Watched::both: return "both cameras watched";
    }
    return "";
}

// Pictures by level, made once per kind and longer edge (16:9).
const std::vector<std::vector<uint8_t>>& picturesOf(bool cameraLike, int edge = 1920) {
    static std::mutex lock;
    static std::map<std::pair<bool, int>, std::vector<std::vector<uint8_t>>> made;
    std::lock_guard g(lock);
    auto& list = made[{cameraLike, edge}];
    if (list.empty()) {
        const int height = edge * 9 / 16;
        for (int l = 0; l < levels; ++l) {
            const uint8_t v = levelValue(l);
            list.push_back(cameraLike ? cameraJpeg(edge, height, RGB8{v, v, v}, uint32_t(l + 1))
                                      : blocksJpeg(edge, height, RGB8{v, v, v}, RGB8{v, v, v}));
        }
    }
    return list;
}

Figures run(int phones, double seconds, bool cameraLike, Watched watched, bool followAsked, LayoutKind layout) {
    const bool landscapeWatched = watched != Watched::portrait;
    const bool portraitWatched = watched != Watched::landscape;
    // Phones: phone-a, phone-b, then more tokens admitted the same way.
    auto cams = testkit::TestCameraProvider::make(
        [] {
            auto d = testkit::TestCameraProvider::contractDevices();
            for (auto& x : d) x.state = "v=1;b=1;w=1;s=1;h=1";
            return d;
        }(),
        SerialQueue::create("bench.cams"), std::string(CameraContract::hostSigningID), true);
    mediaio::BusServerOptions options;
    const std::string me = selfExe();
    options.signer = [me](const mediaio::ClientIdentity& id) -> std::optional<std::string> {
        if (id.executable == me) return std::string(CameraContract::hostSigningID);
        return std::nullopt;
    };
    auto bus = mediaio::CameraBus::inProcess(cams->provider(), options);
    auto pipeline = CameraPipeline::make(CameraPipeline::Environment{CameraHAL(bus.client), nullptr, nullptr, nullptr, nullptr});
    CameraPipelineConfig config;
    config.port = 0;
    config.gate.exemptsLoopback = false;
    config.gate.phoneID = [](const PairingToken& token) -> std::optional<std::string> {
        return "phone-" + token.hex().substr(0, 1);
    };
    pipeline->start(config);
    std::vector<std::string> ids;
    for (int i = 0; i < phones; ++i) ids.push_back("phone-" + std::string(1, char('a' + i)));
    VantryScene scene;
    scene.layout = phones > 1 ? layout : LayoutKind::full;
    if (phones > 1) scene.cameras = ids;
    pipeline->setScene(scene);
    // Where phone-a's picture lands on the landscape canvas, and on the
    // portrait canvas, which shows the landscape picture fitted to its width.
    int64_t probeX = 960, probeY = 540;
    if (phones > 1) {
        for (const auto& tile : VantryGeometry::tiles(scene, {1920, 1080})) {
            if (tile.device == ids[0]) {
                probeX = int64_t(tile.rect.x + tile.rect.width / 2);
                probeY = int64_t(tile.rect.y + tile.rect.height / 2);
            }
        }
    }
    const int64_t clientWidth = landscapeWatched ? 1920 : 1080;
    if (!landscapeWatched) {
        const auto fit = CompositorGeometry::fitRect({1920, 1080}, CompositorGeometry::portraitCanvas);
        probeX = fit.x + probeX * fit.w / 1920;
        probeY = fit.y + probeY * fit.h / 1080;
    }
    testkit::waitFor([&] { return pipeline->framePort().has_value(); });
    const uint16_t port = *pipeline->framePort();

    // The camera client, timing each frame that shows a new level of phone-a.
    std::mutex lock;
    std::map<int, double> sentAtByLevel;  // phone-a's level -> when posted
    std::vector<double> latencies;
    int lastLevel = -1;
    double clientCPU = 0;
    CameraHAL hal(bus.client);
    auto device = CameraHAL::camera(landscapeWatched ? CameraContract::deviceUID : CameraContract::portraitDeviceUID,
                                    hal.all());
    const auto source = hal.streams(device->id).front();
    auto queue = bus.client->copyBufferQueue(source).value;
    std::weak_ptr<mediaio::BufferQueue> weakQueue = queue;
    queue->setAlteredHandler([&, weakQueue] {
        const double t0 = threadCPU();
        auto q = weakQueue.lock();
        while (auto s = q ? q->dequeue() : std::nullopt) {
            const double now = CameraClock::now();
            const auto& b = *s->image;
            if (b.width() != clientWidth) continue;
            const int level = levelOf(pixelAt(b.data(), b.bytesPerRow(), probeX, probeY).g);
            std::lock_guard g(lock);
            if (level == lastLevel) continue;
            lastLevel = level;
            auto it = sentAtByLevel.find(level);
            if (it != sentAtByLevel.end()) {
                latencies.push_back(now - it->second);
                sentAtByLevel.erase(it);
            }
        }
        std::lock_guard g(lock);
        clientCPU += threadCPU() - t0;
    });
    bus.client->startStream(device->id, source);

    if (followAsked) {
        for (int edge : {640, 960, 1280}) picturesOf(cameraLike, edge);  // made before the clock runs
    }
    // The extension's beat: a camera nobody watches has its sink stopped
    // after 5 s.
    std::atomic<bool> beating{true};
    std::thread beat([&] {
        for (uint64_t h = 2; beating.load(); ++h) {
            cams->setState(0, "v=1;b=1;w=" + std::string(landscapeWatched ? "1" : "0") + ";s=1;h=" + std::to_string(h));
            cams->setState(1, "v=1;b=1;w=" + std::string(portraitWatched ? "1" : "0") + ";s=1;h=" + std::to_string(h));
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });
    // Every sink starts on the first reading and the unwatched one stops 5 s
    // later; timing before that would count its pictures too.
    for (CameraPipeline::DeviceFeed* unwatched : {portraitWatched ? nullptr : &pipeline->portrait(),
                                  landscapeWatched ? nullptr : &pipeline->landscape()}) {
        if (!unwatched) continue;
        testkit::waitFor([&] { return unwatched->counters().sinkRunning; }, 10);
        testkit::waitFor([&] { return !unwatched->counters().sinkRunning; }, 15);
    }
    // Let the sink start and bind before timing.
    testkit::waitFor([&] {
        return (landscapeWatched ? pipeline->landscape() : pipeline->portrait()).sink->status().bound;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    std::atomic<size_t> posted{0};
    std::atomic<bool> stop{false};
    std::mutex phoneCPULock;
    double phoneCPU = 0;
    const double cpu0 = processCPU();
    const double wall0 = CameraClock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < phones; ++i) {
        threads.emplace_back([&, i] {
            const double c0 = threadCPU();
            Phone phone(port, std::string(64, char('a' + i)));
            const auto start = std::chrono::steady_clock::now();
            int asked = 1920;
            for (int n = 0; !stop.load(); ++n) {
                std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(n) * 33333));
                const int level = n % levels;
                double sentAt = 0;
                if (i == 0) {
                    // Matched by level: forget a level still pending from 16 posts ago.
                    std::lock_guard g(lock);
                    sentAtByLevel.erase(level);
                }
                const auto& pictures = picturesOf(cameraLike, followAsked ? std::clamp(asked, 640, 1920) : 1920);
                if (!phone.post(pictures[size_t(level)], sentAt, asked)) continue;
                if (i == 0) {
                    std::lock_guard g(lock);
                    sentAtByLevel[level] = sentAt;
                    posted.fetch_add(1);
                }
            }
            std::lock_guard g(phoneCPULock);
            phoneCPU += threadCPU() - c0;
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : threads) t.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double wall = CameraClock::now() - wall0;
    const double cpu = processCPU() - cpu0;
    beating = false;
    beat.join();
    // The client's handler uses this frame's locals: end it before they go.
    bus.client->stopStream(device->id, source);
    queue->setAlteredHandler(nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    Figures f;
    std::lock_guard g(lock);
    f.posted = posted.load();
    f.matched = latencies.size();
    f.p50 = percentile(latencies, 0.5) * 1000;
    f.p99 = percentile(latencies, 0.99) * 1000;
    // The phones' own work (encoding is done beforehand; sending and waiting
    // for answers) and the client's reading are not the road.
    f.cpuPercent = (cpu - phoneCPU - clientCPU) / wall * 100 / phones;
    const auto stats = pipeline->statsSnapshot();
    f.landscapeMs = stats.decodeMsAvg;
    f.portraitMs = stats.portraitDecodeMsAvg;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const bench::Usage usage(
        "bench_pipeline", "[SECONDS [flat|camera|both] [full|asked] [grid|side] [four] [landscape]]",
        "The camera road from phones' 1080p POSTs at 30 a second to a camera client's frames, for\n"
        "SECONDS (10) a run: flat or camera-like pictures (both by default), one and four phones,\n"
        "each camera watched alone and both; the delay from a POST to its frame (p50, p99) and the\n"
        "CPU. \"asked\": the phones send at the edge the answers ask for (full 1920 by default);\n"
        "\"side\": four phones side by side (a grid by default); \"four\": only four phones;\n"
        "\"landscape\": only the landscape camera watched.\n");
    if (bench::asksHelp(argc, argv)) return usage.help();
    const auto given = bench::numberAt(argc, argv, 1, 10.0);
    if (!given) return usage.refuse();
    mirola::log::setStderrEnabled(false);
    const double seconds = *given;
    std::string kinds = "both";
    bool followAsked = false;
    LayoutKind layout = LayoutKind::grid;
    std::vector<int> phoneCounts{1, 4};
    std::vector<Watched> watchedModes{Watched::landscape, Watched::portrait, Watched::both};
    for (int i = 2; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "flat" || word == "camera" || word == "both") kinds = word;
        else if (word == "full") followAsked = false;
        else if (word == "asked") followAsked = true;
        else if (word == "grid") layout = LayoutKind::grid;
        else if (word == "side") layout = LayoutKind::sideBySide;
        else if (word == "four") phoneCounts = {4};
        else if (word == "landscape") watchedModes = {Watched::landscape};
        else return usage.refuse("unknown word " + word);
    }
    std::vector<bool> cameraLike;
    if (kinds != "camera") cameraLike.push_back(false);
    if (kinds != "flat") cameraLike.push_back(true);
    for (bool camera : cameraLike) {
        const auto& pictures = picturesOf(camera);
        size_t bytes = 0;
        for (const auto& p : pictures) bytes += p.size();
        const double t0 = CameraClock::now();
        for (const auto& p : pictures) Compositor::decode(p);
        const double ms = (CameraClock::now() - t0) * 1000 / double(pictures.size());
        std::printf("%s 1920x1080 pictures: %zu KB on average, %.1f ms to decode whole\n", camera ? "camera-like" : "flat",
                    bytes / pictures.size() / 1000, ms);
    }
    for (bool camera : cameraLike) {
        for (int phones : phoneCounts) {
            for (Watched watched : watchedModes) {
                const Figures f = run(phones, seconds, camera, watched, followAsked, layout);
                std::printf("%d phone(s) @30%s, %s%s, %s: posted %zu (phone-a), matched %zu, POST->camera client p50 %.1f ms, "
                            "p99 %.1f ms, CPU %.1f%% of one core per phone; mean work per picture: landscape %.1f ms, "
                            "portrait %.1f ms\n",
                            phones, phones == 1 ? "" : layout == LayoutKind::grid ? " in a grid" : " side by side",
                            camera ? "camera-like" : "flat", followAsked ? " at the asked edge" : "", watchedText(watched), f.posted, f.matched, f.p50,
                            f.p99, f.cpuPercent, f.landscapeMs.value_or(0), f.portraitMs.value_or(0));
                std::fflush(stdout);
            }
        }
    }
    return 0;
}
