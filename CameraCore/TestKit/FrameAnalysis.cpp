/*
 * Works out which kind of test picture a BGRA frame shows and measures it. analyze() first checks
 * that the buffer holds the frame, then tries the tests from most to least specific: checksummed
 * bit strips, a magenta fill, and finally the fixed background and patch colours that tell block,
 * placeholder and card apart. The tests sample averaged squares through Pixels, which makes them
 * tolerant of noise and scaling. sampledHash() and placeholderMatch() stand apart from that and
 * read a grid of single pixels. Nothing is kept between frames.
 */
#include "CameraCore/TestKit/FrameAnalysis.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "CameraCore/TestKit/TestPattern.h"

namespace mirola {

namespace {

// The order must follow the FrameClass enumerators, because rawValue and frameClassNamed convert
// between position and enum value by a cast.
constexpr std::array<std::string_view, 6> classNames{"strip", "fakesink", "block", "placeholder", "card", "other"};

struct Colour {
    double r = 0;
    double g = 0;
    double b = 0;
};

// Each channel is compared by itself and the limit is inclusive: with t = 10 a difference of 10
// passes and 10.5 does not.
bool within(const Colour& c, double r, double g, double b, double t) {
    return std::abs(c.r - r) <= t && std::abs(c.g - g) <= t && std::abs(c.b - b) <= t;
}
bool within(const Colour& c, RGB8 ref, double t) { return within(c, ref.r, ref.g, ref.b, t); }

// Positions given as fractions become pixel indices by truncation.
int64_t index(double v) { return static_cast<int64_t>(v); }

// A view that neither owns nor checks the buffer, so holdsFrame must have passed first. Width and
// height must be at least 1, or the clamps in average() get an upper bound below the lower one.
class Pixels {
public:
    Pixels(const uint8_t* base, int64_t width, int64_t height, int64_t bytesPerRow)
        : base_(base), width_(width), height_(height), bytesPerRow_(bytesPerRow) {}

    int64_t width() const { return width_; }
    int64_t height() const { return height_; }

    // Mean colour of the square of side 2 * radius + 1 around (x, y), cut
    // down at the frame's edges; alpha ignored.
    Colour average(int64_t x, int64_t y, int64_t radius) const {
        // The centre is moved into the frame before the square is cut. In a 1920 wide frame, x =
        // 2000 with radius 4 becomes 1919 and covers columns 1915 to 1919.
        x = std::clamp<int64_t>(x, 0, width_ - 1);
        y = std::clamp<int64_t>(y, 0, height_ - 1);
        const int64_t x0 = std::max<int64_t>(0, x - radius), x1 = std::min(width_ - 1, x + radius);
        const int64_t y0 = std::max<int64_t>(0, y - radius), y1 = std::min(height_ - 1, y + radius);
        uint64_t r = 0, g = 0, b = 0;
        for (int64_t row = y0; row <= y1; ++row) {
            // Rows are stepped by bytesPerRow because they may end in padding; each pixel is four
            // bytes in the order B, G, R, A.
            const uint8_t* p = base_ + row * bytesPerRow_ + x0 * 4;
            for (int64_t col = x0; col <= x1; ++col, p += 4) {
                b += p[0];
                g += p[1];
                r += p[2];
            }
        }
        // Divides by the pixels really summed, so edges do not darken the mean: at a corner radius
        // 4 covers 25 pixels, not 81.
        const auto n = static_cast<double>((x1 - x0 + 1) * (y1 - y0 + 1));
        return {static_cast<double>(r) / n, static_cast<double>(g) / n, static_cast<double>(b) / n};
    }

private:
    const uint8_t* base_;
    int64_t width_;
    int64_t height_;
    int64_t bytesPerRow_;
};

struct Strip {
    uint32_t seq;
    uint32_t ms;
};

// Lists where the pattern may sit in a frame of this size: filling it, or centred with bars at the
// sides (555 + 810 + 555 = 1920 and 240 + 1440 + 240 = 1920). Other sizes get an empty list, so no
// strip is looked for.
const std::vector<PixelRect>& searchRects(int64_t width, int64_t height) {
    static const std::vector<PixelRect> landscape{{0, 0, 1920, 1080}, {555, 0, 810, 1080}, {240, 0, 1440, 1080}};
    static const std::vector<PixelRect> portrait{{0, 0, 1080, 1440}};
    static const std::vector<PixelRect> none;
    if (width == CameraContract::width && height == CameraContract::height) return landscape;
    if (width == CameraContract::portraitWidth && height == CameraContract::portraitHeight) return portrait;
    return none;
}

// Reads 80 equal cells from left to right, highest bit first: 32 for seq, 32 for ms and 16 for the
// checksum. Noise or ordinary picture content is turned away by the checksum alone.
std::optional<Strip> decodeStrip(const Pixels& px, const PixelRect& rect, int64_t y) {
    uint64_t bits = 0;  // the first 64 cells
    uint16_t stored = 0;
    const double w = static_cast<double>(rect.w);
    for (int i = 0; i < 80; ++i) {
        // Aims at the middle of the cell. At width 1920 a cell is 24 pixels wide, so cell 0 is
        // read at x = 12 and cell 79 at 1908.
        const int64_t x = index((i + 0.5) * w / 80 + static_cast<double>(rect.x));
        const Colour c = px.average(x, y, 1);
        // Rec. 709 luma weights, cut at mid-grey, so a cell need not be pure black or white.
        const bool one = 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b >= 128;
        if (i < 64)
            bits = (bits << 1) | (one ? 1u : 0u);
        else
            stored = static_cast<uint16_t>((stored << 1) | (one ? 1u : 0u));
    }
    const Strip strip{static_cast<uint32_t>(bits >> 32), static_cast<uint32_t>(bits)};
    if (TestPattern::stripCRC(strip.seq, strip.ms) != stored) return std::nullopt;
    return strip;
}

// Samples the centre of each quadrant, in the order top left, top right, bottom left, bottom
// right, and requires the nearest reference colour to have the same index. No tolerance is
// involved, so a colour shift passes as long as the right reference stays nearest.
bool quadrantsMatch(const Pixels& px, const PixelRect& rect) {
    static constexpr std::array<std::array<double, 2>, 4> points{{{0.25, 0.25}, {0.75, 0.25}, {0.25, 0.75}, {0.75, 0.75}}};
    for (size_t i = 0; i < points.size(); ++i) {
        const Colour c = px.average(index(static_cast<double>(rect.x) + points[i][0] * static_cast<double>(rect.w)),
                                    index(static_cast<double>(rect.y) + points[i][1] * static_cast<double>(rect.h)), 4);
        size_t nearest = 0;
        double best = 0;
        for (size_t k = 0; k < TestPattern::quadrantRGB.size(); ++k) {
            const RGB8 q = TestPattern::quadrantRGB[k];
            const double d = (c.r - q.r) * (c.r - q.r) + (c.g - q.g) * (c.g - q.g) + (c.b - q.b) * (c.b - q.b);
            if (k == 0 || d < best) {  // on a tie the lower index stays
                best = d;
                nearest = k;
            }
        }
        if (nearest != i) return false;
    }
    return true;
}

// The error is that of the worst channel, rounded: differences of 3.2, 7.6 and 1.0 give 8.
int64_t patchError(const TestPatternPatch& patch, const Pixels& px, const PixelRect& rect) {
    const Colour c = px.average(index(static_cast<double>(rect.x) + patch.cx * static_cast<double>(rect.w)),
                                index(static_cast<double>(rect.y) + patch.cy * static_cast<double>(rect.h)), 4);
    const double e = std::max({std::abs(c.r - patch.r), std::abs(c.g - patch.g), std::abs(c.b - patch.b)});
    return static_cast<int64_t>(std::round(e));
}

std::optional<FrameObservation> decodeStrips(const Pixels& px, const PixelRect& rect) {
    const double y = static_cast<double>(rect.y), h = static_cast<double>(rect.h);
    // The rows lie h / 72 inside the top and bottom edges: 15 and 1065 for a height of 1080, 20
    // and 1420 for 1440.
    const auto top = decodeStrip(px, rect, index(y + h / 72));
    const auto bottom = decodeStrip(px, rect, index((y + h) - h / 72));
    if (!top && !bottom) return std::nullopt;
    // One readable strip is enough; if both can be read, the top one supplies the values.
    const Strip s = top ? *top : *bottom;
    FrameObservation o;
    o.frameClass = FrameClass::strip;
    o.seq = s.seq;
    o.ms = s.ms;
    // A mismatch needs two valid strips that disagree. A strip that failed its checksum does not
    // count as one.
    o.stripMismatch = top && bottom && (top->seq != bottom->seq || top->ms != bottom->ms);
    int64_t worst = 0;
    for (const auto& patch : TestPattern::patches) worst = std::max(worst, patchError(patch, px, rect));
    o.patchError = worst;
    o.quadrantsOK = quadrantsMatch(px, rect);
    o.contentRect = rect;
    return o;
}

bool backgroundMatches(const Pixels& px) {
    return within(px.average(16, 16, 4), CameraContract::placeholderBackgroundRGB, FrameAnalysis::colourTolerance) &&
           within(px.average(32, 1000, 4), CameraContract::placeholderBackgroundRGB, FrameAnalysis::colourTolerance);
}

// Tests the centre and four points 16 pixels in from the corners. The 17 accounts for the last
// column being x + w - 1: with x = 100 and w = 200 the points are 116 and 283, each 16 from its
// edge.
bool blockFills(const PixelRect& r, const Pixels& px) {
    const std::array<std::array<int64_t, 2>, 5> points{{{r.x + r.w / 2, r.y + r.h / 2},
                                                        {r.x + 16, r.y + 16},
                                                        {r.x + r.w - 17, r.y + 16},
                                                        {r.x + 16, r.y + r.h - 17},
                                                        {r.x + r.w - 17, r.y + r.h - 17}}};
    for (const auto& p : points) {
        const Colour c = px.average(p[0], p[1], 4);
        // The darkest channel decides, so a bright but strongly coloured area does not pass.
        if (std::min({c.r, c.g, c.b}) < FrameAnalysis::blockMinChannel) return false;
    }
    return true;
}

FrameObservation classified(FrameClass c) {
    FrameObservation o;
    o.frameClass = c;
    return o;
}

}  // namespace

// A value outside the table reads as "other" instead of indexing past its end.
std::string_view rawValue(FrameClass frameClass) {
    const auto i = static_cast<size_t>(frameClass);
    return i < classNames.size() ? classNames[i] : "other";
}

std::optional<FrameClass> frameClassNamed(std::string_view raw) {
    for (size_t i = 0; i < classNames.size(); ++i)
        if (classNames[i] == raw) return static_cast<FrameClass>(i);
    return std::nullopt;
}

namespace FrameAnalysis {

// The last row needs only its pixels, not its padding: 1920 x 1080 with 7808 bytes per row needs
// 1079 * 7808 + 7680 = 8432512 bytes. Sizes whose product overflows are refused, so the later
// pointer arithmetic stays within the span.
bool holdsFrame(std::span<const uint8_t> bgra, int64_t width, int64_t height, int64_t bytesPerRow) {
    if (width < 1 || height < 1 || bgra.data() == nullptr) return false;
    int64_t rowBytes = 0, before = 0, needed = 0;
    if (__builtin_mul_overflow(width, int64_t{4}, &rowBytes) || bytesPerRow < rowBytes) return false;
    if (__builtin_mul_overflow(height - 1, bytesPerRow, &before) || __builtin_add_overflow(before, rowBytes, &needed))
        return false;
    return static_cast<uint64_t>(needed) <= bgra.size();
}

FrameObservation analyze(std::span<const uint8_t> bgra, int64_t width, int64_t height, int64_t bytesPerRow) {
    if (width < minEdge || height < minEdge || !holdsFrame(bgra, width, height, bytesPerRow)) return {};
    const Pixels px(bgra.data(), width, height, bytesPerRow);

    // Strips go first because their checksum is stronger evidence than any colour match. The first
    // rectangle that decodes wins.
    for (const PixelRect& rect : searchRects(width, height))
        if (auto found = decodeStrips(px, rect)) return *found;

    static constexpr std::array<std::array<double, 2>, 5> magentaPoints{
        {{0.5, 0.5}, {0.25, 0.25}, {0.75, 0.25}, {0.25, 0.75}, {0.75, 0.75}}};
    const double w = static_cast<double>(width), h = static_cast<double>(height);
    // All five points must be magenta, so a magenta object in one part of the picture is not
    // enough.
    const bool magenta = std::all_of(magentaPoints.begin(), magentaPoints.end(), [&](const auto& p) {
        return within(px.average(index(p[0] * w), index(p[1] * h), 4), 255, 0, 255, magentaTolerance);
    });
    if (magenta) return classified(FrameClass::fakesink);

    // The remaining tests use fixed pixel positions, which only make sense at this exact size.
    if (width != CameraContract::width || height != CameraContract::height) return {};
    if (!backgroundMatches(px)) return {};
    const PixelRect& patch = CameraContract::knownPatchRect;
    const Colour marker = px.average(patch.x + patch.w / 2, patch.y + patch.h / 2, 4);
    // Placeholder and card share the background, and the patch colour separates them. A block
    // frame has the placeholder's patch plus one filled block, so the blocks are tried before
    // settling on placeholder; the lowest filled index is reported.
    if (within(marker, CameraContract::placeholderPatchRGB, colourTolerance)) {
        const auto& blocks = CameraContract::blockRects();
        for (size_t i = 0; i < blocks.size(); ++i) {
            if (blockFills(blocks[i], px)) {
                FrameObservation o = classified(FrameClass::block);
                o.blockIndex = static_cast<int64_t>(i);
                return o;
            }
        }
        return classified(FrameClass::placeholder);
    }
    if (within(marker, cardPatchRGB, colourTolerance)) return classified(FrameClass::card);
    return {};
}

// FNV-1a over all four bytes of every eighth pixel in every eighth row, 32400 pixels at 1920 x
// 1080. Changes that fall between the sampled pixels leave the hash the same, and a frame that
// fails holdsFrame gives the bare offset basis.
uint64_t sampledHash(std::span<const uint8_t> bgra, int64_t width, int64_t height, int64_t bytesPerRow) {
    uint64_t hash = fnvOffsetBasis;
    if (!holdsFrame(bgra, width, height, bytesPerRow)) return hash;
    for (int64_t y = 0; y < height; y += 8) {
        const uint8_t* row = bgra.data() + y * bytesPerRow;
        for (int64_t x = 0; x < width; x += 8) {
            for (int k = 0; k < 4; ++k) {
                hash ^= row[x * 4 + k];
                hash *= fnvPrime;
            }
        }
    }
    return hash;
}

// Returns the share of grid points, from 0 to 1, whose B, G and R each lie within 2 of the
// reference; alpha is ignored. nullopt means the two could not be compared, which is different
// from 0, where no point matched.
std::optional<double> placeholderMatch(std::span<const uint8_t> bgra, int64_t width, int64_t height,
                                       int64_t bytesPerRow, std::span<const uint8_t> reference) {
    constexpr int64_t W = CameraContract::width, H = CameraContract::height, stride = W * 4;
    if (width != W || height != H || bytesPerRow < stride || !holdsFrame(bgra, width, height, bytesPerRow)) return std::nullopt;
    if (reference.size() != static_cast<size_t>(CameraContract::placeholderByteCount)) return std::nullopt;
    int64_t matching = 0, points = 0;
    for (int64_t y = 0; y < H; y += 8) {
        for (int64_t x = 0; x < W; x += 8) {
            ++points;
            const uint8_t* f = bgra.data() + y * bytesPerRow + x * 4;
            // The reference has no row padding, so it uses its own stride and not the frame's
            // bytesPerRow.
            const uint8_t* r = reference.data() + y * stride + x * 4;
            if (std::abs(f[0] - r[0]) <= 2 && std::abs(f[1] - r[1]) <= 2 && std::abs(f[2] - r[2]) <= 2) ++matching;
        }
    }
    return static_cast<double>(matching) / static_cast<double>(points);
}

}  // namespace FrameAnalysis

}  // namespace mirola
