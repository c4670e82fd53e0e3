/*
 * Creates, maps and releases the memory behind pixel buffers, keeps their tags, and lets an Image
 * view a bgra buffer without a copy. A buffer comes from one of three routes: allocate() makes new
 * memory, adopt() maps a received descriptor, and over() wraps memory that a keeper holds. The
 * first two own their mapping and descriptor, which the destructor releases; a set keeper_ turns
 * that release off. Format and edge checks run before sizes are multiplied, so later steps rely on
 * byte counts that cannot overflow.
 */
#include "Platform/Pixels/PixelBuffer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/Pixels/Image.h"

namespace mirola {

namespace {

constexpr size_t rowAlignment = 64;

// A PixelFormat cast from a number can hold neither enumerator. The perPixel choices below count
// anything but bgra as 2 bytes, so this test must come first.
bool knownFormat(PixelFormat format) { return format == PixelFormat::bgra || format == PixelFormat::yuv422; }

bool sizeFits(PixelFormat format, int64_t width, int64_t height) {
    if (width <= 0 || height <= 0 || width > PixelBuffer::maxEdge || height > PixelBuffer::maxEdge) return false;
    // Two pixels share one Cb/Cr pair, so '2vuy' rows hold whole pairs.
    return format != PixelFormat::yuv422 || width % 2 == 0;
}

void closeQuietly(int fd) {
    if (fd >= 0) ::close(fd);
}

}  // namespace

// Rounds the row up to a multiple of 64: bgra at width 100 has 400 raw bytes, and (400 + 63) / 64
// = 7 gives 448. An odd yuv422 width passes here; sizeFits() is what refuses it.
std::optional<size_t> PixelBuffer::minimumBytesPerRow(PixelFormat format, int64_t width) {
    if (!knownFormat(format) || width <= 0 || width > maxEdge) return std::nullopt;
    const size_t perPixel = format == PixelFormat::bgra ? 4 : 2;
    const size_t raw = static_cast<size_t>(width) * perPixel;
    return (raw + rowAlignment - 1) / rowAlignment * rowAlignment;
}

std::shared_ptr<PixelBuffer> PixelBuffer::make(PixelFormat format, int64_t width, int64_t height) {
    return allocate(format, width, height);
}

// Returns a unique_ptr so that make() can turn it into a plain shared_ptr while the pool attaches
// its own deleter.
std::unique_ptr<PixelBuffer> PixelBuffer::allocate(PixelFormat format, int64_t width, int64_t height) {
    if (!knownFormat(format) || !sizeFits(format, width, height)) return nullptr;
    const size_t stride = *minimumBytesPerRow(format, width);
    const size_t bytes = stride * static_cast<size_t>(height);

    // Until a mapping succeeds, data_ stays null and fd_ stays -1, so the destructor has nothing
    // to release and the failure paths below close fd themselves.
    std::unique_ptr<PixelBuffer> buffer(new PixelBuffer());
    buffer->format_ = format;
    buffer->width_ = width;
    buffer->height_ = height;
    buffer->bytesPerRow_ = stride;
    buffer->byteCount_ = bytes;
    buffer->mappedSize_ = bytes;

    int fd = ::memfd_create("mirola-pixels", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    // The size must be set before sealing, since F_SEAL_GROW would refuse the ftruncate. Writes
    // stay possible because no write seal is added.
    if (fd >= 0) {
        // Sealing the size lets a receiving process map it without fearing
        // SIGBUS from a later truncate.
        if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0 ||
            ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
            closeQuietly(fd);
            return nullptr;
        }
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) {
            closeQuietly(fd);
            return nullptr;
        }
        buffer->fd_ = fd;
        buffer->data_ = static_cast<uint8_t*>(p);
    } else {
        // No memfd (old kernel, sandbox): private memory still serves this process.
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        buffer->data_ = static_cast<uint8_t*>(p);
    }
    return buffer;
}

std::optional<size_t> PixelBuffer::adoptedBytes(PixelFormat format, int64_t width, int64_t height,
                                                size_t bytesPerRow) {
    if (!knownFormat(format) || !sizeFits(format, width, height)) return std::nullopt;
    const size_t perPixel = format == PixelFormat::bgra ? 4 : 2;
    // A sender's stride need not be a multiple of 64: bgra at width 100 may use 400. The upper
    // limit, 16384 * 8 = 131072, times the tallest height gives 2^31 bytes, which size_t holds.
    if (bytesPerRow < static_cast<size_t>(width) * perPixel || bytesPerRow > static_cast<size_t>(maxEdge) * 8)
        return std::nullopt;
    return bytesPerRow * static_cast<size_t>(height);
}

bool PixelBuffer::adoptable(int fd, size_t bytes) {
    const int seals = ::fcntl(fd, F_GET_SEALS);
    // The sign test is needed because -1 has every bit set and would pass the mask test. With
    // shrinking sealed, the size read next cannot drop afterwards.
    if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) return false;
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_size >= 0 && static_cast<size_t>(st.st_size) >= bytes;
}

std::shared_ptr<PixelBuffer> PixelBuffer::adopt(int fd, PixelFormat format, int64_t width, int64_t height,
                                                size_t bytesPerRow) {
    if (fd < 0) return nullptr;
    const auto bytes = adoptedBytes(format, width, height, bytesPerRow);
    if (!bytes || !adoptable(fd, *bytes)) {
        closeQuietly(fd);
        return nullptr;
    }
    // Read-only: the sender still owns what the pixels say.
    void* p = ::mmap(nullptr, *bytes, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        closeQuietly(fd);
        return nullptr;
    }
    std::shared_ptr<PixelBuffer> buffer(new PixelBuffer());
    buffer->format_ = format;
    buffer->width_ = width;
    buffer->height_ = height;
    buffer->bytesPerRow_ = bytesPerRow;
    buffer->byteCount_ = *bytes;
    buffer->mappedSize_ = *bytes;
    buffer->fd_ = fd;
    // The mapping is PROT_READ, so writing through the non-const data() of an adopted buffer
    // faults.
    buffer->data_ = static_cast<uint8_t*>(p);
    return buffer;
}

// Checks nothing itself: the caller must have validated the geometry and made sure the keeper's
// map spans it. mappedSize_ stays 0, as this buffer never unmaps.
std::shared_ptr<PixelBuffer> PixelBuffer::over(std::shared_ptr<const void> keeper, uint8_t* data, int fd,
                                               PixelFormat format, int64_t width, int64_t height,
                                               size_t bytesPerRow) {
    std::shared_ptr<PixelBuffer> buffer(new PixelBuffer());
    buffer->format_ = format;
    buffer->width_ = width;
    buffer->height_ = height;
    buffer->bytesPerRow_ = bytesPerRow;
    buffer->byteCount_ = bytesPerRow * static_cast<size_t>(height);
    buffer->fd_ = fd;
    buffer->data_ = data;
    buffer->keeper_ = std::move(keeper);
    return buffer;
}

PixelBuffer::~PixelBuffer() {
    if (keeper_) return;
    if (data_ != nullptr) ::munmap(data_, mappedSize_);
    closeQuietly(fd_);
}

// Setting a key again replaces both its value and its propagation.
void PixelBuffer::setAttachment(std::string_view key, std::string_view value, Propagation propagation) {
    attachments_[std::string(key)] = Tag{std::string(value), propagation};
}

std::optional<std::string> PixelBuffer::attachment(std::string_view key) const {
    auto it = attachments_.find(key);
    if (it == attachments_.end()) return std::nullopt;
    return it->second.value;
}

// A propagated tag overwrites one with the same key here; other tags of this buffer stay.
void PixelBuffer::copyPropagatedAttachments(const PixelBuffer& from) {
    for (const auto& [key, tag] : from.attachments_) {
        if (tag.propagation == Propagation::yes) attachments_[key] = tag;
    }
}

// The Image stores the buffer as its storage, which keeps the raw pixel pointer valid. `opaque` is
// taken from the caller without looking at the alpha bytes.
std::shared_ptr<const Image> Image::of(std::shared_ptr<const PixelBuffer> buffer, bool opaque) {
    if (!buffer || buffer->format() != PixelFormat::bgra) return nullptr;
    const uint8_t* pixels = buffer->data();
    const int64_t w = buffer->width();
    const int64_t h = buffer->height();
    const size_t stride = buffer->bytesPerRow();
    return std::make_shared<const Image>(std::move(buffer), pixels, w, h, stride, opaque);
}

}  // namespace mirola
