#pragma once
// Both ends of a running mirola-camera, for its benchmarks: the app's sink
// fed a 1080p BGRA buffer 30 times a second, and a call app reading every
// frame it gets from the camera bus.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "CameraCore/Camera/CameraSink.h"
#include "Platform/Dispatch/SerialQueue.h"
#include "Platform/MediaIO/BusClient.h"
#include "Platform/Pixels/PixelBufferPool.h"
#include "Shared/CameraContract.h"
#include "tools/CameraClient/CameraClient.h"

namespace mirola::benchcamera {

// Feeds from its own thread until destroyed.
class FedCamera {
public:
    explicit FedCamera(const std::string& socket)
        : app_(mediaio::BusClient::connect(socket)),
          sink_(CameraSink::make(std::string(CameraContract::deviceUID), CameraContract::sinkStreamIndex, false,
                                 CameraSink::Environment{CameraHAL(app_), SerialQueue::create("bench.sink"), nullptr})) {
        sink_->start();
        feeder_ = std::thread([this] {
            auto pool = PixelBufferPool::make(PixelFormat::bgra, 1920, 1080);
            auto next = std::chrono::steady_clock::now();
            uint8_t v = 0;
            while (feeding_) {
                auto b = pool->take();
                b->data()[0] = v++;
                sink_->enqueue(b);
                next += std::chrono::microseconds(33333);
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~FedCamera() {
        feeding_ = false;
        feeder_.join();
        sink_->stop();
    }

private:
    std::shared_ptr<mediaio::BusClient> app_;
    std::shared_ptr<CameraSink> sink_;
    std::atomic<bool> feeding_{true};
    std::thread feeder_;
};

// Reads until destroyed, noting the memory behind the last frame.
struct BusWatcher {
    explicit BusWatcher(const std::string& socket) : client(CameraClient::connect(socket)) {
        client.start(client.find(std::string(CameraContract::deviceUID))->id);
        thread = std::thread([this] {
            while (!stop) {
                if (auto f = client.next(0.1)) {
                    struct stat st {};
                    if (::fstat(f->image->fd(), &st) == 0) lastInode = st.st_ino;
                    ++frames;
                }
            }
        });
    }
    ~BusWatcher() {
        stop = true;
        thread.join();
        client.stop();
    }
    CameraClient client;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> lastInode{0};
    std::thread thread;
};

}  // namespace mirola::benchcamera
