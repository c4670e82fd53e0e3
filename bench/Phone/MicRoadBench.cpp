// Per-packet and per-tick cost of the clocked sound road on the receiving
// side: one datagram's intake (decode, token lookup, clock) and placing, and
// one 10 ms pull of the schedule for 1 to 8 phones.
// Run: build/bench/Phone/bench_phone
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "CameraCore/Link/PairingToken.h"
#include "CameraCore/Phone/ClockedMicDatagram.h"
#include "CameraCore/Phone/MicIntake.h"
#include "CameraCore/Phone/MicPacketizer.h"
#include "CameraCore/Phone/MicSchedule.h"

namespace mirola {
namespace {

// Both schedule benchmarks use these values, so their figures rest on the same delays. At the 480
// samples per 10 ms used here, a fade of 48 samples lasts 1 ms.
MicSchedule::Settings settings() {
    MicSchedule::Settings s;
    s.minDelay = 0.02;
    s.maxDelay = 0.3;
    s.initialDelay = 0.06;
    s.fadeSamples = 48;
    s.needQuantile = 0.99;
    s.needWindow = 10;
    s.allowance = 0.005;
    s.fallPerSecond = 0.01;
    s.headroom = 0.01;
    return s;
}

std::vector<uint8_t> datagram(const PairingToken& token, uint32_t seq) {
    // Capture times step by one packet length: seq 3 is stamped 1'030'000 microseconds. Widening
    // seq before the multiplication keeps large numbers from wrapping at 32 bits.
    ClockedMicDatagram d{{token.bytes().begin(), token.bytes().end()}, 1, seq, 1'000'000 + uint64_t(seq) * 10'000,
                         std::vector<int16_t>(480, 1000)};
    return d.encoded();
}

void BM_IntakeAndPlaceOnePacket(benchmark::State& state) {
    const PairingToken token = PairingToken::random();
    MicIntake intake(true);
    MicSchedule schedule(settings());
    // Ignores the token and builds the same name each time, so the timed intake includes the call
    // but no search among phones.
    auto lookup = [&](std::span<const uint8_t>) -> std::optional<std::string> { return std::string("phone"); };
    std::vector<std::vector<uint8_t>> packets;
    // Encoded ahead of the loop, so the sender's work stays out of the receiving figure.
    for (uint32_t s = 0; s < 1000; ++s) packets.push_back(datagram(token, s));
    uint32_t seq = 0;
    double now = 100;
    std::vector<float> floats(480);
    for (auto _ : state) {
        const auto& bytes = packets[seq % packets.size()];
        auto packet = intake.accept(bytes, now, lookup);
        auto host = intake.hostTime(packet->device, *packet->captureMicros);
        // Brings 16-bit samples into -1 to just under 1: 1000 becomes about 0.031.
        for (size_t i = 0; i < 480; ++i) floats[i] = packet->samples[i] / 32768.f;
        schedule.push(packet->device, 1, seq, *host, floats, now);
        ++seq;
        now += 0.01;
        if (seq % 1000 == 0) {
            // The pull keeps the buffer at its usual size.
            state.PauseTiming();
            schedule.pull(480, now);
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IntakeAndPlaceOnePacket);

void BM_PullTenMilliseconds(benchmark::State& state) {
    const int phones = static_cast<int>(state.range(0));
    MicSchedule schedule(settings());
    double now = 100;
    uint32_t seq = 0;
    std::vector<float> tone(480);
    for (size_t i = 0; i < 480; ++i) tone[i] = float(std::sin(i * 0.05));
    auto feed = [&] {
        for (int p = 0; p < phones; ++p)
            schedule.push("phone-" + std::to_string(p), 1, seq, now, tone, now + 0.003);
        ++seq;
    };
    // Half a second of sound per phone goes in first, so no timed pull meets an empty schedule.
    for (int i = 0; i < 50; ++i, now += 0.01) feed();
    for (auto _ : state) {
        // Untimed, each phone gets the 480 samples that one pull asks for. Moving now on puts the
        // pull 10 ms after that packet's capture and 7 ms after its arrival.
        state.PauseTiming();
        feed();
        now += 0.01;
        state.ResumeTiming();
        benchmark::DoNotOptimize(schedule.pull(480, now));
    }
    // A pull for 8 phones counts as 8 items, which makes the rates comparable per phone.
    state.SetItemsProcessed(state.iterations() * phones);
}
BENCHMARK(BM_PullTenMilliseconds)->Arg(1)->Arg(4)->Arg(8);

void BM_PacketizeAndEncode(benchmark::State& state) {
    const PairingToken token = PairingToken::random();
    MicPacketizer packetizer;
    std::vector<int16_t> buffer(1024, 7);
    std::vector<uint8_t> out;
    double t = 1e6;
    uint32_t seq = 0;
    for (auto _ : state) {
        for (const MicChunk& c : packetizer.add(buffer, t, 0.005)) {
            // Numbered per chunk, not per buffer, so seq has no gaps however many chunks a buffer
            // yields.
            ClockedMicDatagram{{token.bytes().begin(), token.bytes().end()}, 1, seq++, c.captureMicros, c.samples}.encode(out);
            benchmark::DoNotOptimize(out.data());
        }
        // Advances by exactly one buffer's length, so the buffers join without a gap. The time
        // reported is per 1024-sample buffer, not per packet.
        t += 1024 * MicPacketizer::sampleMicros;
    }
}
BENCHMARK(BM_PacketizeAndEncode);

}  // namespace
}  // namespace mirola

BENCHMARK_MAIN();
