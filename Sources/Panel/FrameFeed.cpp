#include "Sources/Panel/FrameFeed.h"

#include <turbojpeg.h>

#include <algorithm>
#include <vector>

#include "CameraCore/Camera/CameraPipeline.h"
#include "Platform/Dispatch/MainQueue.h"
#include "Platform/Dispatch/SerialQueue.h"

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

void StreamServer::latestFrame(const std::shared_ptr<Queue>& deliverOn,
                               std::function<void(FrameBody, bool, int64_t)> callback) const {
    auto [bytes, count] = reader_.newestFrame();
    bool streaming = reader_.isStreaming();
    deliverOn->async([callback = std::move(callback), bytes = std::move(bytes), streaming, count = count] {
        callback(bytes, streaming, count);
    });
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
}

void FrameFeed::start() {
    if (timer_) return;
    received_.reset();
    shown_.reset();
    streaming_.reset();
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
}

void FrameFeed::poll() {
    // One request at a time: ticks that fall meanwhile are dropped, so a
    // slow decode lowers the rate instead of building a backlog.
    if (inFlight_) return;
    inFlight_ = true;
    std::optional<int64_t> shown = shown_;
    Decode decode = decode_;
    std::weak_ptr<FrameFeed> weak = weak_from_this();
    std::shared_ptr<Queue> main = main_;
    server_.latestFrame(decodeQueue_, [shown, decode, weak, main](FrameBody bytes, bool streaming, int64_t count) {
        bool changed = streaming && (!shown || *shown != count);
        ImageRef image;
        if (changed && bytes) image = decode(std::span<const uint8_t>(bytes->data(), bytes->size()));
        main->async([weak, image = std::move(image), changed, streaming, count] {
            if (auto self = weak.lock()) self->answered(image, changed, streaming, count);
        });
    });
}

void FrameFeed::answered(ImageRef image, bool changed, bool streaming, int64_t count) {
    inFlight_ = false;
    if (!timer_) return;
    received_ = count;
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
struct Decompressor {
    tjhandle handle = tjInitDecompress();
    ~Decompressor() {
        if (handle != nullptr) tjDestroy(handle);
    }
};
}  // namespace

ImageRef Thumbnail::decode(std::span<const uint8_t> jpeg, int maxPixel) {
    if (jpeg.empty() || jpeg.size() > size_t(INT32_MAX) || maxPixel <= 0) return nullptr;
    thread_local Decompressor turbo;
    if (turbo.handle == nullptr) return nullptr;
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    const auto size = static_cast<unsigned long>(jpeg.size());
    if (tjDecompressHeader3(turbo.handle, jpeg.data(), size, &width, &height, &subsampling, &colorspace) != 0) return nullptr;
    if (width <= 0 || height <= 0 || width > maxSourceEdge || height > maxSourceEdge) return nullptr;
    // The largest of the decoder's own scales that fits; failing that the smallest.
    int count = 0;
    tjscalingfactor* factors = tjGetScalingFactors(&count);
    if (factors == nullptr || count <= 0) return nullptr;
    int bestW = 0, bestH = 0, smallW = 0, smallH = 0;
    for (int i = 0; i < count; ++i) {
        if (factors[i].num > factors[i].denom) continue;  // never enlarged
        int w = TJSCALED(width, factors[i]);
        int h = TJSCALED(height, factors[i]);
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
    const size_t stride = size_t(bestW) * 4;
    auto pixels = std::shared_ptr<uint8_t[]>(new uint8_t[stride * size_t(bestH)]);
    // Damaged data gives no half-grey picture; absurd progressive scan counts are cut short.
    if (tjDecompress2(turbo.handle, jpeg.data(), size, pixels.get(), bestW, int(stride), bestH, TJPF_BGRA,
                      TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) != 0)
        return nullptr;
    const uint8_t* base = pixels.get();
    return std::make_shared<const Image>(std::shared_ptr<const void>(pixels, base), base, bestW, bestH, stride, true);
}

}  // namespace mirola
