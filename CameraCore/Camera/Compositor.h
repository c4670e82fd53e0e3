#pragma once
// Every piece of picture work of the camera road: decoding phone JPEGs,
// fitting a picture onto a virtual camera's canvas over a soft blurred fill,
// drawing the multi-camera program and the "Phone not connected" card. Output
// buffers come from one pool per canvas size and carry BT.709 / sRGB tags.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "CameraCore/Vantry/VantryGeometry.h"
#include "Platform/Pixels/Image.h"
#include "Platform/Pixels/PixelBufferPool.h"
#include "Shared/CameraContract.h"

namespace mirola {

struct CompositorGeometry {
    // Larger pictures are refused before a pixel is decoded.
    static constexpr int64_t maxDecodedEdge = 4096;
    static constexpr PixelSize landscapeCanvas{1920, 1080};
    static constexpr PixelSize portraitCanvas{1080, 1440};
    // The soft fill is this thumbnail stretched up: a cheap blur.
    static constexpr PixelSize softFillSize{64, 36};
    static constexpr double softFillDarkening = 0.45;
    // A fill tile shows a picture at most this much larger than the tile at
    // its own size, cut around the same centre: a half-size 1920 x 1080
    // picture in a 956 x 536 grid tile would otherwise be resampled by 0.996,
    // which blurs it and costs a filter pass for a shift of 2 pixels at the
    // tile's edges.
    static constexpr double fillCropsUpTo = 0.005;

    // The portrait canvas for an upright source when pass-through is on,
    // else the landscape canvas.
    static PixelSize canvas(PixelSize source, bool passThrough1440);
    // Where a source lands on a canvas (top-left origin), aspect kept and
    // centred; the whole canvas when within a pixel of it; zero for an empty
    // source.
    static PixelRect fitRect(PixelSize source, PixelSize canvas);
    // Card text inside a tile: scaled from 56 points at 1920 wide, at least 20.
    static double cardFontSize(double tileWidth);
};

class Compositor {
public:
    using CanvasSize = PixelSize;
    static constexpr std::string_view cardText = "Phone not connected";
    static constexpr RGB8 cardBackgroundRGB{28, 30, 34};
    static constexpr RGB8 cardPatchRGB{40, 44, 52};
    static constexpr double cardTextGrey = 0.82;
    static constexpr RGB8 programBackgroundRGB{22, 24, 31};
    static constexpr double cardFontSize = 56;
    static constexpr double cardMinFontSize = 20;

    Compositor() = default;
    Compositor(const Compositor&) = delete;
    Compositor& operator=(const Compositor&) = delete;

    // JPEG bytes to an opaque image; none when undecodable, damaged or larger
    // than maxDecodedEdge either way. Safe from any thread.
    static ImageRef decode(std::span<const uint8_t> jpeg);
    // A picture decoded at the size it is shown: by the largest of TurboJPEG's
    // 1/2, 1/4 and 1/8 steps that keeps it at least `shownSize(source)` on
    // both edges (whole when the shown size is over half the picture's).
    struct Decoded {
        ImageRef image;
        PixelSize source;  // the picture's own size
    };
    using ShownSize = std::function<PixelSize(PixelSize source)>;
    static Decoded decode(std::span<const uint8_t> jpeg, const ShownSize& shownSize);
    // The denominator of that step for a picture of `source` shown at `shown`: 1, 2, 4 or 8.
    static int scaleDenominator(PixelSize source, PixelSize shown);
    // A view of a 'BGRA' buffer (a Mac camera frame); none for other formats.
    static ImageRef image(std::shared_ptr<const PixelBuffer> buffer);

    // The rest change the pools: one thread or queue per instance.
    PixelBufferRef compose(const Image& image, CanvasSize canvas);
    PixelBufferRef compose(const Image& image, bool passThrough1440);
    PixelBufferRef composeScene(const std::vector<VantryTile>& tiles, const std::map<std::string, ImageRef>& images,
                                CanvasSize canvas);
    PixelBufferRef makeCard(CanvasSize canvas);
    // The card inside one rectangle of a 'BGRA' buffer, clipped to it.
    void drawCard(const VantryRect& rect, PixelBuffer& target);

    PixelBufferRef makeBuffer(CanvasSize size);
    PixelBufferPoolRef pool(CanvasSize size);
    // Lets go of the pooled buffers nobody took for a while, its canvases'
    // and the decoded pictures' (shared by every compositor); answers how
    // many buffers those pools still hold, free or in use.
    size_t letGoOfStale();

    // Packed as one little-endian word, i.e. B, G, R, A in memory; alpha 255.
    static constexpr uint32_t color(uint8_t r, uint8_t g, uint8_t b) {
        return 0xFF000000u | (uint32_t(r) << 16) | (uint32_t(g) << 8) | uint32_t(b);
    }

private:
    // The soft fill stretched over `area`, drawn where none of `covered` lies.
    void softFill(const Image& image, PixelBuffer& target, const PixelRect& area,
                  const std::vector<PixelRect>& covered = {});
    bool drawImage(const Image& image, PixelBuffer& target, const PixelRect& placement, const PixelRect& clip);

    std::unordered_map<PixelSize, PixelBufferPoolRef> pools_;
    std::vector<uint8_t> thumbnail_;  // the soft fill's small picture
    std::vector<uint8_t> scratch_;    // scaled pictures that must be blended
};

}  // namespace mirola
