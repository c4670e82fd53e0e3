// The microphone hub in real time: phones (child processes) send a 10 ms
// datagram each every 10 ms over UDP on 127.0.0.1; the hub judges, buffers
// and mixes them on its ring clock into a sound ring in a temp folder. Prints
// the ring clock's tick lateness (each tick's distance from the one before,
// less 10 ms, as the hub itself measures it) at p50, p99 and worst, the
// hub's own lateness figures, and the CPU time this process used per second
// of wall time (the phones run in their own processes and are not counted).
//
//   bench_mic_hub [--seconds N] [--phones N]
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CameraCore/Link/AudioPacket.h"
#include "CameraCore/Mic/Hub/AudioBridge.h"
#include "CameraCore/Mic/Ring/ShmAudio.h"
#include "Platform/Log/Log.h"
#include "Platform/Net/UdpSocket.h"

using namespace mirola;

namespace {

PairingToken tokenFor(int phone) {
    PairingToken::Bytes b{};
    b.fill(static_cast<uint8_t>(0x40 + phone));
    return *PairingToken::fromBytes(b);
}

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One phone: a sine block every 10 ms on an absolute schedule, until killed.
[[noreturn]] void phoneLoop(int phone, uint16_t port) {
    auto socket = net::UdpSocket::open({0, true, 0, 0}).socket;
    if (!socket) _exit(1);
    const PairingToken token = tokenFor(phone);
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    std::vector<uint8_t> body(8 + 960);
    for (uint32_t seq = 0;; ++seq) {
        for (int i = 0; i < 4; ++i) body[static_cast<size_t>(i)] = static_cast<uint8_t>(1u >> (24 - 8 * i));
        for (int i = 0; i < 4; ++i) body[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(seq >> (24 - 8 * i));
        for (int k = 0; k < 480; ++k) {
            const double t = (seq * 480.0 + k) / 48000.0;
            auto s = static_cast<uint16_t>(static_cast<int16_t>(6000 * std::sin(2 * M_PI * (220.0 + 110 * phone) * t)));
            body[8 + 2 * static_cast<size_t>(k)] = static_cast<uint8_t>(s);
            body[9 + 2 * static_cast<size_t>(k)] = static_cast<uint8_t>(s >> 8);
        }
        auto datagram = AudioPacket::seal(body, token);
        socket->sendTo(datagram, "127.0.0.1", port);
        next.tv_nsec += 10'000'000;
        if (next.tv_nsec >= 1'000'000'000) {
            next.tv_nsec -= 1'000'000'000;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
}

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(std::min<double>(static_cast<double>(v.size() - 1), q * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 60;
    int phones = 4;
    for (int i = 1; i < argc; ++i) {
        const bool valued = i + 1 < argc;
        if (valued && std::strcmp(argv[i], "--seconds") == 0) {
            seconds = std::max(1.0, std::atof(argv[++i]));
        } else if (valued && std::strcmp(argv[i], "--phones") == 0) {
            phones = std::clamp(std::atoi(argv[++i]), 1, 32);
        } else {
            const bool asked = std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0;
            std::fprintf(asked ? stdout : stderr,
                         "usage: bench_mic_hub [--seconds N] [--phones N]\n"
                         "Runs the microphone hub in real time (60 s, 4 phones by default) and prints its\n"
                         "ring clock's lateness and its CPU use.\n");
            return asked ? 0 : 2;
        }
    }
    log::setSyslogEnabled(false);
    log::setStderrEnabled(false);

    // The port is found before any thread starts, so the phones can be forked.
    uint16_t port = 0;
    {
        auto probe = net::UdpSocket::open({0, true, 0, 0});
        if (!probe.socket) return 1;
        port = probe.socket->port();
    }
    std::vector<pid_t> children;
    for (int p = 0; p < phones; ++p) {
        pid_t pid = fork();
        if (pid == 0) {
            usleep(300'000);  // the hub is listening by then
            phoneLoop(p, port);
        }
        children.push_back(pid);
    }

    char tmpl[] = "/tmp/mirola-hub-bench-XXXXXX";
    std::filesystem::path dir = mkdtemp(tmpl);
    ShmAudio ring(dir / "ring.shm");
    AudioBridge::Setup setup;
    setup.ring = &ring;
    setup.loopbackOnly = true;
    setup.camera = clocks::monotonic();
    setup.gate.phoneID = [phones](const PairingToken& t) -> std::optional<std::string> {
        for (int p = 0; p < phones; ++p) {
            if (t == tokenFor(p)) return "phone-" + std::to_string(p);
        }
        return std::nullopt;
    };
    auto hub = AudioBridge::create(std::move(setup));

    std::mutex lock;
    std::vector<double> ticks;
    ticks.reserve(static_cast<size_t>(seconds * 110));
    hub->tapSlot()->setTap([&](const std::vector<float>&, const LaneBlocks&, double time, double) {
        std::lock_guard l(lock);
        ticks.push_back(time);
    });
    hub->start(port);

    // Warm-up: the phones start, the playout settles.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    {
        std::lock_guard l(lock);
        ticks.clear();
    }
    const double cpu0 = cpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu = cpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    auto stats = hub->ringStats();
    auto counters = hub->counters();
    std::vector<double> late;
    {
        std::lock_guard l(lock);
        for (size_t i = 1; i < ticks.size(); ++i) late.push_back((ticks[i] - ticks[i - 1] - 0.010) * 1000);
    }
    for (pid_t pid : children) kill(pid, SIGKILL);
    for (pid_t pid : children) waitpid(pid, nullptr, 0);
    hub->shutdown();

    std::printf("phones %d, %.0f s, %zu ticks with sound, %lld datagrams heard, %lld refused\n", phones, wall,
                late.size() + 1, static_cast<long long>(counters.packets), static_cast<long long>(counters.refused));
    std::printf("tick lateness ms: p50 %.3f  p99 %.3f  max %.3f  (hub: tick %.2f, queue %.2f over the last 10-20 s)\n",
                quantile(late, 0.50), quantile(late, 0.99), late.empty() ? 0.0 : *std::max_element(late.begin(), late.end()),
                stats.tickLateMaxMs, stats.queueLateMaxMs);
    std::printf("playout: delay %d samples, pauses %lld, cuts %lld, gap fills %lld, drops %lld\n", stats.delay,
                static_cast<long long>(stats.stats.pauses), static_cast<long long>(stats.stats.cuts),
                static_cast<long long>(stats.stats.gapFills), static_cast<long long>(stats.stats.drops));
    std::printf("hub CPU: %.2f %% of one core\n", 100.0 * cpu / wall);
    std::filesystem::remove_all(dir);
    return 0;
}
