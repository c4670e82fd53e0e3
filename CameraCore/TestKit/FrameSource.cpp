/*
 * Reads raw frames from a descriptor, brings 2vuy pictures to BGRA and measures the result. A
 * source reads one whole frame per call and stamps it from a running index; its descriptor and
 * error text carry over between calls. The conversion checks size and stride first, then sums
 * table entries for each pixel. The reading step converts only what is not BGRA already, then
 * passes the same pixels to the analysis, the hash and, given a reference, the placeholder
 * comparison.
 */
#include "CameraCore/TestKit/FrameSource.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>

namespace mirola {

namespace {

// BT.709: R' = Y' + 2(1 - kr) Cr', B' = Y' + 2(1 - kb) Cb', G' from the luma
// equation; Y' over 219 steps from 16, Cb' and Cr' over 224 steps around 128.
constexpr double kr = 0.2126;
constexpr double kb = 0.0722;
constexpr double kg = 1.0 - kr - kb;
constexpr double crToR = 2 * (1 - kr);
constexpr double cbToB = 2 * (1 - kb);
// Green follows from the luma equation once red and blue are known, which makes both factors
// negative: about -0.187 for Cb and -0.468 for Cr.
constexpr double cbToG = -cbToB * kb / kg;
constexpr double crToG = -crToR * kr / kg;

// Per-value contributions in 16.16 fixed point, so a frame converts with
// table look-ups and additions: the driver reads every delivered frame.
struct YUVTables {
    std::array<int32_t, 256> y{}, rFromCr{}, gFromCb{}, gFromCr{}, bFromCb{};
    YUVTables() {
        for (int v = 0; v < 256; ++v) {
            const double yv = (v - 16.0) * 255.0 / 219.0;
            const double c = (v - 128.0) * 255.0 / 224.0;
            // The added half (32768) sits only in the luma entry. Each channel sums exactly one of
            // these, so the later shift rounds once: 235 gives 255 * 65536 + 32768, which shifts
            // down to 255.
            y[static_cast<size_t>(v)] = static_cast<int32_t>(std::lround(yv * 65536.0)) + 32768;  // rounds
            rFromCr[static_cast<size_t>(v)] = static_cast<int32_t>(std::lround(crToR * c * 65536.0));
            gFromCb[static_cast<size_t>(v)] = static_cast<int32_t>(std::lround(cbToG * c * 65536.0));
            gFromCr[static_cast<size_t>(v)] = static_cast<int32_t>(std::lround(crToG * c * 65536.0));
            bFromCb[static_cast<size_t>(v)] = static_cast<int32_t>(std::lround(cbToB * c * 65536.0));
        }
    }
};

const YUVTables& yuvTables() {
    static const YUVTables tables;
    return tables;
}

// The clamp has to come before the narrowing, since sums can leave 0...255: luma 235 with Cr 240
// makes red 456, which a bare cast would wrap to 200.
uint8_t channel(int32_t fixed) { return static_cast<uint8_t>(std::clamp(fixed >> 16, 0, 255)); }

bool holdsYUV(const CameraFrame& f) {
    if (f.width < 2 || f.width % 2 != 0 || f.height < 1 || f.width > PixelBuffer::maxEdge ||
        f.height > PixelBuffer::maxEdge)
        return false;
    const int64_t row = f.width * 2;
    if (f.bytesPerRow < row || f.bytesPerRow > row + (int64_t{1} << 20)) return false;
    // The last row needs only its pixels, not a full stride: 4 x 3 pixels at stride 16 need 2 * 16
    // + 8 = 40 bytes. The limits above keep this product small.
    return static_cast<uint64_t>((f.height - 1) * f.bytesPerRow + row) <= f.bytes.size();
}

}  // namespace

std::optional<size_t> RawFrameLayout::frameBytes() const {
    if (width < 1 || height < 1 || width > PixelBuffer::maxEdge || height > PixelBuffer::maxEdge) return std::nullopt;
    // Two neighbouring pixels share one Cb and one Cr, so an odd width would leave half a pair.
    if (format == PixelFormat::yuv422 && width % 2 != 0) return std::nullopt;
    return static_cast<size_t>(bytesPerRow()) * static_cast<size_t>(height);
}

int64_t RawFrameLayout::bytesPerRow() const { return width * (format == PixelFormat::bgra ? 4 : 2); }

// A frame size of 0 marks an unusable layout, and next() then gives nothing. The descriptor is
// owned even so. The frame rate is checked only in open(), so a direct caller must pass a finite,
// positive one.
RawFrameSource::RawFrameSource(int fd, RawFrameLayout layout)
    : fd_(fd), layout_(layout), frameBytes_(layout.frameBytes().value_or(0)) {
    if (frameBytes_ == 0) error_ = "unusable frame size";
}

RawFrameSource::~RawFrameSource() {
    if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<RawFrameSource> RawFrameSource::open(const std::string& path, RawFrameLayout layout,
                                                     std::string* error) {
    auto fail = [error](std::string text) -> std::unique_ptr<RawFrameSource> {
        if (error) *error = std::move(text);
        return nullptr;
    };
    // Both layout checks come before the descriptor exists, so these failures have nothing to
    // close.
    if (!layout.frameBytes()) return fail("unusable frame size");
    if (!std::isfinite(layout.framesPerSecond) || layout.framesPerSecond <= 0) return fail("unusable frame rate");
    // Standard input is duplicated because the destructor closes fd_; the process keeps its own
    // descriptor 0.
    const int fd = path == "-" ? ::dup(STDIN_FILENO) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("cannot open " + path + ": " + std::strerror(errno));
    return std::make_unique<RawFrameSource>(fd, layout);
}

std::optional<CameraFrame> RawFrameSource::next() {
    if (frameBytes_ == 0 || fd_ < 0) return std::nullopt;
    CameraFrame frame;
    frame.format = layout_.format;
    frame.width = layout_.width;
    frame.height = layout_.height;
    frame.bytesPerRow = layout_.bytesPerRow();
    try {
        frame.bytes.resize(frameBytes_);
    } catch (const std::bad_alloc&) {
        error_ = "no memory for a frame";
        return std::nullopt;
    }
    size_t got = 0;
    // A pipe may deliver less than was asked for, so reading goes on until the frame is full. A
    // signal that interrupts the call is not a failure.
    while (got < frameBytes_) {
        const ssize_t n = ::read(fd_, frame.bytes.data() + got, frameBytes_ - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error_ = std::string("read failed: ") + std::strerror(errno);
            return std::nullopt;
        }
        if (n == 0) {
            // An end on a frame boundary is the normal one and sets no error; leftover bytes are
            // dropped with the unfinished frame.
            if (got > 0) error_ = "the last frame was cut short";
            ::close(fd_);
            // Later calls now stop at the first check, and the destructor does not close the
            // descriptor twice.
            fd_ = -1;
            return std::nullopt;
        }
        got += static_cast<size_t>(n);
    }
    // Only complete frames advance the index: at 30 frames per second, index 45 is stamped 1.5 s.
    frame.ptsSeconds = static_cast<double>(index_++) / layout_.framesPerSecond;
    return frame;
}

namespace CameraFrames {

std::optional<CameraFrame> toBGRA(const CameraFrame& f) {
    if (f.format == PixelFormat::bgra) {
        if (!FrameAnalysis::holdsFrame(f.bytes, f.width, f.height, f.bytesPerRow)) return std::nullopt;
        return f;
    }
    if (f.format != PixelFormat::yuv422 || !holdsYUV(f)) return std::nullopt;
    CameraFrame out;
    out.format = PixelFormat::bgra;
    out.width = f.width;
    out.height = f.height;
    out.bytesPerRow = f.width * 4;
    out.ptsSeconds = f.ptsSeconds;
    // Each row is converted in a line of its own and appended: the frame's
    // bytes are written once, never zeroed first.
    out.bytes.reserve(static_cast<size_t>(out.bytesPerRow * out.height));
    std::vector<uint8_t> line(static_cast<size_t>(out.bytesPerRow));
    const YUVTables& t = yuvTables();
    for (int64_t row = 0; row < f.height; ++row) {
        const uint8_t* s = f.bytes.data() + row * f.bytesPerRow;
        uint8_t* d = line.data();
        for (int64_t pair = 0; pair < f.width / 2; ++pair, s += 4, d += 8) {
            // One chroma pair serves both pixels. The bytes 128, 16, 128, 235 have neutral chroma,
            // so they become a black pixel and then a white one.
            const int32_t r = t.rFromCr[s[2]], g = t.gFromCb[s[0]] + t.gFromCr[s[2]], b = t.bFromCb[s[0]];
            for (int k = 0; k < 2; ++k) {
                const int32_t y = t.y[s[1 + 2 * k]];
                uint8_t* p = d + 4 * k;
                p[0] = channel(y + b);
                p[1] = channel(y + g);
                p[2] = channel(y + r);
                p[3] = 255;
            }
        }
        out.bytes.insert(out.bytes.end(), line.begin(), line.end());
    }
    return out;
}

FrameReading read(const CameraFrame& frame, std::span<const uint8_t> placeholderReference) {
    FrameReading reading;
    // Declared outside the branch because the pointer below may refer to it until the function
    // returns.
    std::optional<CameraFrame> converted;
    const CameraFrame* bgra = &frame;
    if (frame.format != PixelFormat::bgra) {
        converted = toBGRA(frame);
        if (!converted) return reading;
        bgra = &*converted;
    }
    const std::span<const uint8_t> bytes = bgra->bytes;
    reading.observation = FrameAnalysis::analyze(bytes, bgra->width, bgra->height, bgra->bytesPerRow);
    reading.hash = FrameAnalysis::sampledHash(bytes, bgra->width, bgra->height, bgra->bytesPerRow);
    if (!placeholderReference.empty())
        reading.placeholderMatch =
            FrameAnalysis::placeholderMatch(bytes, bgra->width, bgra->height, bgra->bytesPerRow, placeholderReference);
    return reading;
}

}  // namespace CameraFrames

}  // namespace mirola
