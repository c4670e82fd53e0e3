// The computer camera's per-picture copy (YUYV and MJPEG at 1080p into a
// pooled BGRA buffer) and the tile thumbnails: a 1080p phone JPEG decoded
// scaled, and a 1080p camera frame scaled to 640 wide.
#include <benchmark/benchmark.h>

#include <vector>

#include "Sources/Vantry/BufferCopier.h"
#include "Sources/Vantry/Thumbnails.h"
#include "tests/Support/Jpeg.h"

namespace mirola {
namespace {

std::vector<uint8_t> jpeg1080() { return test::rampJpeg1080(TJSAMP_422); }

void BM_CopyYUYV1080(benchmark::State& state) {
    std::vector<uint8_t> yuyv(1920 * 1080 * 2, 0x80);
    BufferCopier copier;
    CaptureFrame frame{fourccYUYV, 1920, 1080, 1920 * 2, yuyv};
    for (auto _ : state) benchmark::DoNotOptimize(copier.copy(frame));
}
BENCHMARK(BM_CopyYUYV1080)->Unit(benchmark::kMillisecond);

void BM_CopyMJPEG1080(benchmark::State& state) {
    auto bytes = jpeg1080();
    BufferCopier copier;
    CaptureFrame frame{fourccMJPEG, 1920, 1080, 0, bytes};
    for (auto _ : state) benchmark::DoNotOptimize(copier.copy(frame));
}
BENCHMARK(BM_CopyMJPEG1080)->Unit(benchmark::kMillisecond);

void BM_PhoneThumbnail1080(benchmark::State& state) {
    auto bytes = jpeg1080();
    for (auto _ : state) benchmark::DoNotOptimize(Thumbnails::fromJPEG(bytes));
}
BENCHMARK(BM_PhoneThumbnail1080)->Unit(benchmark::kMillisecond);

void BM_CameraThumbnail1080(benchmark::State& state) {
    auto frame = PixelBuffer::make(PixelFormat::bgra, 1920, 1080);
    for (auto _ : state) benchmark::DoNotOptimize(Thumbnails::fromBuffer(*frame));
}
BENCHMARK(BM_CameraThumbnail1080)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mirola
BENCHMARK_MAIN();
