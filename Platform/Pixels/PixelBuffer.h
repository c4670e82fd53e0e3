#pragma once
// Pixel buffers: one picture in shared memory (memfd), so a buffer can be
// handed to another process as a file descriptor without copying its pixels.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mirola {

// Four-character codes as big-endian values of their ASCII letters.
enum class PixelFormat : uint32_t {
    bgra = 0x42475241,   // 'BGRA': B, G, R, A bytes in memory, alpha premultiplied
    yuv422 = 0x32767579, // '2vuy': Cb, Y'0, Cr, Y'1 per pixel pair
};

// Attachment keys and values shared by every component that tags colour.
namespace pixelattach {
inline constexpr std::string_view colorPrimaries = "ColorPrimaries";
inline constexpr std::string_view transferFunction = "TransferFunction";
inline constexpr std::string_view yCbCrMatrix = "YCbCrMatrix";
inline constexpr std::string_view itu709 = "ITU_R_709_2";
inline constexpr std::string_view sRGB = "sRGB";
}  // namespace pixelattach

class PixelBuffer {
public:
    // Widest and tallest picture any pool or import accepts; far above any
    // camera size, low enough that width * height * 4 never overflows.
    static constexpr int64_t maxEdge = 16384;

    enum class Propagation { no, yes };

    // A buffer that no pool owns. None for a bad format or size, or when the
    // memory cannot be had.
    static std::shared_ptr<PixelBuffer> make(PixelFormat format, int64_t width, int64_t height);

    // Maps a buffer another process sent. The descriptor is taken over (closed
    // on failure too). It must be a memfd sealed against shrinking, so the
    // sender cannot pull the pages away while we read them, and large enough
    // for height rows of bytesPerRow.
    static std::shared_ptr<PixelBuffer> adopt(int fd, PixelFormat format, int64_t width, int64_t height,
                                              size_t bytesPerRow);

    ~PixelBuffer();
    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;

    PixelFormat format() const { return format_; }
    int64_t width() const { return width_; }
    int64_t height() const { return height_; }
    size_t bytesPerRow() const { return bytesPerRow_; }
    size_t byteCount() const { return byteCount_; }
    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    // The memfd behind the pixels, -1 when the memory is private.
    int fd() const { return fd_; }

    // Tags travel with the buffer. A buffer is written by one owner before it
    // is handed on; readers only read, so tags and pixels need no lock.
    void setAttachment(std::string_view key, std::string_view value, Propagation propagation);
    std::optional<std::string> attachment(std::string_view key) const;
    // Copies every tag of `from` that asks to be propagated.
    void copyPropagatedAttachments(const PixelBuffer& from);
    void removeAllAttachments() { attachments_.clear(); }

    // Smallest row stride for the format and width: rows start on 64-byte
    // boundaries so SIMD loops never straddle a row.
    static std::optional<size_t> minimumBytesPerRow(PixelFormat format, int64_t width);

private:
    PixelBuffer() = default;
    static std::unique_ptr<PixelBuffer> allocate(PixelFormat format, int64_t width, int64_t height);
    // The bytes an adopted buffer of this geometry spans; none when it is
    // not one a sender may hand over.
    static std::optional<size_t> adoptedBytes(PixelFormat format, int64_t width, int64_t height, size_t bytesPerRow);
    // Whether a sent descriptor is a memfd sealed against shrinking and
    // holds at least `bytes`.
    static bool adoptable(int fd, size_t bytes);
    // A buffer over memory `keeper` holds mapped (with its descriptor);
    // neither is let go when the buffer goes.
    static std::shared_ptr<PixelBuffer> over(std::shared_ptr<const void> keeper, uint8_t* data, int fd,
                                             PixelFormat format, int64_t width, int64_t height, size_t bytesPerRow);
    struct Tag {
        std::string value;
        Propagation propagation;
    };

    PixelFormat format_ = PixelFormat::bgra;
    int64_t width_ = 0;
    int64_t height_ = 0;
    size_t bytesPerRow_ = 0;
    size_t byteCount_ = 0;
    uint8_t* data_ = nullptr;
    size_t mappedSize_ = 0;
    int fd_ = -1;
    std::shared_ptr<const void> keeper_;  // set: the memory and descriptor are the keeper's
    std::map<std::string, Tag, std::less<>> attachments_;

    friend class PixelBufferPool;
    friend class AdoptedMappings;
};

using PixelBufferRef = std::shared_ptr<PixelBuffer>;

}  // namespace mirola
