// What the Vantry window's live pictures cost its main thread per frame,
// under the offscreen platform: a new program picture (1080p) and new tile
// pictures, each repainted as Qt repaints them (the window's backdrop under
// the part, the part, the parts over it), drawn from the pictures the feed
// scaled for the window (1) or scaled as they are drawn (0), with the main
// thread's waits (voluntary context switches): Qt's hand-offs to its thread
// pool.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include <QApplication>
#include <QImage>

#include "Sources/Vantry/Thumbnails.h"
#include "Sources/VantryViews/VantryParts.h"
#include "Sources/VantryViews/VantryWindow.h"
#include "tests/Support/Jpeg.h"
#include "tests/Support/TwoPhoneVantry.h"

namespace mirola {
namespace {

long waits() {
    rusage r{};
    getrusage(RUSAGE_THREAD, &r);
    return r.ru_nvcsw;
}

// The window with two phones sending, drawn into an image as Qt's repaint
// of one of its parts does.
struct LiveWindow : test::TwoPhoneVantry {
    std::unique_ptr<VantryView> view;
    QImage target;
    // Two pictures to take turns, each full size and as the feed scales it.
    std::vector<ImageRef> programs, shownPrograms;
    std::vector<std::map<std::string, ImageRef>> tiles, shownTiles;

    LiveWindow() {
        pairPhones();
        model = VantryModel::create(environment());
        model->start();
        pipe->advance(1.0);
        postBoth(1920, 1080);
        main->advance(VantryModel::pollInterval);
        model->setWindowOpen(true);
        view = std::make_unique<VantryView>(model, VantryRecordSide{}, defaults.get());
        view->resize(1100, 860);
        view->show();
        target = QImage(view->size(), QImage::Format_RGB32);
        view->render(&target);
        const QRectF pic = view->programView()->pictureRect();
        const PictureBox box{int(std::lround(pic.width())), int(std::lround(pic.height()))};
        const auto bytes = test::rampJpeg1080(TJSAMP_420);
        for (int turn = 0; turn < 2; ++turn) {
            auto program = Thumbnails::fromJPEG(bytes, 1920);
            programs.push_back(program);
            shownPrograms.push_back(Thumbnails::fitted(*program, box.width, box.height));
            std::map<std::string, ImageRef> t, s;
            for (const auto& d : model->devices()) {
                auto thumb = Thumbnails::fromJPEG(bytes);
                t[d.id] = thumb;
                s[d.id] = Thumbnails::covering(*thumb, 180, 101);
            }
            tiles.push_back(t);
            shownTiles.push_back(s);
        }
        programBox = box;
    }
    ~LiveWindow() {
        view.reset();
        tearDown();
    }
    [[gnu::noinline]] void repaint(QWidget* part) {
        const QRect area(part->mapTo(view.get(), QPoint()), part->size());
        view->render(&target, area.topLeft(), QRegion(area), QWidget::DrawWindowBackground | QWidget::DrawChildren);
    }
    PictureBox programBox;
};

void BM_VantryProgramFrame(benchmark::State& state) {
    LiveWindow w;
    const bool scaled = state.range(0) != 0;
    state.SetLabel(scaled ? "scaled by the feed" : "scaled as drawn");
    int turn = 0;
    const long before = waits();
    for (auto _ : state) {
        state.PauseTiming();
        ++turn;
        w.model->program()->setImage(w.programs[turn % 2], scaled ? w.shownPrograms[turn % 2] : nullptr, w.programBox);
        state.ResumeTiming();
        w.repaint(w.view->programView());
    }
    state.counters["waits"] = benchmark::Counter(double(waits() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_VantryProgramFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_VantryTilesFrame(benchmark::State& state) {
    LiveWindow w;
    const bool scaled = state.range(0) != 0;
    state.SetLabel(scaled ? "scaled by the feed" : "scaled as drawn");
    int turn = 0;
    const long before = waits();
    for (auto _ : state) {
        state.PauseTiming();
        ++turn;
        w.model->tiles()->setImages(w.tiles[turn % 2], scaled ? w.shownTiles[turn % 2] : std::map<std::string, ImageRef>{},
                                    {180, 101});
        state.ResumeTiming();
        for (auto* tile : w.view->tileRow()->tiles()) w.repaint(tile->picture());
    }
    state.counters["waits"] = benchmark::Counter(double(waits() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_VantryTilesFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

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
