/*
 * Plays a queue of mono samples into an output device found by name, through one equaliser per
 * started stream. setupEngine is the way in: it looks for the device at limited intervals and
 * starts or rebinds the stream, while healthCheck only tears down a stream that has gone wrong and
 * leaves the restart to the next setupEngine. fill appends samples and the stream's callback takes
 * them out in render; both meet in the shared Fifo under its own lock. Engine state reaches stats
 * through a snapshot that publish copies.
 */
#include "CameraCore/Mic/Devices/EngineOutputRoad.h"

#include <cmath>

#include "CameraCore/Mic/Devices/CallRouting.h"
#include "CameraCore/Mic/Devices/Equaliser.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Log/Log.h"

namespace mirola {

namespace {

// Played samples are passed over by moving head, and the erase, which shifts the whole rest, waits
// until head exceeds compactAfter. Resetting head to 0 with the erase keeps it on the same next
// sample. The caller holds the Fifo's lock.
void dropPlayed(EngineOutputRoad::Fifo& f) {
    if (f.head > EngineOutputRoad::compactAfter) {
        f.samples.erase(f.samples.begin(), f.samples.begin() + std::ptrdiff_t(f.head));
        f.head = 0;
    }
}

}  // namespace

EngineOutputRoad::EngineOutputRoad(AudioHAL hal, const Defaults& defaults, ClockFn wallClock)
    : hal_(std::move(hal)), defaults_(defaults), clock_(std::move(wallClock)), fifo_(std::make_shared<Fifo>()) {
    publish();
}

EngineOutputRoad::~EngineOutputRoad() {
    if (stream_) stream_->stop();
}

std::string EngineOutputRoad::deviceName() const { return CallMic::audioDeviceName(defaults_); }

// The first match in the order of the list wins, so with several matching outputs that order
// decides.
std::optional<AudioInputDevice> EngineOutputRoad::resolveTargetDevice(const std::vector<AudioInputDevice>& outputs) const {
    const std::string name = deviceName();
    for (const auto& d : outputs) {
        if (audioname::contains(d.name, name)) return d;
    }
    return std::nullopt;
}

// Two separate waits keep frequent calls cheap: nextDeviceSearch_ while nothing runs, nextRecheck_
// while a stream does. Inside the second, true is answered without looking at any device.
bool EngineOutputRoad::setupEngine() {
    const double now = clock_();
    if (!engineReady_ && now < nextDeviceSearch_) return false;
    if (engineReady_ && now < nextRecheck_) return true;
    const bool ready = lookNow(now);
    noteNextLook();
    return ready;
}

bool EngineOutputRoad::lookNow(double now) {
    const auto inputs = hal_.allInputs();
    // Checked before any output is looked up, so a running stream is also ended once calls take
    // the mic driver.
    if (CallMic::callsUseMicDriver(inputs, defaults_)) {
        nextDeviceSearch_ = now + searchAgainAfter;
        if (engineReady_) {
            log::info("Mirola audio: calls use the mic driver, no longer playing into " + deviceName());
            teardownEngine();
        }
        return false;
    }
    const auto target = resolveTargetDevice(hal_.allOutputs());
    if (!target) {
        nextDeviceSearch_ = now + searchAgainAfter;
        // The stock name is only a guess at a loopback this desktop seldom
        // has: its absence is news only when the user named the device.
        if (!deviceMissingLogged_ && defaults_.contains("audioDeviceName")) {
            deviceMissingLogged_ = true;
            log::info("Mirola audio: " + deviceName() + " not found, nothing to play into");
        }
        return false;
    }
    deviceMissingLogged_ = false;
    if (engineReady_) {
        if (boundDevice_ == target->id) {
            nextRecheck_ = now + recheckAfter;
            return true;
        }
        log::info("Orvanex audio: device id changed " + std::to_string(boundDevice_) + " → " +
                  std::to_string(target->id) + ", rebinding");
        // No return here: the new id is bound further down in this same call.
        teardownEngine();
    }
    // A device reporting 0 or 1 channels gets 1, any larger count gets 2; an 8-channel device is
    // thus opened with 2.
    const int channels = target->channels < 2 ? 1 : 2;
    if (channels != channels_) {
        channels_ = channels;
        log::info("Orvanex audio: writing " + std::to_string(channels) + " ch to " + target->name);
    }
    // A fresh equaliser per start, like the bands set again on every start.
    auto eq = std::make_shared<Equaliser>(sampleRate);
    // The callback owns a share of the queue and the equaliser and never touches this object, so
    // both live as long as the callback does.
    AudioOutputRequest request{target->id, channels, sampleRate,
                               [fifo = fifo_, eq](float* out, size_t frames, int ch) { render(*fifo, eq.get(), out, frames, ch); }};
    auto start = hal_.startOutput(std::move(request));
    // Set even when the start failed, so stats shows which device was wanted; boundDevice_ follows
    // only on success.
    targetDevice_ = target->id;
    log::info("Orvanex audio: setDevice status=" + std::to_string(start.deviceStatus) +
              " target=" + std::to_string(target->id) + " (" + target->name + ")");
    if (!start.stream) {
        log::error("Orvanex audio: engine start failed " + start.error);
        // Not again for every datagram: a second later at the earliest.
        nextDeviceSearch_ = now + recheckAfter;
        publish();
        return false;
    }
    stream_ = std::move(start.stream);
    engineReady_ = true;
    boundDevice_ = target->id;
    currentDevice_ = stream_->currentDevice().value_or(0);
    nextRecheck_ = now + recheckAfter;
    log::info("Orvanex audio: engine running, output device id=" + std::to_string(currentDevice_) + " (expected " +
              std::to_string(target->id) + ")");
    publish();
    return true;
}

void EngineOutputRoad::teardownEngine() {
    if (stream_) {
        stream_->stop();
        stream_.reset();
    }
    engineReady_ = false;
    boundDevice_ = 0;
    // Counts teardowns, including the one made because calls moved to the mic driver, not
    // successful restarts.
    ++rebuilds_;
    noteNextLook();
    publish();
}

void EngineOutputRoad::healthCheck() {
    if (!engineReady_) return;
    if (stream_ && stream_->isRunning() && targetDevice_ != 0) {
        if (const auto current = stream_->currentDevice(); current && *current != targetDevice_) {
            log::info("Orvanex audio: engine drifted to " + std::to_string(*current) + ", wanted " +
                      std::to_string(targetDevice_) + " → rebuilding");
            teardownEngine();
        }
    }
    // Each check asks engineReady_ again because the one before may have torn the stream down; so
    // one call tears down at most once.
    if (engineReady_ && !(stream_ && stream_->isRunning())) {
        log::info("Orvanex audio: engine stopped → rebuilding");
        teardownEngine();
    }
    if (engineReady_) {
        if (const auto t = resolveTargetDevice(hal_.allOutputs()); t && t->id != boundDevice_) {
            log::info("Orvanex audio: watchdog rebind " + std::to_string(boundDevice_) + " → " + std::to_string(t->id));
            teardownEngine();
        }
    }
    publish();
}

void EngineOutputRoad::setDelay(double ms) {
    // A NaN would pass through the clamp and make the conversion to size_t undefined.
    if (!std::isfinite(ms)) return;
    const double x = std::clamp(ms, 0.0, maxDelayMs);
    std::lock_guard lock(fifo_->lock);
    // Setting the same delay again must not empty the queue. A real change does, and render then
    // gives silence until more than the new hold-back has gathered.
    if (x == fifo_->delayMs) return;
    fifo_->delayMs = x;
    fifo_->holdback = size_t(x / 1000 * sampleRate);
    fifo_->samples.clear();
    fifo_->head = 0;
}

// Takes one sample per frame, whatever the device's channel count. It queues without a running
// stream too; the skip below then keeps the queue from growing without end.
void EngineOutputRoad::fill(const float* mix, size_t count) {
    auto& f = *fifo_;
    std::lock_guard lock(f.lock);
    f.samples.insert(f.samples.end(), mix, mix + count);
    const size_t available = f.samples.size() - f.head;
    // Too much queued (the device plays slower than the ring clock, or not at
    // all): skip the oldest so 100 ms beyond the hold-back remain.
    if (available > f.holdback + skipBeyondHoldback) f.head += available - (f.holdback + keepBeyondHoldback);
    dropPlayed(f);
}

// Plays only what lies beyond the hold-back. With 1300 queued, a hold-back of 1000 and 512 frames
// asked, k is 300: 300 samples play, 212 zeros follow, one underrun is counted and exactly 1000
// stay queued. The zeros pass through the equaliser as well, and each result goes to every
// channel.
void EngineOutputRoad::render(Fifo& f, Equaliser* eq, float* out, size_t frames, int channels) {
    std::lock_guard lock(f.lock);
    const size_t available = f.samples.size() - f.head;
    size_t k = 0;
    if (available > f.holdback) {
        k = available - f.holdback;
        if (k < frames) {
            ++f.underruns;
        } else {
            k = frames;
        }
    } else if (frames > 0) {
        ++f.underruns;
    }
    const size_t ch = size_t(std::max(channels, 1));
    for (size_t i = 0; i < frames; ++i) {
        float s = i < k ? f.samples[f.head + i] : 0.0f;
        if (eq) s = eq->process(s);
        for (size_t c = 0; c < ch; ++c) out[i * ch + c] = s;
    }
    f.head += k;
    dropPlayed(f);
}

// Reads the engine's members without a lock, so it belongs on the thread that changes them; only
// the finished copy is guarded.
void EngineOutputRoad::publish() {
    Stats s;
    s.engineReady = engineReady_;
    s.playing = stream_ && stream_->isRunning();
    s.currentDevice = currentDevice_;
    s.targetDevice = targetDevice_;
    s.boundDevice = boundDevice_;
    s.rebuilds = rebuilds_;
    s.channels = channels_;
    std::lock_guard lock(statsLock_);
    shown_ = s;
}

// The engine's part is as of the last publish, the queue's part is read live. The two locks are
// taken one after the other, never together.
EngineOutputRoad::Stats EngineOutputRoad::stats() const {
    Stats s;
    {
        std::lock_guard lock(statsLock_);
        s = shown_;
    }
    std::lock_guard lock(fifo_->lock);
    s.underruns = fifo_->underruns;
    s.holdbackSamples = int(fifo_->holdback);
    s.delayMs = fifo_->delayMs;
    s.backlog = int(fifo_->samples.size() - fifo_->head);
    return s;
}

}  // namespace mirola
