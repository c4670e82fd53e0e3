#pragma once
// Runs one camera: opens it, picks the mode nearest 1080p30, takes its
// pictures on the queue "ex.mirola.computercamera", copies each into a pooled
// BGRA buffer, holds it for the lip-sync delay and hands it on. Another
// program streaming from the camera makes the session wait (busy) and try
// again each second; a mode that cannot be set or a camera that breaks down
// is reported as failed, never left running without pictures.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/Capture/CaptureDevices.h"
#include "Platform/Clock/Clock.h"
#include "Platform/Dispatch/Queue.h"
#include "Platform/Dispatch/SerialQueue.h"
#include "Platform/Pixels/PixelBuffer.h"
#include "Sources/Vantry/BufferCopier.h"
#include "Sources/Vantry/LocalFrameHold.h"

namespace mirola {

class ComputerCameraSession : public std::enable_shared_from_this<ComputerCameraSession> {
    struct Pass {};

public:
    static constexpr const char* queueLabel = "ex.mirola.computercamera";
    static constexpr double releaseInterval = 0.008;
    static constexpr size_t maxHeld = 30;
    static constexpr double busyRetry = 1.0;

    struct Hooks {
        std::function<void(PixelBufferRef, double)> deliver;  // session queue: a picture is due
        std::function<void()> clear;                          // session queue: capture stopped
        std::function<void(bool)> interrupted;                // main queue: busy / free again
        std::function<void()> failed;                         // main queue: cannot run
    };

    // `queue` none: a new one with queueLabel.
    static std::shared_ptr<ComputerCameraSession> create(std::shared_ptr<CaptureSystem> system,
                                                         std::shared_ptr<Queue> main,
                                                         std::shared_ptr<SerialQueue> queue, ClockFn clock, Hooks hooks);
    ComputerCameraSession(Pass, std::shared_ptr<CaptureSystem> system, std::shared_ptr<Queue> main,
                          std::shared_ptr<SerialQueue> queue, ClockFn clock, Hooks hooks);
    ~ComputerCameraSession();

    // Main thread. Opens the camera now (what opening says is the answer) and
    // configures and starts it on the queue.
    CaptureError start(const std::string& uniqueID);
    // Main thread; asynchronous. A start after it runs after it.
    void stop();

    double holdMs() const;
    void setHoldMs(double ms);

    // Pictures waiting now (waits for the queue; tests).
    size_t heldCount();
    // Pictures the camera sent that could not be copied (undecodable, or
    // bytes that do not hold the picture), since the session was made.
    int64_t copyFailures() const { return copyFailures_.load(); }
    const std::shared_ptr<SerialQueue>& queue() const { return queue_; }

private:
    void configure(const std::shared_ptr<CaptureStream>& stream, uint64_t generation, bool wasBusy);
    void readFrames(uint64_t generation);
    void release();
    void teardown();
    void post(uint64_t generation, std::function<void()> action);

    const std::shared_ptr<CaptureSystem> system_;
    const std::shared_ptr<Queue> main_;
    const std::shared_ptr<SerialQueue> queue_;
    const ClockFn clock_;
    const Hooks hooks_;
    std::atomic<uint64_t> generation_{0};
    std::atomic<int64_t> copyFailures_{0};

    mutable std::mutex lock_;
    double holdMs_ = 150;

    // session queue
    std::shared_ptr<CaptureStream> stream_;
    std::shared_ptr<FdSource> source_;
    std::shared_ptr<TimerSource> timer_;
    std::shared_ptr<TimerSource> retry_;
    LocalFrameHold<PixelBufferRef> held_;
    BufferCopier copier_;
};

}  // namespace mirola
