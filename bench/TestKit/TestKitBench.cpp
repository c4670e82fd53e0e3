// Per-frame cost of the camera test kit: the driver analyses every frame a
// virtual camera delivers (30 a second) and renders every picture it posts.
// Run: build/bench/TestKit/bench_testkit
#include <benchmark/benchmark.h>

#include <vector>

#include "CameraCore/TestKit/CamTestAccumulator.h"
#include "CameraCore/TestKit/FrameSource.h"
#include "CameraCore/TestKit/TestPattern.h"
#include "Shared/PlaceholderArt.h"
#include "Shared/YUVConverter.h"

namespace mirola {
namespace {

// Times the analysis of 1080p frames, the rendering and JPEG encoding of patterns, and the report
// on an hour of observations. The frame benchmarks prepare their input before the loop, so only
// the call inside it is timed. This helper turns a rendered pattern into opaque BGRA bytes with no
// padding: 1920 pixels of 4 bytes make the 7680 bytes a row passed along with each frame.
std::vector<uint8_t> bgraPattern(int64_t w, int64_t h) {
    const auto image = TestPattern::render(9, 9, w, h);
    std::vector<uint8_t> out(image->pixels.size());
    for (size_t i = 0; i < out.size(); i += 4) {
        // Bytes 0 and 2 trade places and alpha is forced to full: 10, 20, 30 becomes 30, 20, 10,
        // 255.
        out[i] = image->pixels[i + 2];
        out[i + 1] = image->pixels[i + 1];
        out[i + 2] = image->pixels[i];
        out[i + 3] = 255;
    }
    return out;
}

void BM_AnalyzeStripFrame(benchmark::State& state) {
    const auto frame = bgraPattern(1920, 1080);
    for (auto _ : state) benchmark::DoNotOptimize(FrameAnalysis::analyze(frame, 1920, 1080, 7680));
}
BENCHMARK(BM_AnalyzeStripFrame);

void BM_AnalyzePlaceholderFrame(benchmark::State& state) {
    // No strip anywhere: all three search rectangles are tried first.
    std::vector<uint8_t> frame(CameraContract::placeholderByteCount);
    // Painting and analysis both work on 1080 rows of 7680 bytes, 8,294,400 in all, so the
    // contract's byte count has to cover that.
    PlaceholderArt::paint(frame.data(), 1920, 1080, 7680);
    for (auto _ : state) benchmark::DoNotOptimize(FrameAnalysis::analyze(frame, 1920, 1080, 7680));
}
BENCHMARK(BM_AnalyzePlaceholderFrame);

void BM_SampledHash(benchmark::State& state) {
    const auto frame = bgraPattern(1920, 1080);
    for (auto _ : state) benchmark::DoNotOptimize(FrameAnalysis::sampledHash(frame, 1920, 1080, 7680));
}
BENCHMARK(BM_SampledHash);

void BM_PlaceholderMatch(benchmark::State& state) {
    std::vector<uint8_t> frame(CameraContract::placeholderByteCount);
    PlaceholderArt::paint(frame.data(), 1920, 1080, 7680);
    // The frame is its own reference, so the time is that of a perfect match.
    for (auto _ : state) benchmark::DoNotOptimize(FrameAnalysis::placeholderMatch(frame, 1920, 1080, 7680, frame));
}
BENCHMARK(BM_PlaceholderMatch);

void BM_Read2vuyFrame(benchmark::State& state) {
    const auto bgra = bgraPattern(1920, 1080);
    // Two pixels share four bytes in this format, so a row is 1920 x 2 = 3840 bytes, half the BGRA
    // row.
    CameraFrame frame{PixelFormat::yuv422, 1920, 1080, 3840, std::vector<uint8_t>(3840 * 1080), 0};
    YUVConverter::convertRows(bgra.data(), 7680, frame.bytes.data(), 3840, 1920, 1080);
    for (auto _ : state) benchmark::DoNotOptimize(CameraFrames::read(frame));
}
BENCHMARK(BM_Read2vuyFrame)->Unit(benchmark::kMillisecond);

void BM_RenderPattern(benchmark::State& state) {
    const auto w = state.range(0), h = state.range(1);
    uint32_t seq = 0;
    for (auto _ : state) {
        // The number changes on each pass, so the loop does not time one repeated picture.
        ++seq;
        benchmark::DoNotOptimize(TestPattern::render(seq, seq, w, h));
    }
}
BENCHMARK(BM_RenderPattern)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

void BM_PatternJpeg(benchmark::State& state) {
    const auto w = state.range(0), h = state.range(1);
    uint32_t seq = 0;
    for (auto _ : state) {
        ++seq;
        benchmark::DoNotOptimize(TestPattern::jpeg(seq, seq, w, h, 0.8));
    }
}
BENCHMARK(BM_PatternJpeg)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

void BM_AccumulateAndReport(benchmark::State& state) {
    // One hour at 30 frames a second, then the report.
    for (auto _ : state) {
        // Built inside the loop so that each pass covers one hour; a kept one would carry
        // observations over into the next pass.
        CamTestAccumulator acc(3600);
        FrameObservation o;
        o.frameClass = FrameClass::strip;
        o.patchError = 3;
        o.quadrantsOK = true;
        o.contentRect = PixelRect{0, 0, 1920, 1080};
        for (uint32_t i = 1; i <= 108000; ++i) {
            o.seq = i;
            o.ms = i * 33;
            // Frame 30 comes at 1.0 s with a stamp of 990 ms and a last argument of 1030, 40 above
            // the stamp as for each frame.
            acc.add(o, i, i / 30.0, 1.7e12 + i * 33.3, i * 33 + 40);
        }
        benchmark::DoNotOptimize(acc.report().json());
    }
}
BENCHMARK(BM_AccumulateAndReport)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mirola
BENCHMARK_MAIN();
