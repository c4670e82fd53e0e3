#pragma once
// The camera extension's provider on a real work queue, fed as the app feeds
// it, for the tests of what the desktop sees of its cameras.
#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <thread>

#include "CameraExtension/OrvanexProviderSource.h"
#include "Platform/Dispatch/SerialQueue.h"

namespace mirola::test {

using namespace mediaio;

struct NullPeer : mediaio::detail::Peer {
    void deliverSourceFrame(uint32_t, const SampleBuffer&, uint64_t) override {}
    void sinkBufferTaken(uint32_t) override {}
    void propertiesChanged(uint32_t, const std::vector<PropertyAddress>&, const std::vector<PropertyValue>&) override {}
    void devicesChanged() override {}
};

// A phone's test picture: four quadrants, red, green, blue and white.
inline PixelBufferRef quadrants(int64_t w, int64_t h) {
    auto p = PixelBuffer::make(PixelFormat::bgra, w, h);
    for (int64_t y = 0; y < h; ++y) {
        uint8_t* row = p->data() + size_t(y) * p->bytesPerRow();
        for (int64_t x = 0; x < w; ++x) {
            const bool right = x >= w / 2, bottom = y >= h / 2;
            uint8_t r = 0, g = 0, b = 0;
            if (!right && !bottom) r = 255;
            if (right && !bottom) g = 255;
            if (!right && bottom) b = 255;
            if (right && bottom) r = g = b = 255;
            uint8_t* px = row + x * 4;
            px[0] = b, px[1] = g, px[2] = r, px[3] = 255;
        }
    }
    return p;
}

// The extension's provider on a real work queue, with the app's feed.
struct Extension {
    Extension() {
        DeviceSourceSettings settings;
        settings.queue = queue;
        settings.placeholderResource = "/nonexistent/placeholder.bgra";
        queue->sync([&] { provider = OrvanexProviderSource::make(CameraContract::devices(), settings); });
    }
    OrvanexDeviceSource& camera(size_t i = 0) { return *provider->deviceSources().at(i); }
    int64_t watchers(size_t i = 0) {
        int64_t n = 0;
        queue->sync([&] { n = camera(i).currentState().watchers; });
        return n;
    }
    // The app joins the sink stream and keeps one picture queued.
    void feed(PixelBufferRef picture, size_t i = 0) {
        auto sink = camera(i).sinkStream()->stream();
        if (!feeding) {
            StreamClient app{"app", ClientIdentity{1, 0, "/app"}, std::string(CameraContract::hostSigningID)};
            queue->sync([&] {
                if (sink->streamingClients().empty()) sink->source()->startStream();
                sink->addClient(app, peer);
            });
            feeding = true;
        }
        sink->pushSinkBuffer("app", SampleBuffer{std::move(picture), SampleTiming{}}, ++seq);
    }

    std::shared_ptr<SerialQueue> queue = SerialQueue::create("test.camera.work");
    std::shared_ptr<OrvanexProviderSource> provider;
    std::shared_ptr<NullPeer> peer = std::make_shared<NullPeer>();
    bool feeding = false;
    uint64_t seq = 0;
};

// The app keeps feeding while consumers read, as it does while watched.
struct Feeder {
    explicit Feeder(Extension& ext)
        : thread([this, &ext] {
              const int64_t w = ext.camera().spec().width, h = ext.camera().spec().height;
              auto picture = quadrants(w, h);
              while (feeding) {
                  ext.feed(picture);
                  std::this_thread::sleep_for(std::chrono::milliseconds(33));
              }
          }) {}
    ~Feeder() {
        feeding = false;
        thread.join();
    }
    std::atomic<bool> feeding{true};
    std::thread thread;
};

inline void setCameraFormat(Extension& ext, PixelFormat format) {
    int64_t index = 0;
    for (size_t i = 0; i < std::size(CameraContract::sourcePixelFormats); ++i)
        if (CameraContract::sourcePixelFormats[i] == uint32_t(format)) index = int64_t(i);
    ext.queue->sync([&] {
        ext.camera().sourceStream()->setStreamProperties(
            {{std::string(mediaio::property::streamActiveFormatIndex), PropertyState{index, false}}});
    });
}

}  // namespace mirola::test
