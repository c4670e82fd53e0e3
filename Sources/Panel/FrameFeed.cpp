#include "Sources/Panel/FrameFeed.h"

#include <turbojpeg.h>

#include <algorithm>
#include <span>
#include <vector>

#include "CameraCore/Camera/CameraPipeline.h"
#include "Platform/Dispatch/MainQueue.h"
#include "Platform/Dispatch/SerialQueue.h"
#include "Platform/Pixels/JpegDecompressor.h"

namespace mirola {

StreamServer::StreamServer(Reader reader, std::shared_ptr<Queue> mainQueue)
    : reader_(std::move(reader)), main_(std::move(mainQueue)) {}

StreamServer::Reader StreamServer::readerOf(const CameraPipeline& pipeline) {
    const CameraPipeline* p = &pipeline;
    Reader r;
    r.newestFrame = [p] {
        auto f = p->newestFrame();
        return std::make_pair(f.jpg, f.received);
    };
    r.isStreaming = [p] { return p->isStreaming(); };
    r.lastMount = [p] { return p->lastMount(); };
    return r;
}

StreamServer& StreamServer::shared() {
    static StreamServer* server = new StreamServer(readerOf(CameraPipeline::shared()), MainQueue::shared());
    return *server;
}

StreamServer::Reading StreamServer::read() const {
    auto [bytes, count] = reader_.newestFrame();
    return {std::move(bytes), reader_.isStreaming(), count};
}

void StreamServer::latestFrame(const std::shared_ptr<Queue>& deliverOn,
                               std::function<void(FrameBody, bool, int64_t)> callback) const {
    Reading now = read();
    deliverOn->async([callback = std::move(callback), now = std::move(now)] { callback(now.bytes, now.streaming, now.received); });
}

void StreamServer::latestMount(std::function<void(std::optional<std::string>)> callback) const {
    auto mount = reader_.lastMount();
    main_->async([callback = std::move(callback), mount = std::move(mount)] { callback(mount); });
}

bool StreamServer::isStreaming() const { return reader_.isStreaming(); }

std::shared_ptr<FrameFeed> FrameFeed::create(double interval, Decode decode, OnChange onChange, const StreamServer& server,
                                             std::shared_ptr<Queue> mainQueue) {
    return std::make_shared<FrameFeed>(Pass{}, interval, std::move(decode), std::move(onChange), server,
                                       std::move(mainQueue));
}

FrameFeed::FrameFeed(Pass, double interval, Decode decode, OnChange onChange, const StreamServer& server,
                     std::shared_ptr<Queue> mainQueue)
    : interval_(interval),
      decode_(std::move(decode)),
      onChange_(std::move(onChange)),
      server_(server),
      main_(std::move(mainQueue)),
      decodeQueue_(SerialQueue::create(std::string(queueLabel))) {}

FrameFeed::~FrameFeed() {
    if (timer_) timer_->cancel();
    if (due_) due_->cancel();
}

void FrameFeed::start() {
    if (timer_) return;
    received_.reset();
    shown_.reset();
    streaming_.reset();
    lastDecode_.reset();
    std::weak_ptr<FrameFeed> weak = weak_from_this();
    timer_ = main_->makeTimer([weak] {
        if (auto self = weak.lock()) self->poll();
    });
    timer_->schedule(interval_, interval_);
    poll();
}

void FrameFeed::stop() {
    if (!timer_) return;
    timer_->cancel();
    timer_.reset();
    if (due_) due_->park();
}

void FrameFeed::poll() {
    // One request at a time: ticks that fall meanwhile are dropped, so a
    // slow decode lowers the rate instead of building a backlog.
    if (inFlight_) return;
    inFlight_ = true;
    const double asked = main_->now();
    const bool mayDecode = !lastDecode_ || asked - *lastDecode_ >= decodeGap_ - 1e-6;  // a timer's own rounding
    std::weak_ptr<FrameFeed> weak = weak_from_this();
    std::shared_ptr<Queue> main = main_;
    // Read here: a poll with nothing to decode (no new picture, or not its
    // turn yet) answers on this queue without waking the decode queue.
    StreamServer::Reading now = server_.read();
    const bool fresh = now.streaming && (!shown_ || *shown_ != now.received);
    const bool changed = fresh && mayDecode;
    if (!changed || !now.bytes) {
        main->async([weak, changed, deferred = fresh && !mayDecode, streaming = now.streaming, count = now.received, asked] {
            if (auto self = weak.lock()) self->answered(nullptr, changed, deferred, streaming, count, asked);
        });
        return;
    }
    decodeQueue_->async([decode = decode_, now = std::move(now), weak, main, asked] {
        ImageRef image = decode(std::span<const uint8_t>(now.bytes->data(), now.bytes->size()));
        main->async([weak, image = std::move(image), streaming = now.streaming, count = now.received, asked] {
            if (auto self = weak.lock()) self->answered(image, true, false, streaming, count, asked);
        });
    });
}

void FrameFeed::answered(ImageRef image, bool changed, bool deferred, bool streaming, int64_t count, double asked) {
    inFlight_ = false;
    if (!timer_) return;
    received_ = count;
    if (changed) lastDecode_ = asked;
    if (deferred && lastDecode_) {
        // Asked again when its turn comes, so the newest picture then is the one decoded.
        if (!due_) {
            std::weak_ptr<FrameFeed> weak = weak_from_this();
            due_ = main_->makeTimer([weak] {
                if (auto self = weak.lock(); self && self->timer_) self->poll();
            });
        }
        if (!due_->isArmed()) due_->schedule(std::max(0.0, *lastDecode_ + decodeGap_ - main_->now()));
    }
    std::optional<bool> previous = streaming_;
    streaming_ = streaming;
    bool nothingNew = !changed && previous && *previous == streaming;
    if (!streaming) {
        shown_.reset();
        if (!nothingNew) onChange_(nullptr, false);
        return;
    }
    if (changed) {
        shown_ = count;
        onChange_(std::move(image), true);
        return;
    }
    if (!nothingNew) onChange_(nullptr, true);
}

namespace {
// Pixel buffers of earlier pictures, taken again once no picture holds them:
// a new buffer per picture cost more in page faults than the decode did.
class Buffers {
public:
    std::shared_ptr<uint8_t[]> take(size_t size) {
        for (Held& h : held_)
            if (h.size == size && h.pixels.use_count() == 1) return h.pixels;
        std::shared_ptr<uint8_t[]> pixels(new uint8_t[size]);
        if (size <= maxKept) {
            if (held_.size() == maxHeld) held_.erase(held_.begin());
            held_.push_back({pixels, size});
        }
        return pixels;
    }

private:
    // Enough for the picture shown, the one coming and one being decoded; big
    // pictures (the camera window's) are not kept.
    static constexpr size_t maxHeld = 3;
    static constexpr size_t maxKept = size_t(1280) * 720 * 4;
    struct Held {
        std::shared_ptr<uint8_t[]> pixels;
        size_t size;
    };
    std::vector<Held> held_;
};

// Decodes at the factor `pick` chooses among the decoder's own reductions
// (width, height, scaled width, scaled height; -1 when none fits).
template <typename Pick>
ImageRef decodeScaled(std::span<const uint8_t> jpeg, Pick pick) {
    if (jpeg.empty() || jpeg.size() > size_t(INT32_MAX)) return nullptr;
    tjhandle turbo = threadJpegDecompressor();
    thread_local Buffers buffers;
    if (turbo == nullptr) return nullptr;
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    const auto size = static_cast<unsigned long>(jpeg.size());
    if (tjDecompressHeader3(turbo, jpeg.data(), size, &width, &height, &subsampling, &colorspace) != 0) return nullptr;
    if (width <= 0 || height <= 0 || width > Thumbnail::maxSourceEdge || height > Thumbnail::maxSourceEdge) return nullptr;
    int count = 0;
    tjscalingfactor* factors = tjGetScalingFactors(&count);
    if (factors == nullptr || count <= 0) return nullptr;
    int outW = 0, outH = 0;
    pick(width, height, std::span<const tjscalingfactor>(factors, size_t(count)), outW, outH);
    if (outW <= 0 || outH <= 0) return nullptr;
    const size_t stride = size_t(outW) * 4;
    std::shared_ptr<uint8_t[]> pixels = buffers.take(stride * size_t(outH));
    // Damaged data gives no half-grey picture; absurd progressive scan counts are cut short.
    if (tjDecompress2(turbo, jpeg.data(), size, pixels.get(), outW, int(stride), outH, TJPF_BGRA,
                      TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) != 0)
        return nullptr;
    const uint8_t* base = pixels.get();
    return std::make_shared<const Image>(std::shared_ptr<const void>(pixels, base), base, outW, outH, stride, true);
}
}  // namespace

ImageRef Thumbnail::decode(std::span<const uint8_t> jpeg, int maxPixel) {
    if (maxPixel <= 0) return nullptr;
    return decodeScaled(jpeg, [maxPixel](int width, int height, std::span<const tjscalingfactor> factors, int& bestW,
                                         int& bestH) {
        // The largest of the decoder's own scales that fits; failing that the smallest.
        int smallW = 0, smallH = 0;
        for (const tjscalingfactor& f : factors) {
            if (f.num > f.denom) continue;  // never enlarged
            int w = TJSCALED(width, f);
            int h = TJSCALED(height, f);
            if (std::max(w, h) <= maxPixel && int64_t(w) * h > int64_t(bestW) * bestH) {
                bestW = w;
                bestH = h;
            }
            if (smallW == 0 || int64_t(w) * h < int64_t(smallW) * smallH) {
                smallW = w;
                smallH = h;
            }
        }
        if (bestW == 0) {
            bestW = smallW;
            bestH = smallH;
        }
    });
}

ImageRef Thumbnail::decodeCovering(std::span<const uint8_t> jpeg, int boxWidth, int boxHeight) {
    if (boxWidth <= 0 || boxHeight <= 0) return nullptr;
    return decodeScaled(jpeg, [boxWidth, boxHeight](int width, int height, std::span<const tjscalingfactor> factors,
                                                    int& bestW, int& bestH) {
        // Scaled to fill the box, the picture is at least as wide and as tall as
        // it: the smallest reduction that is no smaller than that, or the full size.
        // Only halvings: the decoder's other reductions run slower than a full decode
        // (3/4 takes twice as long, 3/8 longer than 1/2).
        bestW = width;
        bestH = height;
        for (const tjscalingfactor& f : factors) {
            if (f.num != 1 || (f.denom != 2 && f.denom != 4 && f.denom != 8)) continue;
            int w = TJSCALED(width, f);
            int h = TJSCALED(height, f);
            if (w >= boxWidth && h >= boxHeight && int64_t(w) * h < int64_t(bestW) * bestH) {
                bestW = w;
                bestH = h;
            }
        }
    });
}

}  // namespace mirola
