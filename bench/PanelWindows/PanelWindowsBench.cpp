// What the windows cost per frame under the offscreen platform: the camera
// window's full-size decode of a 1080p phone picture and the redraw of its
// picture area (letterboxed, smooth scaling, rounded clip), one frame of the
// level meter's three voice waves, and the open panel with a phone sending:
// the decode of a picture for its well, an animation frame (waves, thread,
// trace) and a frame that also brings a new picture. The panel's frames
// count the main thread's waits (voluntary context switches), which are
// Qt's hand-offs of fills to its thread pool.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include <QApplication>
#include <QImage>

#include "CameraCore/TestKit/TestPattern.h"
#include "Platform/Dispatch/ManualQueue.h"
#include "Sources/Panel/MenuPanelModel.h"
#include "Sources/PanelViews/CameraWindow.h"
#include "Sources/PanelViews/MenuPanelView.h"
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

// The 1080p pictures a phone sends: the test pattern bench_panel_cost's
// phone sends (flat areas, cheap to decode) and a scene with fine texture,
// as a camera gives.
std::vector<uint8_t> phonePicture(bool textured) {
    if (!textured) return TestPattern::jpeg(7, 0, 1920, 1080, 0.85).value_or(std::vector<uint8_t>{});
    QImage scene = lampScene(1920, 1080).convertToFormat(QImage::Format_RGB32);
    uint32_t seed = 1;
    for (int y = 0; y < scene.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(scene.scanLine(y));
        for (int x = 0; x < scene.width(); ++x) {
            seed = seed * 1664525u + 1013904223u;
            const int n = int(seed >> 27) - 16;
            const QRgb c = line[x];
            line[x] = qRgb(std::clamp(qRed(c) + n, 0, 255), std::clamp(qGreen(c) + n, 0, 255), std::clamp(qBlue(c) + n, 0, 255));
        }
    }
    return test::jpegOf(scene.constBits(), scene.width(), int(scene.bytesPerLine()), scene.height(), TJPF_BGRX,
                        TJSAMP_420, 85);
}

void BM_PanelPictureDecode(benchmark::State& state) {
    const auto bytes = phonePicture(state.range(0) != 0);
    state.SetLabel(state.range(0) ? "textured" : "pattern");
    for (auto _ : state) benchmark::DoNotOptimize(Thumbnail::decodeCovering(bytes, 332, 249));
}
BENCHMARK(BM_PanelPictureDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The open panel with a phone sending pictures and sound.
struct LivePanel {
    std::shared_ptr<ManualQueue> main = ManualQueue::create(0, "main");
    StreamServer server{noPictures(), main};
    std::shared_ptr<MenuPanelModel> model;
    std::unique_ptr<MenuPanelView> view;
    QImage target{380, 560, QImage::Format_RGB32};

    LivePanel() {
        PanelSources s;
        s.micLive = [] { return true; };
        s.cable = [] { return PanelCable{}; };
        s.talkingPhoneName = [] { return std::optional<std::string>("Ann\u2019s iPhone"); };
        s.talkingPhoneIDs = [] { return std::vector<std::string>{"P1"}; };
        s.seatedDevices = [] { return std::vector<std::string>{}; };
        s.pairedCount = [] { return int64_t(1); };
        s.showCode = [] { return std::string(); };
        s.invite = [](const std::string&) { return std::string(); };
        s.micDriver = [] { return MicDriverStatus::current; };
        s.activation = [] { return ActivationSnapshot{ActivationState::activated, std::nullopt}; };
        s.cameraAccess = [] { return CameraAccess::granted; };
        s.recording = [] { return false; };
        s.loginEnabled = [] { return false; };
        s.devices = [] { return MenuInputs{}; };
        s.address = [] { return std::string(); };
        model = MenuPanelModel::create(std::move(s), server, main);
        view = std::make_unique<MenuPanelView>(model, MenuPanelActions{}, "1.0");
        view->setFixedTime(0);
        view->show();
        model->refreshState(true);
        picture();
        view->render(&target);
    }
    // A new decoded picture, as the feed hands one over.
    void picture() {
        static const auto bytes = phonePicture(true);
        model->picture().set(Thumbnail::decodeCovering(bytes, 332, 249));
    }
    [[gnu::noinline]] void frame(double t, const QRegion& region) {
        view->setFixedTime(t);
        view->render(&target, region.boundingRect().topLeft(), region, QWidget::DrawChildren);
    }
};

long waits() {
    rusage r{};
    getrusage(RUSAGE_THREAD, &r);
    return r.ru_nvcsw;
}

// One animation frame: the waves, the thread and the trace move.
void BM_PanelFrame(benchmark::State& state) {
    LivePanel panel;
    const QRegion moving = panel.view->movingRegion();
    double t = 100;
    const long before = waits();
    for (auto _ : state) panel.frame(t += 0.05, moving);
    state.counters["waits"] = benchmark::Counter(double(waits() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PanelFrame)->Unit(benchmark::kMicrosecond);

// A frame that also brings a new picture into the well.
void BM_PanelFrameWithPicture(benchmark::State& state) {
    LivePanel panel;
    const QRegion region = panel.view->movingRegion() + PanelLayout::well.toAlignedRect();
    double t = 100;
    const long before = waits();
    for (auto _ : state) {
        state.PauseTiming();
        panel.picture();
        state.ResumeTiming();
        panel.frame(t += 0.05, region);
    }
    state.counters["waits"] = benchmark::Counter(double(waits() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PanelFrameWithPicture)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace mirola

int main(int argc, char** argv) {
    // The library's flags first: --help is answered before Qt starts, and a
    // word neither takes is refused, as BENCHMARK_MAIN does, rather than run on.
    benchmark::Initialize(&argc, argv);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
