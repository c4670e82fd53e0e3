// The output road's per-tick work and what a device scan costs, in memory and
// on a real sound server (the shared test server of packaging/test-services.sh
// when it runs): the reason set-up does not scan for every datagram. And what
// the call-app watcher's once-a-second look at the running processes costs,
// on this machine's /proc and on a made-up one as busy as a machine building
// with every core (thousands of processes, a few dozen new ones a second).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "CameraCore/Mic/Devices/CallRouting.h"
#include "CameraCore/Mic/Devices/CallAudio.h"
#include "CameraCore/Mic/Devices/EngineOutputRoad.h"
#include "CameraCore/Mic/Devices/Equaliser.h"
#include "CameraCore/Mic/Devices/RunningApps.h"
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

// The watcher as the app makes it, on the real /proc.
void BM_CallAppLookProc(benchmark::State& state) {
    const auto apps = std::make_shared<ProcRunningApps>("/proc", ::getuid(), CallAudio::isCallApp);
    // Past the first looks, which read every process.
    apps->list();
    std::this_thread::sleep_for(ProcRunningApps::settleAfter + std::chrono::milliseconds(100));
    apps->list();
    for (auto _ : state) {
        for (const auto& app : apps->list()) benchmark::DoNotOptimize(CallAudio::isCallApp(app));
    }
}
BENCHMARK(BM_CallAppLookProc)->Unit(benchmark::kMicrosecond);

// A made-up /proc (on a RAM file system where there is one) of
// state.range(0) processes of this user, state.range(1) of them new at each
// look and as many gone: a look a second on a busy machine. With new ones
// the looks are a second apart, as the watcher's are: a process is read
// again at each look while it is young.
void BM_CallAppLookBusy(benchmark::State& state) {
    const int count = int(state.range(0)), churn = int(state.range(1));
    char tmpl[] = "/dev/shm/mirola-bench-proc-XXXXXX";
    char fallback[] = "/tmp/mirola-bench-proc-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    const std::filesystem::path root = made ? made : ::mkdtemp(fallback);
    int next = 1000;
    const auto add = [&] {
        const auto dir = root / std::to_string(next);
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "comm") << (next % 7 ? "cc1plus\n" : "bash\n");
        std::ofstream(dir / "cmdline") << "/usr/lib/gcc/x86_64-linux-gnu/12/cc1plus" << '\0' << "-quiet";
        std::ofstream(dir / "cgroup") << "0::/user.slice/user-1000.slice/session-2.scope\n";
        ++next;
    };
    for (int i = 0; i < count; ++i) add();
    int oldest = 1000;
    const auto apps = std::make_shared<ProcRunningApps>(root, ::getuid(), CallAudio::isCallApp);
    apps->list();
    std::this_thread::sleep_for(ProcRunningApps::settleAfter + std::chrono::milliseconds(100));
    apps->list();
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < churn; ++i) {
            std::filesystem::remove_all(root / std::to_string(oldest++));
            add();
        }
        if (churn) std::this_thread::sleep_for(std::chrono::seconds(1));
        state.ResumeTiming();
        for (const auto& app : apps->list()) benchmark::DoNotOptimize(CallAudio::isCallApp(app));
    }
    std::filesystem::remove_all(root);
}
BENCHMARK(BM_CallAppLookBusy)->Args({500, 0})->Args({3000, 0})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CallAppLookBusy)->Args({3000, 50})->Iterations(12)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace mirola

BENCHMARK_MAIN();
