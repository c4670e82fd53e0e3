/*
 * Draws a numbered picture and encodes its number and time stamp into it. A size check guards the
 * drawing, which works on an in-memory canvas from back to front: quadrants, triangle, patches,
 * then the strips with the bits. The bits are built from the two numbers and a checksum over them,
 * so a reader can tell a damaged strip from a good one. The JPEG form renders the same picture
 * first and compresses it, and either form gives none instead of a partial result.
 */
#include "CameraCore/TestKit/TestPattern.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

namespace mirola::TestPattern {

namespace {

struct Point {
    double x;
    double y;
};

std::array<uint8_t, 4> bigEndianBytes(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}

// Highest of the low `count` bits first: v = 5 with count = 4 appends 0, 1, 0, 1. The count must
// not exceed 32.
void appendBits(std::vector<bool>& out, uint32_t v, int count) {
    for (int i = 0; i < count; ++i) out.push_back(((v >> (count - 1 - i)) & 1u) != 0);
}

// Declared early because render(), outside this unnamed namespace, calls it before its definition.
RGBAImage draw(uint32_t seq, uint32_t ms, int64_t width, int64_t height);

// Rounds halves away from zero, as the picture's geometry is defined.
int64_t roundHalfAway(double v) { return static_cast<int64_t>(std::round(v)); }

class Canvas {
public:
    Canvas(int64_t width, int64_t height)
        : width_(width), height_(height), stride_(static_cast<size_t>(width) * 4),
          pixels_(stride_ * static_cast<size_t>(height), 0) {}

    void fill(int64_t x, int64_t y, int64_t w, int64_t h, RGB8 c) {
        // Clipping moves the edges, not the rectangle: x = -3 with w = 10 paints columns 0 to 6.
        const int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
        const int64_t x1 = std::min(x + w, width_), y1 = std::min(y + h, height_);
        for (int64_t row = y0; row < y1; ++row) {
            uint8_t* p = pixel(x0, row);
            for (int64_t col = x0; col < x1; ++col, p += 4) {
                p[0] = c.r;
                p[1] = c.g;
                p[2] = c.b;
                p[3] = 255;
            }
        }
    }

    // Opaque white over the picture in proportion to how much of each pixel
    // the triangle covers: exact area coverage, so edges are antialiased the
    // same way at every size.
    void fillTriangleWhite(const std::array<Point, 3>& t) {
        const double minX = std::min({t[0].x, t[1].x, t[2].x}), maxX = std::max({t[0].x, t[1].x, t[2].x});
        const double minY = std::min({t[0].y, t[1].y, t[2].y}), maxY = std::max({t[0].y, t[1].y, t[2].y});
        // Floor and ceiling take in pixels that the triangle only touches, which then get a
        // partial coverage.
        const int64_t x0 = std::max<int64_t>(static_cast<int64_t>(std::floor(minX)), 0);
        const int64_t x1 = std::min<int64_t>(static_cast<int64_t>(std::ceil(maxX)), width_);
        const int64_t y0 = std::max<int64_t>(static_cast<int64_t>(std::floor(minY)), 0);
        const int64_t y1 = std::min<int64_t>(static_cast<int64_t>(std::ceil(maxY)), height_);
        for (int64_t row = y0; row < y1; ++row) {
            for (int64_t col = x0; col < x1; ++col) {
                const double a = coverage(t, static_cast<double>(col), static_cast<double>(row));
                if (a <= 0) continue;
                uint8_t* p = pixel(col, row);
                // Moves each colour towards white by the covered share: 40 at half coverage gives
                // 40 + 215 * 0.5 = 147.5, stored as 148.
                for (int k = 0; k < 3; ++k) p[k] = static_cast<uint8_t>(std::lround(p[k] + (255.0 - p[k]) * a));
                p[3] = 255;
            }
        }
    }

    // Moves the pixels out, so it can be called only on an expiring canvas, and nothing may be
    // drawn on it afterwards.
    RGBAImage take() && { return RGBAImage{width_, height_, stride_, std::move(pixels_)}; }

private:
    uint8_t* pixel(int64_t x, int64_t y) { return pixels_.data() + static_cast<size_t>(y) * stride_ + static_cast<size_t>(x) * 4; }

    // Area of the triangle inside the unit square at (x, y), by clipping the
    // triangle against the square's four sides.
    static double coverage(const std::array<Point, 3>& t, double x, double y) {
        // Most pixels lie wholly inside or wholly beyond one edge.
        const std::array<Point, 4> corners{Point{x, y}, Point{x + 1, y}, Point{x, y + 1}, Point{x + 1, y + 1}};
        // Twice the signed area. Multiplying each side test by it makes inside non-negative for
        // either winding; the triangle drawn below gives a negative value, so without this factor
        // its interior would count as outside.
        const double orientation = (t[1].x - t[0].x) * (t[2].y - t[0].y) - (t[1].y - t[0].y) * (t[2].x - t[0].x);
        bool allInside = true;
        for (size_t e = 0; e < 3; ++e) {
            const Point a = t[e], b = t[(e + 1) % 3];
            int outside = 0;
            for (const Point& c : corners) {
                const double side = ((b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x)) * orientation;
                if (side < 0) ++outside;
            }
            // All four corners beyond one edge means no overlap. A square that misses the triangle
            // without meeting this test goes on to the clipping, which finds no area.
            if (outside == 4) return 0;
            if (outside > 0) allInside = false;
        }
        if (allInside) return 1;

        std::vector<Point> poly(t.begin(), t.end());
        // Cuts the polygon against one side, keeping inside points and adding a crossing wherever
        // an edge changes sides. Each pass works on the result of the one before; once the polygon
        // is empty, the loop does not run and the modulo by its size is never reached.
        auto clip = [&poly](auto inside, auto cross) {
            std::vector<Point> out;
            for (size_t i = 0; i < poly.size(); ++i) {
                const Point a = poly[i], b = poly[(i + 1) % poly.size()];
                const bool ia = inside(a), ib = inside(b);
                if (ia) out.push_back(a);
                if (ia != ib) out.push_back(cross(a, b));
            }
            poly = std::move(out);
        };
        // The divisor cannot be zero: a crossing is asked for only when a and b lie on different
        // sides of the line, so their x values differ. The same holds for y in atY.
        auto atX = [](double cx) {
            return [cx](Point a, Point b) { return Point{cx, a.y + (b.y - a.y) * (cx - a.x) / (b.x - a.x)}; };
        };
        auto atY = [](double cy) {
            return [cy](Point a, Point b) { return Point{a.x + (b.x - a.x) * (cy - a.y) / (b.y - a.y), cy}; };
        };
        clip([x](Point p) { return p.x >= x; }, atX(x));
        clip([x](Point p) { return p.x <= x + 1; }, atX(x + 1));
        clip([y](Point p) { return p.y >= y; }, atY(y));
        clip([y](Point p) { return p.y <= y + 1; }, atY(y + 1));
        if (poly.size() < 3) return 0;
        double twice = 0;
        for (size_t i = 0; i < poly.size(); ++i) {
            const Point a = poly[i], b = poly[(i + 1) % poly.size()];
            // Shoelace sum, whose sign depends on the winding, hence the absolute value below. The
            // points (0,0), (1,0), (0,1) give 1, so an area of 0.5; the cap at 1 absorbs rounding.
            twice += a.x * b.y - b.x * a.y;
        }
        return std::min(std::abs(twice) / 2, 1.0);
    }

    int64_t width_;
    int64_t height_;
    // Must stay declared before pixels_, whose initialiser in the constructor uses it.
    size_t stride_;
    std::vector<uint8_t> pixels_;
};

}  // namespace

uint16_t crc16(std::span<const uint8_t> bytes) {
    uint16_t crc = 0xFFFF;
    for (uint8_t byte : bytes) {
        // Each byte enters at the top of the register and is shifted out bit by bit. For a first
        // byte of 0, the first step turns 0xFFFF into 0xFFFE ^ 0x1021 = 0xEFDF. Empty input
        // returns 0xFFFF.
        crc = static_cast<uint16_t>(crc ^ (uint16_t(byte) << 8));
        for (int i = 0; i < 8; ++i)
            crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

uint16_t stripCRC(uint32_t seq, uint32_t ms) {
    std::array<uint8_t, 8> bytes{};
    const auto s = bigEndianBytes(seq), m = bigEndianBytes(ms);
    std::copy(s.begin(), s.end(), bytes.begin());
    std::copy(m.begin(), m.end(), bytes.begin() + 4);
    return crc16(bytes);
}

// 32 + 32 + 16 bits must equal stripBitCount, because draw() indexes the result up to that count.
std::vector<bool> stripBits(uint32_t seq, uint32_t ms) {
    std::vector<bool> bits;
    bits.reserve(stripBitCount);
    appendBits(bits, seq, 32);
    appendBits(bits, ms, 32);
    appendBits(bits, stripCRC(seq, ms), 16);
    return bits;
}

std::optional<RGBAImage> render(uint32_t seq, uint32_t ms, int64_t width, int64_t height) {
    // Checked before anything is allocated; the largest accepted picture already takes 16384 *
    // 16384 * 4 bytes, which is 1 GiB.
    if (width < minEdge || height < minEdge || width > maxEdge || height > maxEdge) return std::nullopt;
    try {
        return draw(seq, ms, width, height);
    } catch (const std::bad_alloc&) {
        return std::nullopt;  // like a bitmap that could not be had
    }
}

namespace {

RGBAImage draw(uint32_t seq, uint32_t ms, int64_t width, int64_t height) {
    const int64_t W = width, H = height;
    const double w = static_cast<double>(W), h = static_cast<double>(H);
    Canvas canvas(W, H);

    const int64_t hw = W / 2, hh = H / 2;
    canvas.fill(0, 0, hw, hh, quadrantRGB[0]);
    // The right and lower quadrants take the remainder, so an odd edge leaves no gap: a width of
    // 65 splits into 32 and 33.
    canvas.fill(hw, 0, W - hw, hh, quadrantRGB[1]);
    canvas.fill(0, hh, hw, H - hh, quadrantRGB[2]);
    canvas.fill(hw, hh, W - hw, H - hh, quadrantRGB[3]);

    canvas.fillTriangleWhite({Point{0.5 * w, 0.3 * h}, Point{0.4 * w, 0.55 * h}, Point{0.6 * w, 0.55 * h}});

    // The shorter edge sets the size, so patches stay square in any aspect ratio. At 1920 x 1080
    // the side is 86 (from 86.4), and the left patch starts at x = 187, y = 497.
    const int64_t side = roundHalfAway(static_cast<double>(std::min(W, H)) * 0.08);
    for (const auto& patch : patches) {
        const int64_t x = roundHalfAway(patch.cx * w - static_cast<double>(side) / 2);
        const int64_t y = roundHalfAway(patch.cy * h - static_cast<double>(side) / 2);
        canvas.fill(x, y, side, side, RGB8{patch.r, patch.g, patch.b});
    }

    // The strips go last, hard-edged, over whatever lies beneath.
    const auto bits = stripBits(seq, ms);
    // One thirty-sixth of the height, rounded up: 1080 gives 30 rows and 1081 gives 31.
    const int64_t stripHeight = (H + 35) / 36;
    const int64_t cells = static_cast<int64_t>(stripBitCount);
    for (int64_t i = 0; i < cells; ++i) {
        // Each cell ends where the next begins and the last ends at W, so rounding leaves no gaps:
        // 1920 gives cells of 24 pixels, while 100 gives a mix of 1 and 2.
        const int64_t x0 = i * W / cells, x1 = (i + 1) * W / cells;
        const RGB8 c = bits[static_cast<size_t>(i)] ? RGB8{255, 255, 255} : RGB8{0, 0, 0};
        canvas.fill(x0, 0, x1 - x0, stripHeight, c);
        canvas.fill(x0, H - stripHeight, x1 - x0, stripHeight, c);
    }
    return std::move(canvas).take();
}

}  // namespace

std::optional<std::vector<uint8_t>> jpeg(uint32_t seq, uint32_t ms, int64_t width, int64_t height, double quality) {
    if (!std::isfinite(quality)) return std::nullopt;
    auto image = render(seq, ms, width, height);
    if (!image) return std::nullopt;
    // libjpeg's scale is 1...100 where the picture's quality is 0...1.
    const int q = static_cast<int>(std::clamp<long>(std::lround(quality * 100), 1, 100));
    std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitCompress(), tjDestroy);
    if (!handle) return std::nullopt;
    // A null pointer lets the library allocate the output itself, which is why tjFree has to
    // release it.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int failed = tjCompress2(handle.get(), image->pixels.data(), static_cast<int>(image->width),
                                   static_cast<int>(image->bytesPerRow), static_cast<int>(image->height), TJPF_RGBA,
                                   &out, &size, TJSAMP_420, q, 0);
    // Takes ownership before the result is checked, so a buffer left by a failed call is freed
    // too.
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(out, tjFree);
    if (failed != 0 || out == nullptr || size == 0) return std::nullopt;
    return std::vector<uint8_t>(out, out + size);
}

}  // namespace mirola::TestPattern
