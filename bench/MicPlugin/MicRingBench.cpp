// The hot paths of the microphone's last stretch: the app's 10 ms ring write,
// the plug-in's 10 ms copy pass and its IO cycle.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <vector>

#include "CameraCore/Mic/Ring/ShmAudio.h"
#include "Platform/PluginHost/PluginHost.h"

using namespace mirola;
using namespace mirola::plugin;

namespace {

constexpr uint64_t kTick = 10'000'000;

struct Rig {
    std::filesystem::path home;
    ManualPlugInSystem system{1'000'000'000ull};
    std::unique_ptr<ShmAudio> writer;
    std::unique_ptr<PluginHost> host;
    std::vector<float> block = std::vector<float>(480, 0.25f);

    Rig() {
        char tmpl[] = "/tmp/mirola-bench-XXXXXX";
        home = mkdtemp(tmpl);
        setenv("MIROLA_HOME", home.c_str(), 1);
        writer = std::make_unique<ShmAudio>(MicRing::path());
        writer->setup();
        LoadError error;
        std::string detail;
        host = PluginHost::load(MIROLA_MIC_PLUGIN_PATH, "MirolaMic_Create", system.table(), &error, &detail);
    }
    ~Rig() { std::filesystem::remove_all(home); }
};

Rig& rig() {
    static Rig* r = new Rig();
    return *r;
}

void BM_RingWrite480(benchmark::State& state) {
    auto& r = rig();
    for (auto _ : state) r.writer->write(r.block.data(), r.block.size());
    state.SetItemsProcessed(int64_t(state.iterations()) * 480);
}
BENCHMARK(BM_RingWrite480);

// One 10 ms tick of the plug-in's ring queue: check the file, copy 480 new
// frames into the mirror, write the read index back.
void BM_CopyPass480(benchmark::State& state) {
    auto& r = rig();
    auto& ops = r.host->ops();
    ops.StartIO(r.host->driver(), 2, 0);
    for (auto _ : state) {
        r.writer->write(r.block.data(), r.block.size());
        advanceSimulated(r.system, nullptr, r.system.now() + kTick);
    }
    ops.StopIO(r.host->driver(), 2, 0);
    state.SetItemsProcessed(int64_t(state.iterations()) * 480);
}
BENCHMARK(BM_CopyPass480);

// The read rule on the IO thread, steady state, 512 frames a cycle.
void BM_IOCycle512(benchmark::State& state) {
    auto& r = rig();
    std::vector<float> out(2 * 512);
    InputCapture capture(*r.host, 2, 3, 512, [&] { return r.system.now(); }, nullptr);
    capture.start();
    for (int i = 0; i < 100; ++i) {
        r.writer->write(r.block.data(), r.block.size());
        advanceSimulated(r.system, &capture, r.system.now() + kTick);
    }
    AudioServerPlugInIOCycleInfo cycle{};
    double sample = 0;
    uint64_t host = 0;
    uint64_t seed = 0;
    r.host->ops().GetZeroTimeStamp(r.host->driver(), 2, 0, &sample, &host, &seed);
    // The next cycle's input time: the reader is running and has frames for it.
    cycle.mInputTime.mSampleTime = std::floor((double(r.system.now() - host) * 48000.0 / 1e9) + sample) - 1024;
    auto status = [&] { return r.host->readString(2, PluginHost::address(fourCC("mrst"))).value_or(""); };
    auto counters = [](const std::string& s) { return s.substr(s.find("underruns"), s.find(" frames") - s.find("underruns")); };
    const std::string before = counters(status());
    for (auto _ : state) {
        r.host->ops().DoIOOperation(r.host->driver(), 2, 3, 0, kAudioServerPlugInIOOperationReadInput, 512, &cycle,
                                    out.data(), nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    // Every measured cycle must have been a plain running read.
    if (counters(status()) != before) state.SkipWithError("the reader left its running state");
    capture.stop();
    state.SetItemsProcessed(int64_t(state.iterations()) * 512);
}
BENCHMARK(BM_IOCycle512);

}  // namespace

BENCHMARK_MAIN();
