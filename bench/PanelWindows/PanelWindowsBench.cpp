// What the windows cost per frame under the offscreen platform: the camera
// window's full-size decode of a 1080p phone picture and the redraw of its
// picture area (letterboxed, smooth scaling, rounded clip), and one frame
// of the level meter's three voice waves.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include <QApplication>
#include <QImage>

#include "Platform/Dispatch/ManualQueue.h"
#include "Sources/PanelViews/CameraWindow.h"
#include "Sources/PanelViews/VoiceWavesView.h"
#include "tests/Support/Jpeg.h"
#include "tools/PanelShots/StandIns.h"

namespace mirola {
namespace {

std::vector<uint8_t> jpeg1080() { return test::rampJpeg1080(TJSAMP_420); }

void BM_CameraDecode1080(benchmark::State& state) {
    auto bytes = jpeg1080();
    for (auto _ : state) benchmark::DoNotOptimize(CameraWindowModel::decode(bytes));
}
BENCHMARK(BM_CameraDecode1080)->Unit(benchmark::kMillisecond);

void BM_CameraWindowPicture1080(benchmark::State& state) {
    auto main = ManualQueue::create(0, "main");
    StreamServer server(noPictures(), main);
    auto model = CameraWindowModel::create({}, server, main);
    CameraWindowView view(model);
    view.resize(1000, 640);
    view.setFixedTime(1.0);
    model->frameChanged(CameraWindowModel::decode(jpeg1080()), true);
    QImage target(view.size(), QImage::Format_ARGB32_Premultiplied);
    const QRegion area(view.pictureArea().toAlignedRect());
    for (auto _ : state) view.render(&target, QPoint(), area);
}
BENCHMARK(BM_CameraWindowPicture1080)->Unit(benchmark::kMillisecond);

void BM_VoiceWavesFrame(benchmark::State& state) {
    VoiceWavesView waves([] { return 0.6; });
    waves.resize(520, 190);
    QImage target(waves.size(), QImage::Format_ARGB32_Premultiplied);
    double t = 0;
    for (auto _ : state) {
        waves.setFixedTime(t += 1.0 / 60);
        target.fill(Qt::transparent);
        waves.render(&target);
    }
}
BENCHMARK(BM_VoiceWavesFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace mirola

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
