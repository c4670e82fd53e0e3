// Cost of one 10 ms ring tick: the phones' packets pushed, the due samples
// pulled for every lane and mixed into one block.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "CameraCore/Mic/Playout/MicMixer.h"
#include "CameraCore/Mic/Playout/MicPlayout.h"

namespace {

struct Ring {
    mirola::MicPlayout playout;
    mirola::MicMixer mixer{5760};
    mirola::LaneBlocks lanes;
    std::vector<float> mix;
    std::vector<std::string> ids;
    std::vector<std::vector<int16_t>> packets;
    int64_t tick = 0;

    explicit Ring(int phones) {
        for (int p = 0; p < phones; ++p) {
            ids.push_back("phone-" + std::to_string(p));
            std::vector<int16_t> packet(480);
            for (int i = 0; i < 480; ++i) packet[static_cast<size_t>(i)] = static_cast<int16_t>(8000 * std::sin(0.05 * (i + 1) * (p + 1)));
            packets.push_back(std::move(packet));
        }
    }

    // Packets arrive with a little jitter and every phone's clock drifts a
    // little, so each reader resamples and interpolates as with real phones.
    int step() {
        const double t = 0.01 * static_cast<double>(tick);
        for (size_t p = 0; p < ids.size(); ++p) {
            const double jitter = 0.0005 * static_cast<double>((tick * 7 + static_cast<int64_t>(p) * 3) % 5);
            playout.push(ids[p], 1, static_cast<uint32_t>(tick + 1), packets[p], t * (1.0 + 3e-5 * static_cast<double>(p + 1)) + jitter);
        }
        const int produced = playout.pull(t + 0.005, lanes);
        if (produced > 0) mixer.mixInto(lanes, produced, mix);
        ++tick;
        return produced;
    }
};

void BM_RingTick(benchmark::State& state) {
    Ring ring(static_cast<int>(state.range(0)));
    for (int i = 0; i < 3000; ++i) ring.step();  // 30 s: lanes fitted and settled
    int64_t samples = 0;
    for (auto _ : state) {
        samples += ring.step();
        benchmark::DoNotOptimize(ring.mix.data());
    }
    state.counters["samples/tick"] = benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kAvgIterations);
    state.counters["pauses"] = static_cast<double>(ring.playout.stats().pauses);
}
BENCHMARK(BM_RingTick)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
