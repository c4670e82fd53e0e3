// The program's per-step decisions: the change check runs at the camera
// rate, the layout on every scene change and window pass, the auto switcher
// every 0.1 s.
#include <benchmark/benchmark.h>

#include <memory>

#include "CameraCore/Vantry/AutoSwitch.h"
#include "CameraCore/Vantry/VantryControl.h"
#include "CameraCore/Vantry/VantryGeometry.h"
#include "CameraCore/Vantry/VantryHints.h"
#include "CameraCore/Vantry/VantryInputs.h"

namespace {

using namespace mirola;

// Times the change check, the tile layout, the reply headers, the auto switcher and the control
// refresh, each on the same five camera names. Setup stays outside the timed loops, while the
// objects that keep state live across passes and so are measured in steady running. The scene
// built here names the cameras in a fixed order, and only its layout varies between callers.
VantryScene fiveCameras(LayoutKind layout) {
    VantryScene scene;
    scene.layout = layout;
    scene.cameras = {"phone-0001", "phone-0002", "phone-0003", "phone-0004", "this-computer"};
    return scene;
}

// Nothing changed: the common case that must stay cheap.
void BM_TakeChangedUnchanged(benchmark::State& state) {
    // A pointer to an int stands for a picture, so no pixel work enters the time.
    VantryInputs<std::shared_ptr<int>> inputs;
    const auto scene = fiveCameras(LayoutKind::grid);
    for (const auto& id : scene.cameras) inputs.store(std::make_shared<int>(1), id, 100.0);
    // This untimed call takes the pictures just stored. The timed calls then repeat the same scene
    // and the same clock, 100.5, with nothing stored in between.
    inputs.takeChanged(scene, 100.5);
    for (auto _ : state) benchmark::DoNotOptimize(inputs.takeChanged(scene, 100.5));
}
BENCHMARK(BM_TakeChangedUnchanged);

// New pictures every step, as when every camera sends at the camera rate.
void BM_TakeChangedNewPicture(benchmark::State& state) {
    VantryInputs<std::shared_ptr<int>> inputs;
    const auto scene = fiveCameras(LayoutKind::grid);
    auto picture = std::make_shared<int>(1);
    for (const auto& id : scene.cameras) inputs.store(picture, id, 100.0);
    double t = 100.0;
    for (auto _ : state) {
        // The clock moves 1 ms a pass, to 100.001 first, and the stores carry that new time. The
        // pointer stays the same, so no pass pays for allocating a picture.
        t += 0.001;
        for (const auto& id : scene.cameras) inputs.store(picture, id, t);
        benchmark::DoNotOptimize(inputs.takeChanged(scene, t));
    }
}
BENCHMARK(BM_TakeChangedNewPicture);

void BM_Tiles(benchmark::State& state) {
    // The argument is an index into the layout list. The range 0 to 5 includes both ends, so the
    // list needs at least six entries, and a seventh would go unmeasured until the range grows.
    const auto scene = fiveCameras(allLayoutKinds[static_cast<size_t>(state.range(0))]);
    for (auto _ : state) benchmark::DoNotOptimize(VantryGeometry::tiles(scene, {1920, 1080}));
    state.SetLabel(std::string(rawValue(scene.layout)));
}
BENCHMARK(BM_Tiles)->DenseRange(0, 5);

void BM_ReplyHeaders(benchmark::State& state) {
    const auto tiles = VantryGeometry::tiles(fiveCameras(LayoutKind::mainStrip), {1920, 1080});
    for (auto _ : state) benchmark::DoNotOptimize(VantryHints::replyHeaders("phone-0003", tiles, false, {}));
}
BENCHMARK(BM_ReplyHeaders);

void BM_AutoFeed(benchmark::State& state) {
    // One engine serves all passes, so time has to rise between feeds: 0.1, 0.2 and so on.
    AutoSwitch engine;
    const std::set<std::string> counted{"phone-0001", "phone-0002", "phone-0003", "phone-0004", "this-computer"};
    std::map<std::string, double> levels{{"phone-0001", -20}, {"phone-0002", -35}, {"phone-0003", -40},
                                         {"phone-0004", -60}, {"this-computer", -45}};
    double t = 0;
    for (auto _ : state) {
        t += 0.1;
        benchmark::DoNotOptimize(engine.feed(levels, counted, t));
    }
}
BENCHMARK(BM_AutoFeed);

void BM_ControlRefresh(benchmark::State& state) {
    // Kept across passes with the same lists, so after the first pass the refresh meets seats it
    // has already been given.
    VantryControl control;
    const std::vector<std::string> seated{"phone-0001", "phone-0002", "phone-0003", "phone-0004"};
    const std::vector<std::string> unseated{"this-computer"};
    const auto paired = [](const std::string&) { return true; };
    for (auto _ : state) {
        control.refresh(seated, paired, unseated);
        benchmark::DoNotOptimize(control.program());
    }
}
BENCHMARK(BM_ControlRefresh);

}  // namespace

BENCHMARK_MAIN();
