#pragma once
// A camera pipeline wired to the in-process camera bus with the test cameras,
// on a manual queue so every timer runs exactly when the test moves time,
// and a camera client on each virtual camera.
#include <chrono>
#include <cmath>
#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/Dispatch/ManualQueue.h"
#include "tests/CameraCore/Camera/PipelinePictures.h"

namespace mirola::pipelinetest {

// Both contract cameras on the in-process bus, watched by one client.
struct PipelineRig {
    explicit PipelineRig(CameraPipelineConfig config = {}, std::string state = "v=1;b=1;w=1;s=1;h=1") {
        auto devices = testkit::TestCameraProvider::contractDevices();
        for (auto& d : devices) d.state = state;
        cams = testkit::TestCameraProvider::make(devices, work, std::string(CameraContract::hostSigningID), true);
        mediaio::BusServerOptions options;
        const std::string me = selfExe();
        options.signer = [me](const mediaio::ClientIdentity& id) -> std::optional<std::string> {
            if (id.executable == me) return std::string(CameraContract::hostSigningID);
            return std::nullopt;
        };
        bus = mediaio::CameraBus::inProcess(cams->provider(), options);
        pipeline = CameraPipeline::make(CameraPipeline::Environment{CameraHAL(bus.client), frames, frames, frames,
                                                                    frames->clock()});
        config.port = 0;
        config.gate = testGate();
        pipeline->start(config);
        frames->runUntilIdle();
        EXPECT_TRUE(testkit::waitFor([&] { return pipeline->framePort().has_value(); }));
        for (size_t cam = 0; cam < 2; ++cam) watch(cam);
    }

    // Opens a camera's source stream as a call app does.
    void watch(size_t cam) {
        CameraHAL hal(bus.client);
        auto device = CameraHAL::camera(CameraContract::devices()[cam].deviceUID, hal.all());
        ASSERT_TRUE(device);
        const auto streams = hal.streams(device->id);
        ASSERT_FALSE(streams.empty());
        auto queue = bus.client->copyBufferQueue(streams.front());
        ASSERT_TRUE(queue.ok());
        ASSERT_EQ(bus.client->startStream(device->id, streams.front()), mediaio::status::ok);
        clients[cam] = queue.value;
        // Kept moving like a real client, so its queue never fills up. The
        // handler runs on the bus's thread and may outlive the rig: it owns
        // what it fills.
        std::weak_ptr<mediaio::BufferQueue> weak = queue.value;
        auto store = recent;
        queue.value->setAlteredHandler([store, cam, weak] {
            auto q = weak.lock();
            if (!q) return;
            std::lock_guard g(store->lock);
            while (auto s = q->dequeue()) {
                store->frames[cam].push_back(std::move(*s));
                // Frames are lent by the camera: holding many stops the lending.
                if (store->frames[cam].size() > 2) store->frames[cam].pop_front();
            }
        });
    }

    // The first frame the camera's client sees that `wanted` accepts, waiting
    // at most `seconds` of real time (test time does not move).
    std::optional<mediaio::SampleBuffer> seen(size_t cam, const std::function<bool(const PixelBuffer&)>& wanted,
                                              double seconds = 2.0) {
        std::optional<mediaio::SampleBuffer> found;
        testkit::waitFor(
            [&] {
                std::lock_guard g(recent->lock);
                while (!recent->frames[cam].empty()) {
                    auto s = std::move(recent->frames[cam].front());
                    recent->frames[cam].pop_front();
                    if (s.image && wanted(*s.image)) {
                        found = std::move(s);
                        return true;
                    }
                }
                return false;
            },
            seconds);
        return found;
    }
    void forgetSeen() {
        std::lock_guard g(recent->lock);
        for (auto& r : recent->frames) r.clear();
    }

    uint16_t port() const { return pipeline->framePort().value_or(0); }

    // Posts and runs the drain that the picture's signal queued, and the
    // landing of a program picture decoded off the queue.
    int post(char phone, const std::vector<uint8_t>& jpeg, const std::string& mount = "lr") {
        const std::string device = phone == 'a' ? "phone-a" : "phone-b";
        const auto before = newestBody(device);
        const int status = postFrame(port(), tokenFor(phone), jpeg, mount);
        if (status != 200) return status;
        EXPECT_TRUE(testkit::waitFor([&] {
            frames->runUntilIdle();
            return newestBody(device) != before && pipeline->programDecodesRunning() == 0;
        })) << "the picture was never drained";
        return status;
    }
    FrameBody newestBody(const std::string& device) const {
        auto all = pipeline->newestFrames();
        auto it = all.find(device);
        return it == all.end() ? nullptr : it->second.jpg;
    }

    // Moves time in decision steps, letting the bus tell the sink between
    // steps that the camera took its frame (that notice travels on a real
    // socket, while the test's time does not move by itself).
    void advance(double seconds) {
        const int steps = int(std::ceil(seconds / CameraPipeline::decideInterval - 1e-9));
        for (int i = 0; i < steps; ++i) {
            frames->advance(std::min(CameraPipeline::decideInterval, seconds - i * CameraPipeline::decideInterval));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            frames->runUntilIdle();
        }
    }

    std::shared_ptr<SerialQueue> work = SerialQueue::create("test.cams");
    std::shared_ptr<ManualQueue> frames = ManualQueue::create(1000);
    std::shared_ptr<testkit::TestCameraProvider> cams;
    mediaio::CameraBus::InProcess bus;
    std::shared_ptr<CameraPipeline> pipeline;
    mediaio::BufferQueueRef clients[2];
    struct Recent {
        std::mutex lock;
        std::deque<mediaio::SampleBuffer> frames[2];
    };
    std::shared_ptr<Recent> recent = std::make_shared<Recent>();
};

}  // namespace mirola::pipelinetest
