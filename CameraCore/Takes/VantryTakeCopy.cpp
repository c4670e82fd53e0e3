/*
 * Turns BGRA pixels or JPEG bytes into NV12 frames with recycled memory, and decides when a copy
 * opens. Both picture overloads end in nv12, which takes a buffer from the pool of that size, lets
 * a callback fill it and ties it to the frame through keep. When the last holder lets go, the
 * buffer returns to its pool. Only the pool's free list is locked here; the pools map and the JPEG
 * planes rely on the copy's queue.
 */
#include "CameraCore/Takes/VantryTakeCopy.h"

#include "CameraCore/Camera/Compositor.h"

#include "Platform/Dispatch/SerialQueue.h"
#include "Platform/MediaWriter/PictureConvert.h"

namespace mirola {

// A recycled buffer still holds its last picture's bytes, so the caller must overwrite all of it.
std::shared_ptr<std::vector<uint8_t>> NV12Pool::take() {
    std::unique_ptr<std::vector<uint8_t>> storage;
    {
        std::lock_guard lock(mutex_);
        if (!free_.empty()) {
            storage = std::move(free_.back());
            free_.pop_back();
        }
    }
    if (!storage) storage = std::make_unique<std::vector<uint8_t>>(bytes());
    // The deleter holds the pool weakly: a picture may outlive its pool, and its bytes are then
    // simply deleted.
    return std::shared_ptr<std::vector<uint8_t>>(storage.release(),
                                                 [weak = weak_from_this()](std::vector<uint8_t>* p) {
                                                     if (auto pool = weak.lock())
                                                         pool->giveBack(p);
                                                     else
                                                         delete p;
                                                 });
}

void NV12Pool::giveBack(std::vector<uint8_t>* storage) {
    // Declared before the lock, so a surplus buffer is freed after the mutex is released.
    std::unique_ptr<std::vector<uint8_t>> owned(storage);
    std::lock_guard lock(mutex_);
    if (free_.size() < keepFree) free_.push_back(std::move(owned));
}

VantryTake::Copy::Copy(std::string device, std::string file, std::string parts, std::shared_ptr<TakeWriter> writer,
                       double seatedAt)
    : device(std::move(device)),
      file(std::move(file)),
      parts(std::move(parts)),
      writer(std::move(writer)),
      queue(SerialQueue::create("ex.mirola.vantrytake.copy")) {
    opening.seatedAt = seatedAt;
}

std::optional<VideoFrame> VantryTake::Copy::nv12(int w, int h, const std::function<void(uint8_t*, uint8_t*)>& fill) {
    auto& pool = pools[{w, h}];
    if (!pool) pool = std::make_shared<NV12Pool>(w, h);
    auto bytes = pool->take();
    uint8_t* luma = bytes->data();
    // Interleaved chroma follows luma directly: at 1280x720 it starts at byte 921600 of 1382400.
    uint8_t* chroma = luma + size_t(w) * size_t(h);
    fill(luma, chroma);
    VideoFrame frame;
    frame.layout = PictureLayout::nv12;
    frame.width = w;
    frame.height = h;
    frame.planes[0] = luma;
    frame.planes[1] = chroma;
    frame.strides[0] = frame.strides[1] = w;
    frame.keep = std::move(bytes);
    return frame;
}

std::optional<VideoFrame> VantryTake::Copy::picture(const uint8_t* bgra, size_t bytesPerRow, int64_t width,
                                                    int64_t height) {
    // Clearing the low bit makes 1081 into 1080. The limits below test the 64-bit sizes, so a
    // value cut short by the cast is never used.
    const int w = int(width & ~int64_t(1)), h = int(height & ~int64_t(1));
    if (!bgra || w < 2 || h < 2 || width > PixelBuffer::maxEdge || height > PixelBuffer::maxEdge) return std::nullopt;
    return nv12(w, h, [&](uint8_t* luma, uint8_t* chroma) {
        bgraToNV12(bgra, int(bytesPerRow), w, h, luma, w, chroma, w);
    });
}

std::optional<VideoFrame> VantryTake::Copy::picture(std::span<const uint8_t> bytes) {
    switch (jpeg.decode(bytes)) {
        case JpegPlanes::Result::decoded: break;
        case JpegPlanes::Result::undecodable: return std::nullopt;
        case JpegPlanes::Result::otherLayout: {
            const ImageRef image = Compositor::decode(bytes);
            if (!image) return std::nullopt;
            return picture(image->pixels(), image->bytesPerRow(), image->width(), image->height());
        }
    }
    const JpegPlanes& p = jpeg;
    auto frame = nv12(p.width, p.height, [&](uint8_t* luma, uint8_t* chroma) {
        jfif420ToNV12(p.y, p.yStride, p.cb, p.chromaStride, p.cr, p.chromaStride, p.width, p.height, luma, p.width,
                      chroma, p.width);
    });
    // Only after the fill, which reads the decoder's planes.
    jpeg.trim();
    return frame;
}

bool VantryTake::Opening::opens(Size size, double at) {
    if (open) return true;
    // The first picture sets the reference size, so only a later one can open the copy by
    // differing from it. Once open, it stays open.
    if (!firstSize) firstSize = size;
    open = std::max(size.width, size.height) >= fullEdge || std::min(size.width, size.height) >= fullShortEdge ||
           size != *firstSize || at - seatedAt >= copyStartAfter;
    return open;
}

}  // namespace mirola
