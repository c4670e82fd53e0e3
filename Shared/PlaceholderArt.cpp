/*
 * Draws the placeholder straight into the caller's memory, using a small canvas that fills
 * rectangles and discs with opaque colour. Shapes are laid over one another, so the order of the
 * calls decides what stays visible.
 */
#include "Shared/PlaceholderArt.h"

#include <algorithm>

#include "Shared/CameraContract.h"

namespace mirola {

namespace {

// A view of memory it does not own; the caller keeps the buffer alive while drawing.
struct Canvas {
    uint8_t* base;
    int64_t width;
    int64_t height;
    size_t bytesPerRow;

    // Does no bounds check: fill and disc clip their loops before calling it.
    void put(int64_t x, int64_t y, RGB8 c) const {
        uint8_t* p = base + static_cast<size_t>(y) * bytesPerRow + static_cast<size_t>(x) * 4;
        p[0] = c.b;
        p[1] = c.g;
        p[2] = c.r;
        p[3] = 255;
    }

    // Inclusive rows and columns, clipped to the picture.
    void fill(int64_t top, int64_t bottom, int64_t left, int64_t right, RGB8 c) const {
        top = std::max<int64_t>(top, 0);
        left = std::max<int64_t>(left, 0);
        bottom = std::min(bottom, height - 1);
        right = std::min(right, width - 1);
        for (int64_t y = top; y <= bottom; ++y)
            for (int64_t x = left; x <= right; ++x) put(x, y, c);
    }

    void disc(int64_t cx, int64_t cy, int64_t radius, RGB8 c) const {
        const int64_t r2 = radius * radius;
        // Bounds are inclusive, so radius 50 spans 101 pixels, and clamping them first keeps small
        // pictures from being written outside.
        for (int64_t y = std::max<int64_t>(cy - radius, 0); y <= std::min(cy + radius, height - 1); ++y)
            for (int64_t x = std::max<int64_t>(cx - radius, 0); x <= std::min(cx + radius, width - 1); ++x)
                if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r2) put(x, y, c);
    }
};

constexpr RGB8 glyphGrey{70, 74, 82};

}  // namespace

void PlaceholderArt::paint(uint8_t* base, int64_t width, int64_t height, size_t bytesPerRow) {
    // Dividing the stride rather than multiplying the width keeps the check from overflowing; a
    // width of 1920 needs at least 7680 bytes per row.
    if (base == nullptr || width <= 0 || height <= 0 || bytesPerRow / 4 < static_cast<uint64_t>(width)) return;
    const Canvas canvas{base, width, height, bytesPerRow};
    const RGB8 background = CameraContract::placeholderBackgroundRGB;
    const PixelRect patch = CameraContract::knownPatchRect;
    const int64_t cx = width / 2;
    const int64_t cy = height / 2;

    canvas.fill(0, height - 1, 0, width - 1, background);
    canvas.fill(patch.y, patch.y + patch.h - 1, patch.x, patch.x + patch.w - 1, CameraContract::placeholderPatchRGB);
    // At 1920 x 1080 the centre is (960, 540), so the body covers columns 800 to 1119 and rows 420
    // to 659.
    canvas.fill(cy - 120, cy + 119, cx - 160, cx + 159, glyphGrey);  // body
    canvas.fill(cy - 160, cy - 121, cx - 80, cx + 19, glyphGrey);    // top bump
    // Goes over the body and under the lens, leaving a background ring between radius 50 and 80.
    canvas.disc(cx, cy, 80, background);                             // ring cut-out
    canvas.disc(cx, cy, 50, glyphGrey);                              // lens
}

}  // namespace mirola
