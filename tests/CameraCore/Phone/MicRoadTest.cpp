// The clocked sound road end to end over real UDP on 127.0.0.1: a phone's
// capture cut by the packetizer, sealed as "MRA2", sent through a socket
// with loss, reordering and a clock running ±200 ppm off the host's, taken
// in by the intake and played out by the schedule, over simulated minutes.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <random>

#include "CameraCore/Link/PairingToken.h"
#include "CameraCore/Phone/ClockedMicDatagram.h"
#include "CameraCore/Phone/MicIntake.h"
#include "CameraCore/Phone/MicPacketizer.h"
#include "CameraCore/Phone/MicSchedule.h"

using namespace mirola;

namespace {

struct Loopback {
    int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    Loopback() {
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(receiver, reinterpret_cast<sockaddr*>(&to), sizeof to);
        socklen_t len = sizeof to;
        ::getsockname(receiver, reinterpret_cast<sockaddr*>(&to), &len);
        timeval tv{5, 0};
        ::setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Loopback() {
        ::close(sender);
        ::close(receiver);
    }
    // Sends one datagram and takes it from the other end.
    std::optional<std::vector<uint8_t>> carry(const std::vector<uint8_t>& bytes) {
        if (::sendto(sender, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) return std::nullopt;
        std::vector<uint8_t> in(2048);
        const ssize_t n = ::recv(receiver, in.data(), in.size(), 0);
        if (n < 0) return std::nullopt;
        in.resize(static_cast<size_t>(n));
        return in;
    }
};

struct RoadFigures {
    int64_t buffered = 0;       // the largest live buffer seen after the first minute
    double delayAtOneMinute = 0;
    double delayAtEnd = 0;
    double latencyAtOneMinute = 0;
    double latencyAtEnd = 0;
    double soundShare = 0;      // blocks after the first seconds that carry the tone
    MicSchedule::Stats stats;
};

RoadFigures runRoad(double ppm, double minutes, uint32_t seed) {
    Loopback wire;
    const PairingToken token = PairingToken::random();
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> jitter(0.002, 0.025);
    std::bernoulli_distribution lost(0.02);

    MicPacketizer packetizer;
    MicIntake intake(true);
    MicSchedule::Settings settings;
    settings.minDelay = 0.02;
    settings.maxDelay = 0.3;
    settings.initialDelay = 0.06;
    settings.fadeSamples = 48;
    settings.needQuantile = 0.99;
    settings.needWindow = 10;
    settings.allowance = 0.005;
    settings.fallPerSecond = 0.01;
    settings.headroom = 0.01;
    MicSchedule schedule(settings);
    auto lookup = [&](std::span<const uint8_t> t) -> std::optional<std::string> {
        if (t.size() == 32 && std::equal(t.begin(), t.end(), token.bytes().begin())) return "phone";
        return std::nullopt;
    };

    const double phoneStart = 4321.5;  // the phone's clock reads its own time
    auto phoneMicros = [&](double host) { return (phoneStart + (host - 1000) * (1 + ppm * 1e-6)) * 1e6; };
    std::multimap<double, std::vector<uint8_t>> inFlight;  // delivery time, datagram
    RoadFigures f;
    int64_t toned = 0, counted = 0;
    uint32_t seq = 0;
    uint64_t captured = 0;
    const int64_t ticks = static_cast<int64_t>(minutes * 60 * 1000);
    for (int64_t ms = 0; ms < ticks; ++ms) {
        const double now = 1000 + ms / 1000.0;
        // The phone captures 10 ms of a 440 Hz tone, 5 ms before its buffer time.
        if (ms % 10 == 0) {
            std::vector<int16_t> pcm(480);
            for (auto& s : pcm) s = static_cast<int16_t>(10000 * std::sin(2 * M_PI * 440 * double(captured++) / 48000));
            for (const MicChunk& chunk : packetizer.add(pcm, phoneMicros(now), 0.005)) {
                ClockedMicDatagram d{{token.bytes().begin(), token.bytes().end()}, 7, seq++, chunk.captureMicros, chunk.samples};
                if (!lost(random)) inFlight.emplace(now + jitter(random), d.encoded());
            }
        }
        while (!inFlight.empty() && inFlight.begin()->first <= now) {
            auto bytes = wire.carry(inFlight.begin()->second);
            inFlight.erase(inFlight.begin());
            if (!bytes) continue;
            auto packet = intake.accept(*bytes, now, lookup);
            if (!packet || !packet->captureMicros) continue;
            auto hostTime = intake.hostTime(packet->device, *packet->captureMicros);
            if (!hostTime) continue;
            std::vector<float> samples(packet->samples.begin(), packet->samples.end());
            for (float& s : samples) s /= 32768.f;
            schedule.push(packet->device, packet->session, packet->seq, *hostTime, samples, now);
        }
        if (ms % 10 == 0) {
            auto blocks = schedule.pull(480, now);
            if (ms > 5000 && blocks.count("phone")) {
                double energy = 0;
                for (float v : blocks["phone"]) energy += double(v) * v;
                toned += std::sqrt(energy / 480) > 0.1;
                ++counted;
            }
            if (ms > 60000) f.buffered = std::max(f.buffered, schedule.buffered("phone"));
            if (ms == 60000) {
                f.delayAtOneMinute = schedule.delay();
                f.latencyAtOneMinute = schedule.latency("phone").value_or(-1);
            }
        }
    }
    f.delayAtEnd = schedule.delay();
    f.latencyAtEnd = schedule.latency("phone").value_or(-1);
    f.soundShare = counted ? double(toned) / double(counted) : 0;
    f.stats = *schedule.stats("phone");
    return f;
}

}  // namespace

TEST(MicRoad, LossReorderAndDriftOverMinutes) {
    for (double ppm : {200.0, -200.0, 0.0}) {
        SCOPED_TRACE(ppm);
        const RoadFigures f = runRoad(ppm, 4, 11 + static_cast<uint32_t>(ppm + 300));
        std::printf("%+.0f ppm: buffered %lld, delay %.4f -> %.4f s, latency %.4f -> %.4f s, sound %.3f, skips %lld, "
                    "holds %lld, servo %lld, missing %lld, late %lld, reanchors %lld\n",
                    ppm, static_cast<long long>(f.buffered), f.delayAtOneMinute, f.delayAtEnd, f.latencyAtOneMinute,
                    f.latencyAtEnd, f.soundShare, static_cast<long long>(f.stats.skips),
                    static_cast<long long>(f.stats.holds), static_cast<long long>(f.stats.servoSteps),
                    static_cast<long long>(f.stats.missingSamples), static_cast<long long>(f.stats.lateSamples),
                    static_cast<long long>(f.stats.reanchors));
        // Bounded: the buffer holds about the delay, never minutes of sound.
        EXPECT_LT(f.buffered, 48000 * 1);
        // The delay covers the jitter and settles: no drift between the first
        // minute and the fourth.
        EXPECT_GE(f.delayAtEnd, 0.025);
        EXPECT_LE(f.delayAtEnd, 0.08);
        EXPECT_NEAR(f.delayAtEnd, f.delayAtOneMinute, 0.01);
        EXPECT_NEAR(f.latencyAtEnd, f.delayAtEnd, 0.003);
        EXPECT_NEAR(f.latencyAtOneMinute, f.delayAtOneMinute, 0.003);
        // The tone plays through, 2 % of its packets lost.
        EXPECT_GT(f.soundShare, 0.9);
        EXPECT_GT(f.stats.playedSamples, int64_t(48000) * 60 * 4 * 9 / 10);
        EXPECT_LE(f.stats.skips, 3);
    }
}
