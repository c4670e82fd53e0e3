// Decode plus compose of a camera-like 1920x1080 JPEG against a bare
// TurboJPEG decode of the same bytes, and the other per-frame picture work.
// Run: build/bench/Camera/bench_camera
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "CameraCore/Camera/Compositor.h"
#include "Shared/YUVConverter.h"
#include "tests/Support/Jpeg.h"

namespace mirola {
namespace {

// Smooth light falloff, some texture and sensor noise: a 1920x1080 frame at
// quality 90 comes out near the 300 KB a phone sends.
std::vector<uint8_t> cameraLikeJpeg(int width, int height) {
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    // The fixed seed makes each run of the same build encode the same picture, so timings and
    // jpegKB can be compared between runs.
    std::mt19937 noise(7);
    std::normal_distribution<double> grain(0, 4.0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const double fx = x / static_cast<double>(width), fy = y / static_cast<double>(height);
            // Brightest off centre: at fx 0.4, fy 0.45 both cosines are 1 and light is 1.0; at the
            // bottom right corner it falls to about 0.55 + 0.45 * 0.25 * 0.45 = 0.60.
            const double light = 0.55 + 0.45 * std::cos((fx - 0.4) * 2.2) * std::cos((fy - 0.45) * 2.0);
            const double texture = 18 * std::sin(x * 0.045 + 3 * std::sin(y * 0.013)) * std::sin(y * 0.031);
            uint8_t* p = &rgb[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3];
            const double base[3] = {150 + 60 * fx, 120 + 40 * fy, 100 + 50 * (1 - fx)};
            // Grain is drawn anew for each channel. A normal distribution has no bounds, and
            // casting a double outside 0 to 255 to uint8_t is undefined, hence the clamp before
            // the cast.
            for (int c = 0; c < 3; ++c)
                p[c] = static_cast<uint8_t>(std::clamp(base[c] * light + texture + grain(noise), 0.0, 255.0));
        }
    // Rows are packed at width * 3 bytes, which is what a pitch of 0 means to TurboJPEG.
    return test::jpegOf(rgb.data(), width, 0, height, TJPF_RGB);
}

const std::vector<uint8_t>& landscapeJpeg() {
    // Encoded once, on the first call, and shared by the benchmarks. Call it before the timing
    // loop, as they do, or the first iteration also pays for making the picture.
    static const std::vector<uint8_t> jpeg = cameraLikeJpeg(1920, 1080);
    return jpeg;
}

// The floor for the decoding figures: handle and output buffer are made once outside the loop, so
// only the decompression to BGRA is timed.
void BM_BareTurboJpegDecode(benchmark::State& state) {
    const auto& jpeg = landscapeJpeg();
    tjhandle h = tjInitDecompress();
    std::vector<uint8_t> pixels(1920 * 1080 * 4);
    for (auto _ : state) {
        if (tjDecompress2(h, jpeg.data(), jpeg.size(), pixels.data(), 1920, 1920 * 4, 1080, TJPF_BGRA, 0) != 0)
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(pixels.data());
    }
    tjDestroy(h);
    state.counters["jpegKB"] = static_cast<double>(jpeg.size()) / 1024.0;
}
BENCHMARK(BM_BareTurboJpegDecode)->Unit(benchmark::kMillisecond);

// Same bytes as the bare decode, so the difference between the two is what Compositor adds. The
// compositor outlives the loop and the buffer does not: it is let go at the end of each iteration,
// before the next compose.
void BM_DecodeAndCompose(benchmark::State& state) {
    const auto& jpeg = landscapeJpeg();
    Compositor compositor;
    for (auto _ : state) {
        auto image = Compositor::decode(jpeg);
        if (!image) state.SkipWithError("decode failed");
        auto buffer = compositor.compose(*image, PixelSize{1920, 1080});
        if (!buffer) state.SkipWithError("compose failed");
        benchmark::DoNotOptimize(buffer->data());
    }
    // One buffer serves the whole stream once the previous frame is let go.
    state.counters["canvasBuffers"] = static_cast<double>(compositor.pool({1920, 1080})->allocatedCount());
}
BENCHMARK(BM_DecodeAndCompose)->Unit(benchmark::kMillisecond);

// The picture is static because the library may call this function several times while it settles
// on an iteration count. Scaled to a height of 1080 it is only 1080 * 1080 / 1920 = 607.5 wide, so
// about two thirds of the canvas is left to fill.
void BM_ComposeUprightWithSoftFill(benchmark::State& state) {
    static const auto upright = Compositor::decode(cameraLikeJpeg(1080, 1920));
    Compositor compositor;
    for (auto _ : state) {
        auto buffer = compositor.compose(*upright, PixelSize{1920, 1080});
        benchmark::DoNotOptimize(buffer->data());
    }
}
BENCHMARK(BM_ComposeUprightWithSoftFill)->Unit(benchmark::kMillisecond);

void BM_ComposeFourTileProgram(benchmark::State& state) {
    const auto image = Compositor::decode(landscapeJpeg());
    // There is no picture for "d", though the tiles below include it: this scene also covers a
    // tile whose camera has nothing to show.
    const std::map<std::string, ImageRef> images{{"a", image}, {"b", image}, {"c", image}};
    // Two tiles and an 8 pixel gap span the canvas exactly: 956 + 8 + 956 = 1920 and 536 + 8 + 536
    // = 1080.
    const std::vector<VantryTile> tiles{{"a", {0, 0, 956, 536}, TileFit::fill},
                                        {"b", {964, 0, 956, 536}, TileFit::fit},
                                        {"c", {0, 544, 956, 536}, TileFit::fill},
                                        {"d", {964, 544, 956, 536}, TileFit::fill}};
    Compositor compositor;
    for (auto _ : state) {
        auto buffer = compositor.composeScene(tiles, images, {1920, 1080});
        benchmark::DoNotOptimize(buffer->data());
    }
}
BENCHMARK(BM_ComposeFourTileProgram)->Unit(benchmark::kMillisecond);

// The program of four phones in a grid as it runs: each 1920x1080 picture
// decoded at half size (960x540) into a 956x536 tile.
void BM_DecodeHalfForGridTile(benchmark::State& state) {
    const auto& jpeg = landscapeJpeg();
    for (auto _ : state) {
        // The callback names the size wanted. JPEG scaling goes in eighths: 4/8 gives 960x540,
        // which covers 956x536, while 3/8 gives 720x405, which does not. The width check below
        // stops a full-size decode from passing as this figure.
        auto decoded = Compositor::decode(jpeg, [](PixelSize) { return PixelSize{956, 536}; });
        if (!decoded.image || decoded.image->width() != 960) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(decoded.image->pixels());
    }
}
BENCHMARK(BM_DecodeHalfForGridTile)->Unit(benchmark::kMillisecond);

// Decoding and tile geometry are done before the loop, so only the composing is timed. All four
// cameras share one half-size picture, which is nearly the size of its tile.
void BM_ComposeFourPhoneGrid(benchmark::State& state) {
    const auto half = Compositor::decode(landscapeJpeg(), [](PixelSize) { return PixelSize{956, 536}; }).image;
    const std::map<std::string, ImageRef> images{{"a", half}, {"b", half}, {"c", half}, {"d", half}};
    VantryScene scene;
    scene.layout = LayoutKind::grid;
    scene.cameras = {"a", "b", "c", "d"};
    const auto tiles = VantryGeometry::tiles(scene, {1920, 1080});
    Compositor compositor;
    for (auto _ : state) {
        auto buffer = compositor.composeScene(tiles, images, {1920, 1080});
        benchmark::DoNotOptimize(buffer->data());
    }
}
BENCHMARK(BM_ComposeFourPhoneGrid)->Unit(benchmark::kMillisecond);

void BM_NotConnectedCard(benchmark::State& state) {
    Compositor compositor;
    for (auto _ : state) {
        auto buffer = compositor.makeCard({1920, 1080});
        benchmark::DoNotOptimize(buffer->data());
    }
}
BENCHMARK(BM_NotConnectedCard)->Unit(benchmark::kMillisecond);

// The frame is composed once and held through the loop, so its canvas stays in use and only the
// conversion is timed.
void BM_Convert2vuy(benchmark::State& state) {
    const auto image = Compositor::decode(landscapeJpeg());
    Compositor compositor;
    auto frame = compositor.compose(*image, PixelSize{1920, 1080});
    YUVConverter converter;
    for (auto _ : state) {
        auto out = converter.convert(*frame);
        benchmark::DoNotOptimize(out->data());
    }
}
BENCHMARK(BM_Convert2vuy)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mirola

// Supplies main, which runs every benchmark registered above; --benchmark_filter picks some of
// them.
BENCHMARK_MAIN();
