/*
 * Decodes JPEG pictures into BGRA buffers and paints canvases from them: one picture fitted
 * between soft bars, a scene of tiles, or a card with text. Placement is worked out first as pixel
 * rectangles, then clipped to the target, and libyuv or cairo writes straight into the buffer's
 * memory. Canvas buffers come from pools uncleared, so each painting path has to cover the whole
 * canvas itself. Decode pools and the card font are shared by the process behind their own
 * mutexes. A compositor's canvas pools, thumbnail and scratch memory are used without a lock, so
 * painting calls on one object must not overlap.
 */
#include "CameraCore/Camera/Compositor.h"

#include <cairo-ft.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/Log/Log.h"
#include "Platform/Pixels/JpegDecompressor.h"

namespace mirola {

namespace {

constexpr int64_t maxPlacementEdge = int64_t{1} << 24;  // keeps libyuv's fixed-point steps in range
constexpr uint32_t softFillShade = 0xFF8C8C8Cu;         // 140/255: black at alpha 0.45 over opaque
// Ties the shade byte to the geometry's darkening: 255 * (1 - 0.45) = 140.25, which rounds to 140,
// or 0x8C. A darkening that rounds to another byte stops the build, and the shade above must then
// change with it.
static_assert(255 * (1 - CompositorGeometry::softFillDarkening) > 139.5 &&
              255 * (1 - CompositorGeometry::softFillDarkening) < 140.5);

// Rectangles are half open, so ones that merely touch do not meet: x 0..10 and x 10..15 give x0 =
// x1 = 10 and the empty rectangle.
PixelRect intersect(const PixelRect& a, const PixelRect& b) {
    const int64_t x0 = std::max(a.x, b.x);
    const int64_t y0 = std::max(a.y, b.y);
    const int64_t x1 = std::min(a.x + a.w, b.x + b.w);
    const int64_t y1 = std::min(a.y + a.h, b.y + b.h);
    if (x1 <= x0 || y1 <= y0) return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

bool isEmpty(const PixelRect& r) { return r.w <= 0 || r.h <= 0; }

PixelRect bounds(const PixelBuffer& b) { return {0, 0, b.width(), b.height()}; }

// Tile rectangles are in canvas points; pixel edges are their rounded edges,
// so neighbouring tiles share an edge without a gap or overlap.
PixelRect pixelRect(const VantryRect& r) {
    // Rounding a NaN or an infinity to an integer has no defined result, so such a tile becomes
    // empty and paints nothing.
    if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.width) || !std::isfinite(r.height)) return {};
    const double limit = static_cast<double>(maxPlacementEdge);
    // Clamped before rounding, so a huge coordinate cannot overflow the integer.
    auto edge = [limit](double v) { return static_cast<int64_t>(std::llround(std::clamp(v, -limit, limit))); };
    const int64_t x0 = edge(r.x), y0 = edge(r.y);
    // The far edge is rounded from the sum, not from the width alone. A tile at 0.4 that is 10.2
    // wide covers pixels 0 to 11, and its neighbour starting at 10.6 also begins at 11.
    const int64_t x1 = edge(r.x + r.width), y1 = edge(r.y + r.height);
    return {x0, y0, std::max<int64_t>(x1 - x0, 0), std::max<int64_t>(y1 - y0, 0)};
}

// The parts of `area` outside every rectangle of `covered`, as bands of
// rectangles: what a layer under opaque pictures still shows.
std::vector<PixelRect> outside(const PixelRect& area, const std::vector<PixelRect>& covered) {
    // Cuts the area into bands at the top and bottom edges of the covered rectangles; within a
    // band each of them spans the full height or is absent, so one sweep from left to right finds
    // the gaps. Area 10 x 10 with {2, 3, 4, 5} covered gives {0, 0, 10, 3}, {0, 3, 2, 5}, {6, 3,
    // 4, 5} and {0, 8, 10, 2}. The results do not overlap, which softFill needs because it darkens
    // in place.
    std::vector<PixelRect> cut;
    std::vector<int64_t> ys{area.y, area.y + area.h};
    for (const auto& c : covered) {
        const PixelRect r = intersect(c, area);
        if (isEmpty(r)) continue;
        cut.push_back(r);
        ys.push_back(r.y);
        ys.push_back(r.y + r.h);
    }
    std::sort(ys.begin(), ys.end());
    // Rectangles that share an edge would otherwise produce bands of zero height.
    ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
    std::vector<PixelRect> out;
    std::vector<std::pair<int64_t, int64_t>> spans;
    for (size_t i = 0; i + 1 < ys.size(); ++i) {
        const int64_t y0 = ys[i], y1 = ys[i + 1];
        spans.clear();
        for (const auto& c : cut) {
            if (c.y <= y0 && c.y + c.h >= y1) spans.emplace_back(c.x, c.x + c.w);
        }
        std::sort(spans.begin(), spans.end());
        int64_t x = area.x;
        for (const auto& [from, to] : spans) {
            if (from > x) out.push_back({x, y0, from - x, y1 - y0});
            // The maximum matters when covered rectangles overlap: after a span 0..8, a span 2..5
            // must not pull x back to 5, or 5..8 would be reported as uncovered.
            x = std::max(x, to);
        }
        if (x < area.x + area.w) out.push_back({x, y0, area.x + area.w - x, y1 - y0});
    }
    return out;
}

// Address of pixel (x, y) of a picture whose origin may lie outside the
// memory; libyuv adds the clip offset back before touching a byte.
uint8_t* pixelAddress(uint8_t* base, size_t stride, int64_t x, int64_t y) {
    // Worked out as a signed offset and added to the address as an integer, because pointer
    // arithmetic that leaves the buffer is undefined. With a stride of 400, pixel (-2, -1) lies
    // 408 bytes before the base.
    const auto offset = static_cast<intptr_t>(y) * static_cast<intptr_t>(stride) + static_cast<intptr_t>(x) * 4;
    return reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(base) + static_cast<uintptr_t>(offset));
}

void fillRect(PixelBuffer& target, const PixelRect& rect, uint32_t argb) {
    const PixelRect r = intersect(rect, bounds(target));
    if (isEmpty(r)) return;
    // libyuv names its formats by the little-endian word, so its ARGB lies in memory as B, G, R,
    // A, the order of these buffers.
    libyuv::ARGBRect(target.data(), static_cast<int>(target.bytesPerRow()), static_cast<int>(r.x),
                     static_cast<int>(r.y), static_cast<int>(r.w), static_cast<int>(r.h), argb);
}

// Decoded pictures live in pooled buffers so a phone streaming at one size
// reuses the same few; the last few sizes are kept, older ones dropped (their
// buffers still in use stay valid). Pictures larger than any phone streams
// are not pooled, so one odd 4096 x 4096 picture does not pin 64 MB.
class DecodePools {
public:
    // Finds the pool for this exact size and moves it to the front, or makes one. The caller must
    // expect null, as when a pool cannot be made. A 1920 x 1080 picture is pooled; one above 1920
    // x 1920 pixels in area gets a buffer of its own.
    PixelBufferRef take(int64_t width, int64_t height) {
        if (width * height > maxPooledPixels) return PixelBuffer::make(PixelFormat::bgra, width, height);
        PixelBufferPoolRef pool;
        {
            std::lock_guard lock(mutex_);
            auto it = std::find_if(pools_.begin(), pools_.end(), [&](const PixelBufferPoolRef& p) {
                return p->width() == width && p->height() == height;
            });
            if (it != pools_.end()) {
                pool = *it;
                pools_.erase(it);
            } else {
                pool = PixelBufferPool::make(PixelFormat::bgra, width, height);
                if (!pool) return nullptr;
            }
            pools_.insert(pools_.begin(), pool);
            // A fifth size pushes out the one unused for longest, which is at the back because
            // each use moves a pool to the front.
            if (pools_.size() > keptSizes) pools_.pop_back();
        }
        // Taken after the lock is released; the local reference keeps the pool alive even if
        // another thread drops it from the list meanwhile.
        return pool->take();
    }

    size_t letGoOfStale() {
        std::vector<PixelBufferPoolRef> pools;
        {
            std::lock_guard lock(mutex_);
            // Works on a copy of the list, so decoding threads are not held up while each pool
            // tidies itself.
            pools = pools_;
        }
        size_t held = 0;
        for (const auto& pool : pools) held += pool->letGoOfStale();
        return held;
    }

private:
    static constexpr size_t keptSizes = 4;
    static constexpr int64_t maxPooledPixels = 1920 * 1920;
    std::mutex mutex_;
    std::vector<PixelBufferPoolRef> pools_;  // most recently used first
};

// Never destroyed, as the card's font: decodes run on queues and crews of
// their own, and one still running at exit must not find them gone.
DecodePools& decodePools() {
    static auto* pools = new DecodePools;
    return *pools;
}

// The card's font: DejaVu Sans from Debian's fonts-dejavu-core; fontconfig
// only when that file is missing (it keeps a little memory for good once asked).
constexpr const char* cardFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// One font face for the whole process, loaded on first use. If loading fails, face() stays null
// for good and cards are drawn without text. FreeType faces must not be used by two threads at
// once, so hold mutex() while drawing or measuring with it.
class CardFont {
public:
    static CardFont& shared() {
        static auto* font = new CardFont;
        return *font;
    }
    cairo_font_face_t* face() const { return face_; }
    std::mutex& mutex() { return mutex_; }

private:
    CardFont() {
        // Stays at the fixed path when fontconfig finds nothing either, so the error below names
        // the file that was expected.
        std::string path = cardFontPath;
        if (::access(cardFontPath, R_OK) != 0) {
            const std::string matched = matchFile();
            if (!matched.empty()) path = matched;
        }
        if (FT_Init_FreeType(&library_) != 0) {
            log::error("Orvanex compositor: no font library; cards without text");
            return;
        }
        if (FT_New_Face(library_, path.c_str(), 0, &ftFace_) != 0) {
            log::error("Orvanex compositor: font " + path + " missing; cards without text");
            ftFace_ = nullptr;
            return;
        }
        face_ = cairo_ft_font_face_create_for_ft_face(ftFace_, 0);
    }

    static std::string matchFile() {
        std::string file;
        FcPattern* pattern = FcPatternCreate();
        if (pattern == nullptr) return file;
        FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("DejaVu Sans"));
        // Both substitutions must run before FcFontMatch, which relies on a completed pattern. The
        // match is the nearest font installed, so it may be another family than the one asked for.
        FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern);
        FcResult result = FcResultNoMatch;
        if (FcPattern* match = FcFontMatch(nullptr, pattern, &result)) {
            FcChar8* name = nullptr;
            // The name belongs to the match, so it is copied into file before the match is
            // destroyed.
            if (FcPatternGetString(match, FC_FILE, 0, &name) == FcResultMatch && name != nullptr)
                file = reinterpret_cast<const char*>(name);
            FcPatternDestroy(match);
        }
        FcPatternDestroy(pattern);
        return file;
    }

    // Lives for the process: cairo may keep the face in its caches.
    FT_Library library_ = nullptr;
    FT_Face ftFace_ = nullptr;
    cairo_font_face_t* face_ = nullptr;
    std::mutex mutex_;
};

// Draws the card text centred on (centreX, centreY) by its ink bounds,
// clipped to clip.
void drawCardText(PixelBuffer& target, const PixelRect& clip, double centreX, double centreY, double fontSize) {
    CardFont& font = CardFont::shared();
    if (font.face() == nullptr || isEmpty(clip)) return;
    // Held until the function returns, since measuring and drawing both go through the shared
    // face.
    std::lock_guard lock(font.mutex());
    // Cairo draws directly into the target's pixels without a copy. Its ARGB32 has the same byte
    // order on a little-endian machine.
    cairo_surface_t* surface =
        cairo_image_surface_create_for_data(target.data(), CAIRO_FORMAT_ARGB32, static_cast<int>(target.width()),
                                            static_cast<int>(target.height()), static_cast<int>(target.bytesPerRow()));
    // Cairo returns an error surface instead of null, for example on a stride it cannot use, and
    // that object must be destroyed too.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return;
    }
    cairo_t* cr = cairo_create(surface);
    cairo_rectangle(cr, static_cast<double>(clip.x), static_cast<double>(clip.y), static_cast<double>(clip.w),
                    static_cast<double>(clip.h));
    cairo_clip(cr);
    cairo_set_font_face(cr, font.face());
    cairo_set_font_size(cr, fontSize);
    const std::string text(Compositor::cardText);
    cairo_text_extents_t ext{};
    cairo_text_extents(cr, text.c_str(), &ext);
    // Bearings are the distance from the pen to the ink, so they are taken off to centre the
    // visible shape. With centreX 960, width 400 and x_bearing 10 the pen starts at 750 and the
    // ink covers 760 to 1160. A y_bearing is usually negative and so moves the baseline down.
    cairo_move_to(cr, centreX - ext.width / 2 - ext.x_bearing, centreY - ext.height / 2 - ext.y_bearing);
    cairo_set_source_rgb(cr, Compositor::cardTextGrey, Compositor::cardTextGrey, Compositor::cardTextGrey);
    cairo_show_text(cr, text.c_str());
    cairo_destroy(cr);
    // Finishes any pending drawing into the target's memory before other code touches those
    // pixels.
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);
}

}  // namespace

// A portrait canvas needs both the flag and a source strictly taller than wide; a square picture
// goes to landscape.
PixelSize CompositorGeometry::canvas(PixelSize source, bool passThrough1440) {
    if (passThrough1440 && source.width < source.height) return portraitCanvas;
    return landscapeCanvas;
}

// Scales by the smaller ratio so the whole picture fits, then centres it. 1080 x 1920 on 1920 x
// 1080 gives scale 0.5625, size 608 x 1080 (607.5 rounded) and x = (1920 - 608) / 2 = 656. A
// source without area gives the empty rectangle, and very thin ones keep at least one pixel.
PixelRect CompositorGeometry::fitRect(PixelSize source, PixelSize canvas) {
    if (source.width <= 0 || source.height <= 0) return {};
    const double scale = std::min(static_cast<double>(canvas.height) / static_cast<double>(source.height),
                                  static_cast<double>(canvas.width) / static_cast<double>(source.width));
    const auto w = std::max<int64_t>(std::llround(static_cast<double>(source.width) * scale), 1);
    const auto h = std::max<int64_t>(std::llround(static_cast<double>(source.height) * scale), 1);
    // Within one pixel of the canvas on both edges counts as full. 1920 x 1079 on 1920 x 1080 is
    // stretched by a row instead of leaving a hairline bar that would need a soft fill.
    if (std::llabs(canvas.width - w) <= 1 && std::llabs(canvas.height - h) <= 1)
        return {0, 0, canvas.width, canvas.height};
    const auto half = [](int64_t v) { return static_cast<int64_t>(std::floor(static_cast<double>(v) / 2)); };
    return {half(canvas.width - w), half(canvas.height - h), w, h};
}

// Scales the full card's font with the tile's width, measured against 1920: a tile 960 wide gets
// half the size, unless that falls below the minimum.
double CompositorGeometry::cardFontSize(double tileWidth) {
    return std::max(tileWidth * Compositor::cardFontSize / 1920.0, Compositor::cardMinFontSize);
}

ImageRef Compositor::decode(std::span<const uint8_t> jpeg) { return decode(jpeg, nullptr).image; }

// Picks the strongest reduction that still leaves both edges at least as large as shown, so the
// picture is not enlarged again later. 4032 x 3024 shown at 1440 x 1080 gives 2: halved it is 2016
// x 1512, while a quarter, 1008 x 756, would be too small.
int Compositor::scaleDenominator(PixelSize source, PixelSize shown) {
    int chosen = 1;
    for (int d : {2, 4, 8}) {
        // TurboJPEG's scaled edges round up.
        const int64_t w = (source.width + d - 1) / d, h = (source.height + d - 1) / d;
        if (w < shown.width || h < shown.height) break;
        chosen = d;
    }
    return chosen;
}

// Reads the header, picks a scale, then decodes into a buffer from the shared pools. Any failure
// gives an empty result, with no image. The size returned beside the picture is the header's full
// size, even when the decoded picture is smaller. Without a shownSize function the picture is
// decoded at full size.
Compositor::Decoded Compositor::decode(std::span<const uint8_t> jpeg, const ShownSize& shownSize) {
    if (jpeg.empty()) return {};
    // TurboJPEG keeps libjpeg's errors and warnings in the handle (its own
    // setjmp handler, never exit() or stderr); one handle per thread.
    tjhandle turbo = threadJpegDecompressor();
    if (turbo == nullptr) return {};
    const auto size = static_cast<unsigned long>(jpeg.size());
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(turbo, jpeg.data(), size, &width, &height, &subsampling, &colorspace) != 0)
        return {};
    // Checked before a buffer is taken, so a header that claims enormous edges costs no memory.
    if (width <= 0 || height <= 0 || width > CompositorGeometry::maxDecodedEdge ||
        height > CompositorGeometry::maxDecodedEdge)
        return {};
    const PixelSize source{width, height};
    const int denominator = shownSize ? scaleDenominator(source, shownSize(source)) : 1;
    // Must round up as TurboJPEG does: 1081 halved is 541. Asked for 540, it would choose the next
    // smaller scale that fits and leave part of the buffer unwritten.
    const int scaledWidth = (width + denominator - 1) / denominator;
    const int scaledHeight = (height + denominator - 1) / denominator;
    PixelBufferRef buffer = decodePools().take(scaledWidth, scaledHeight);
    if (!buffer) return {};
    // A warning means damaged data: no half-grey picture goes out. Progressive
    // pictures with absurd scan counts are cut short rather than decoded for seconds.
    // Given a smaller size, TurboJPEG decodes at the matching scale.
    const int flags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;
    if (tjDecompress2(turbo, jpeg.data(), size, buffer->data(), scaledWidth,
                      static_cast<int>(buffer->bytesPerRow()), scaledHeight, TJPF_BGRA, flags) != 0)
        return {};
    std::shared_ptr<const PixelBuffer> pixels = std::move(buffer);
    return {Image::of(std::move(pixels), true), source};
}

ImageRef Compositor::image(std::shared_ptr<const PixelBuffer> buffer) { return Image::of(std::move(buffer), true); }

// One pool per canvas size, made on first use and kept by this compositor. The map has no lock.
PixelBufferPoolRef Compositor::pool(CanvasSize size) {
    auto it = pools_.find(size);
    if (it != pools_.end()) return it->second;
    auto made = PixelBufferPool::make(PixelFormat::bgra, size.width, size.height);
    if (!made) return nullptr;  // not kept: the next call tries again
    pools_.emplace(size, made);
    return made;
}

size_t Compositor::letGoOfStale() {
    // The decode pools belong to the process, so the count includes buffers used by other
    // compositors.
    size_t held = decodePools().letGoOfStale();
    for (const auto& [size, pool] : pools_) held += pool->letGoOfStale();
    return held;
}

// Hands out a canvas tagged with its colours: BT.709 primaries and matrix with the sRGB curve. The
// pixels are not cleared and may still show an earlier picture, so whoever calls this must paint
// all of them.
PixelBufferRef Compositor::makeBuffer(CanvasSize size) {
    auto p = pool(size);
    if (!p) return nullptr;
    auto buffer = p->take();
    if (!buffer) return nullptr;
    buffer->setAttachment(pixelattach::colorPrimaries, pixelattach::itu709, PixelBuffer::Propagation::yes);
    buffer->setAttachment(pixelattach::transferFunction, pixelattach::sRGB, PixelBuffer::Propagation::yes);
    buffer->setAttachment(pixelattach::yCbCrMatrix, pixelattach::itu709, PixelBuffer::Propagation::yes);
    return buffer;
}

// Makes a blurred, darkened backdrop by shrinking the picture to a tiny thumbnail and stretching
// that over the area. The picture's proportions are not kept. Covered rectangles are left
// untouched, which saves painting what an opaque picture will hide.
void Compositor::softFill(const Image& image, PixelBuffer& target, const PixelRect& area,
                          const std::vector<PixelRect>& covered) {
    const PixelRect visible = intersect(area, bounds(target));
    if (isEmpty(visible) || image.width() <= 0 || image.height() <= 0) return;
    const auto parts = outside(visible, covered);
    if (parts.empty()) return;
    const int tw = static_cast<int>(CompositorGeometry::softFillSize.width);
    const int th = static_cast<int>(CompositorGeometry::softFillSize.height);
    thumbnail_.resize(static_cast<size_t>(tw) * static_cast<size_t>(th) * 4);
    // The box filter averages all source pixels under each thumbnail pixel, and this averaging
    // does most of the blurring.
    libyuv::ARGBScale(image.pixels(), static_cast<int>(image.bytesPerRow()), static_cast<int>(image.width()),
                      static_cast<int>(image.height()), thumbnail_.data(), tw * 4, tw, th, libyuv::kFilterBox);
    // Stretched over the whole area, then clipped to each part that shows.
    const PixelRect& full = area;
    for (const PixelRect& r : parts) {
        // Each part is cut from the same stretch over the full area, so the pieces line up without
        // visible seams.
        libyuv::ARGBScaleClip(thumbnail_.data(), tw * 4, tw, th,
                              pixelAddress(target.data(), target.bytesPerRow(), full.x, full.y),
                              static_cast<int>(target.bytesPerRow()), static_cast<int>(full.w),
                              static_cast<int>(full.h), static_cast<int>(r.x - full.x), static_cast<int>(r.y - full.y),
                              static_cast<int>(r.w), static_cast<int>(r.h), libyuv::kFilterBilinear);
        uint8_t* origin = pixelAddress(target.data(), target.bytesPerRow(), r.x, r.y);
        // Multiplies each colour in place by 140/255, so 200 becomes about 110. It must run once
        // per pixel, hence the need for parts that do not overlap.
        libyuv::ARGBShade(origin, static_cast<int>(target.bytesPerRow()), origin,
                          static_cast<int>(target.bytesPerRow()), static_cast<int>(r.w), static_cast<int>(r.h),
                          softFillShade);
    }
}

// Scales the picture to placement but writes only inside clipIn and the target. Having nothing to
// paint counts as success; false means the placement is too large or libyuv refused, and the
// target may then be incomplete.
bool Compositor::drawImage(const Image& image, PixelBuffer& target, const PixelRect& placement, const PixelRect& clipIn) {
    if (image.width() <= 0 || image.height() <= 0 || isEmpty(placement)) return true;
    if (placement.w > maxPlacementEdge || placement.h > maxPlacementEdge) return false;
    const PixelRect clip = intersect(intersect(clipIn, placement), bounds(target));
    if (isEmpty(clip)) return true;
    const int srcStride = static_cast<int>(image.bytesPerRow());
    const int dstStride = static_cast<int>(target.bytesPerRow());
    // Shrinking on either edge uses the box filter, because bilinear sampling would skip source
    // pixels and shimmer.
    const auto filter = (placement.w < image.width() || placement.h < image.height()) ? libyuv::kFilterBox
                                                                                      : libyuv::kFilterBilinear;
    // Here origin is the address of the placement's top left corner, which may lie outside the
    // memory, and (cx, cy) is where the clip starts within the placement. Only pixels from there
    // on are written.
    auto scaleInto = [&](uint8_t* origin, int stride, int64_t cx, int64_t cy) {
        // At equal size the rows are copied unfiltered, and the clip offset in the placement is
        // also the offset in the source.
        if (placement.w == image.width() && placement.h == image.height()) {
            const uint8_t* src = image.pixels() + static_cast<size_t>(cy) * image.bytesPerRow() + static_cast<size_t>(cx) * 4;
            return libyuv::ARGBCopy(src, srcStride, pixelAddress(origin, static_cast<size_t>(stride), cx, cy), stride,
                                    static_cast<int>(clip.w), static_cast<int>(clip.h)) == 0;
        }
        return libyuv::ARGBScaleClip(image.pixels(), srcStride, static_cast<int>(image.width()),
                                     static_cast<int>(image.height()), origin, stride, static_cast<int>(placement.w),
                                     static_cast<int>(placement.h), static_cast<int>(cx), static_cast<int>(cy),
                                     static_cast<int>(clip.w), static_cast<int>(clip.h), filter) == 0;
    };
    // A placement starting at x = -100 on a clip starting at 0 gives cx = 100: the first 100
    // columns are skipped.
    const int64_t cx = clip.x - placement.x;
    const int64_t cy = clip.y - placement.y;
    if (image.opaque()) {
        return scaleInto(pixelAddress(target.data(), target.bytesPerRow(), placement.x, placement.y), dstStride, cx, cy);
    }
    // Translucent pictures go through a scratch copy and are laid over what is there.
    const size_t scratchStride = static_cast<size_t>(clip.w) * 4;
    // Sized for the clip alone, not the whole placement, and the memory is reused by later calls.
    scratch_.resize(scratchStride * static_cast<size_t>(clip.h));
    // The origin is moved back by the clip offset, so the first visible pixel lands on the first
    // byte of the scratch memory. With cx = 100 and cy = 0 it starts 400 bytes before, and the
    // scaler adds those 400 again.
    if (!scaleInto(pixelAddress(scratch_.data(), scratchStride, -cx, -cy), static_cast<int>(scratchStride), cx, cy))
        return false;
    uint8_t* dst = pixelAddress(target.data(), target.bytesPerRow(), clip.x, clip.y);
    // This blend expects colours already multiplied by their alpha, so translucent images must
    // arrive in that form.
    return libyuv::ARGBBlend(scratch_.data(), static_cast<int>(scratchStride), dst, dstStride, dst, dstStride,
                             static_cast<int>(clip.w), static_cast<int>(clip.h)) == 0;
}

// Fits one picture on the canvas, with a soft fill where it leaves bars. Returns null for a
// picture without area, when no buffer is to be had, or when drawing fails.
PixelBufferRef Compositor::compose(const Image& image, CanvasSize canvas) {
    const PixelRect fit = CompositorGeometry::fitRect({image.width(), image.height()}, canvas);
    if (isEmpty(fit)) return nullptr;
    PixelBufferRef buffer = makeBuffer(canvas);
    if (!buffer) return nullptr;
    const PixelRect whole = bounds(*buffer);
    if (fit != whole) {
        // An opaque picture hides the fill under it: only the bars get one.
        softFill(image, *buffer, whole, image.opaque() ? std::vector<PixelRect>{fit} : std::vector<PixelRect>{});
    } else if (!image.opaque()) {
        // The buffer is not cleared, so without black beneath, an old picture would shine through
        // a translucent one that fills the canvas.
        fillRect(*buffer, whole, color(0, 0, 0));
    }
    if (!drawImage(image, *buffer, fit, whole)) return nullptr;
    return buffer;
}

PixelBufferRef Compositor::compose(const Image& image, bool passThrough1440) {
    return compose(image, CompositorGeometry::canvas({image.width(), image.height()}, passThrough1440));
}

// Plans all tiles first, then lays the background where nothing opaque will land, then paints in
// list order, so a later tile goes over an earlier one. Plans point into tiles and images, which
// must stay unchanged during the call.
PixelBufferRef Compositor::composeScene(const std::vector<VantryTile>& tiles,
                                        const std::map<std::string, ImageRef>& images, CanvasSize canvas) {
    PixelBufferRef buffer = makeBuffer(canvas);
    if (!buffer) return nullptr;
    // Where each tile lands first, so the background is laid only where no
    // tile paints every pixel over it.
    struct Plan {
        const VantryTile* tile;
        PixelRect rect;
        const Image* image = nullptr;  // none: the card
        PixelRect placement;           // where the picture is drawn, clipped to rect
        bool softFill = false;
    };
    std::vector<Plan> plans;
    std::vector<PixelRect> covered;
    for (const auto& tile : tiles) {
        // A tile without a device paints nothing, and the background shows in its place.
        if (!tile.device) continue;
        Plan plan{&tile, pixelRect(tile.rect), nullptr, {}, false};
        auto found = images.find(*tile.device);
        if (found == images.end() || !found->second) {
            // No picture yet for this device: the card is drawn instead, and as it is opaque it
            // needs no background.
            covered.push_back(plan.rect);
            plans.push_back(plan);
            continue;
        }
        const Image& image = *found->second;
        if (image.width() <= 0 || image.height() <= 0 || isEmpty(plan.rect)) continue;
        plan.image = &image;
        if (tile.fit == TileFit::fit) {
            // Fitted as if the tile were a canvas of its own at (0, 0), then moved to the tile's
            // place.
            PixelRect inner = CompositorGeometry::fitRect({image.width(), image.height()}, {plan.rect.w, plan.rect.h});
            inner.x += plan.rect.x;
            inner.y += plan.rect.y;
            plan.placement = inner;
            plan.softFill = inner != plan.rect;
        } else {
            // The larger ratio covers the whole tile and lets the rest overflow. 1280 x 720 in a
            // 960 x 1080 tile at the origin gives scale 1.5 and the placement {-480, 0, 1920,
            // 1080}, of which the tile shows the middle.
            const double scale = std::max(static_cast<double>(plan.rect.w) / static_cast<double>(image.width()),
                                          static_cast<double>(plan.rect.h) / static_cast<double>(image.height()));
            // A picture that would shrink very slightly stays at its own size and loses its edges,
            // which keeps it sharp and lets drawImage copy. 1920 x 1088 in a 1920 x 1080 tile has
            // scale 1 and y = -4, so four rows go at the top and four at the bottom.
            if (scale <= 1 && scale >= 1 - CompositorGeometry::fillCropsUpTo) {
                // Cut around the same centre instead of resampled by a hair.
                const auto half = [](int64_t v) { return static_cast<int64_t>(std::floor(static_cast<double>(v) / 2)); };
                plan.placement = {plan.rect.x + half(plan.rect.w - image.width()),
                                  plan.rect.y + half(plan.rect.h - image.height()), image.width(), image.height()};
            } else {
                const double w = static_cast<double>(image.width()) * scale;
                const double h = static_cast<double>(image.height()) * scale;
                const double left = static_cast<double>(plan.rect.x) + (static_cast<double>(plan.rect.w) - w) / 2;
                const double top = static_cast<double>(plan.rect.y) + (static_cast<double>(plan.rect.h) - h) / 2;
                plan.placement = pixelRect({left, top, w, h});
            }
        }
        // Only opaque pictures count as covering, since the background must show through others.
        // With a soft fill the bars are painted too, so the whole tile counts; otherwise the
        // overflow is cut off, as drawImage will not paint it.
        if (image.opaque()) covered.push_back(plan.softFill ? plan.rect : intersect(plan.placement, plan.rect));
        plans.push_back(plan);
    }
    const auto bg = programBackgroundRGB;
    for (const PixelRect& r : outside(bounds(*buffer), covered)) fillRect(*buffer, r, color(bg.r, bg.g, bg.b));
    for (const Plan& plan : plans) {
        if (!plan.image) {
            // Gets the tile's unrounded rectangle, from which drawCard derives the same pixel
            // edges as the plan and a more exact text centre.
            drawCard(plan.tile->rect, *buffer);
            continue;
        }
        if (plan.softFill) {
            softFill(*plan.image, *buffer, plan.rect,
                     plan.image->opaque() ? std::vector<PixelRect>{plan.placement} : std::vector<PixelRect>{});
        }
        // One failed tile gives up the whole scene, so no half-painted canvas is returned.
        if (!drawImage(*plan.image, *buffer, plan.placement, plan.rect)) return nullptr;
    }
    return buffer;
}

// A full-canvas card: background, a small square patch near the top left corner and centred text.
// The patch appears here only; drawCard leaves it out.
PixelBufferRef Compositor::makeCard(CanvasSize canvas) {
    PixelBufferRef buffer = makeBuffer(canvas);
    if (!buffer) return nullptr;
    const auto bg = cardBackgroundRGB;
    const auto patch = cardPatchRGB;
    fillRect(*buffer, bounds(*buffer), color(bg.r, bg.g, bg.b));
    fillRect(*buffer, {64, 64, 64, 64}, color(patch.r, patch.g, patch.b));
    drawCardText(*buffer, bounds(*buffer), static_cast<double>(canvas.width) / 2, static_cast<double>(canvas.height) / 2,
                 cardFontSize);
    return buffer;
}

void Compositor::drawCard(const VantryRect& rect, PixelBuffer& target) {
    // The fill and the text both write four bytes per pixel, so a target in another layout is left
    // untouched.
    if (target.format() != PixelFormat::bgra) return;
    const PixelRect r = intersect(pixelRect(rect), bounds(target));
    if (isEmpty(r)) return;
    const auto bg = cardBackgroundRGB;
    fillRect(target, r, color(bg.r, bg.g, bg.b));
    // The centre comes from the whole tile, not from its visible part, so on a tile that is half
    // off the canvas the text is cut rather than shifted.
    drawCardText(target, r, rect.x + rect.width / 2, rect.y + rect.height / 2,
                 CompositorGeometry::cardFontSize(rect.width));
}

}  // namespace mirola
