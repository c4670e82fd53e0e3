// The output road's per-tick work and what a device scan costs, in memory and
// on a real sound server (the shared test server of packaging/test-services.sh
// when it runs): the reason set-up does not scan for every datagram.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "CameraCore/Mic/Devices/CallRouting.h"
#include "CameraCore/Mic/Devices/EngineOutputRoad.h"
#include "CameraCore/Mic/Devices/Equaliser.h"
#include "Platform/AudioHAL/MemoryAudioSystem.h"
#include "Platform/AudioHAL/PulseAudioSystem.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Log/Log.h"

namespace mirola {
namespace {

std::filesystem::path defaultsFile() {
    static const std::filesystem::path dir = [] {
        char tmpl[] = "/tmp/mirola-bench-XXXXXX";
        return std::filesystem::path(mkdtemp(tmpl));
    }();
    return dir / "defaults.json";
}

std::shared_ptr<MemoryAudioSystem> manyDevices() {
    auto sys = MemoryAudioSystem::create();
    for (uint32_t i = 0; i < 30; ++i) sys->addDevice({100 + i, "Device " + std::to_string(i), "uid" + std::to_string(i), 2, 2});
    sys->addDevice({12, "BlackHole 2ch", "BlackHole2ch_UID", 2, 2});
    return sys;
}

// One 10 ms ring tick: 480 samples in, 480 frames of two channels out.
void BM_RoadTick(benchmark::State& state) {
    log::setStderrEnabled(false);
    Defaults defaults(defaultsFile());
    EngineOutputRoad road(AudioHAL(manyDevices()), defaults, [] { return 0.0; });
    Equaliser eq;
    std::vector<float> mix(480, 0.1f), out(960);
    for (int i = 0; i < 20; ++i) road.fill(mix.data(), mix.size());
    for (auto _ : state) {
        road.fill(mix.data(), mix.size());
        EngineOutputRoad::render(road.fifo(), &eq, out.data(), 480, 2);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * 480);
}
BENCHMARK(BM_RoadTick);

// Set-up on a played datagram while the road runs.
void BM_SetupWhileRunning(benchmark::State& state) {
    log::setStderrEnabled(false);
    Defaults defaults(defaultsFile());
    double now = 0;
    EngineOutputRoad road(AudioHAL(manyDevices()), defaults, [&] { return now; });
    road.setupEngine();
    for (auto _ : state) {
        now += 0.00001;  // far below a second between datagrams
        benchmark::DoNotOptimize(road.setupEngine());
    }
}
BENCHMARK(BM_SetupWhileRunning);

// What each of those calls would cost with a full look at the devices.
void scan(benchmark::State& state, const AudioHAL& hal) {
    Defaults defaults(defaultsFile());
    for (auto _ : state) {
        const auto inputs = hal.allInputs();
        benchmark::DoNotOptimize(CallMic::callsUseMicDriver(inputs, defaults));
    }
}

void BM_DeviceScanInMemory(benchmark::State& state) { scan(state, AudioHAL(manyDevices())); }
BENCHMARK(BM_DeviceScanInMemory);

void BM_DeviceScanPulseAudio(benchmark::State& state) {
    const char* server = getenv("MIROLA_BENCH_PULSE_SERVER");
    std::string why;
    auto sys = PulseAudioSystem::connect(2.0, &why, server ? server : "unix:/tmp/mirola-test-pulse/native");
    if (!sys) {
        state.SkipWithError(("no sound server: " + why).c_str());
        return;
    }
    scan(state, AudioHAL(sys));
}
BENCHMARK(BM_DeviceScanPulseAudio)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace mirola

BENCHMARK_MAIN();
