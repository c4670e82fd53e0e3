/*
 * Keeps one stream of the camera device with a given uid bound, and passes pixel buffers into that
 * stream's queue. Starting, stopping and rebinding run as jobs on the control queue, where the
 * binding, the timer and the listeners are also handled. Timer beats, device list changes and bad
 * stream statuses lead to a check, which refreshes the status and, while the sink is wanted,
 * detaches and attaches again if the bound device no longer matches. The lock covers only the
 * status and the published sink queue, which is how enqueue works from the caller's thread without
 * waiting for the control queue.
 */
#include "CameraCore/Camera/CameraSink.h"

#include <cstdio>

#include "Platform/Dispatch/SerialQueue.h"
#include "Platform/Log/Log.h"
#include "Platform/MediaIO/MediaIO.h"

namespace mirola {

namespace {

// Text beyond 511 characters is cut off. The arguments go through C varargs, so pass plain numbers
// and C strings, never a std::string.
std::string format(const char* fmt, auto... args) {
    char line[512];
    std::snprintf(line, sizeof line, fmt, args...);
    return line;
}

}  // namespace

std::shared_ptr<CameraSink> CameraSink::make(std::string uid, int64_t streamIndex, bool checksOnlyWhileWanted) {
    return make(std::move(uid), streamIndex, checksOnlyWhileWanted, Environment{CameraHAL(), nullptr, nullptr});
}

std::shared_ptr<CameraSink> CameraSink::make(std::string uid, int64_t streamIndex, bool checksOnlyWhileWanted,
                                             Environment environment) {
    // Must be read before the next line fills in the queue; it decides whether close() ends the
    // queue or leaves it to whoever supplied it.
    const bool own = !environment.control;
    if (own) environment.control = SerialQueue::create(queueLabel);
    if (!environment.authorization) environment.authorization = [] { return std::string("authorized"); };
    auto sink = std::make_shared<CameraSink>(Pass{}, std::move(uid), streamIndex, checksOnlyWhileWanted,
                                             std::move(environment));
    sink->ownsControl_ = own;
    return sink;
}

CameraSink::CameraSink(Pass, std::string uid, int64_t streamIndex, bool checksOnlyWhileWanted,
                       Environment environment)
    : uid_(std::move(uid)), streamIndex_(streamIndex), checksOnlyWhileWanted_(checksOnlyWhileWanted),
      hal_(std::move(environment.hal)), control_(std::move(environment.control)),
      authorization_(std::move(environment.authorization)) {}

CameraSink::~CameraSink() {
    if (timer_) timer_->cancel();
    auto system = hal_.system();
    if (deviceListListener_ && system) system->removePropertyListener(*deviceListListener_);
    if (running_.listener && system) system->removePropertyListener(*running_.listener);
    // By the time the job runs this object is gone, so it captures copies of the system and the
    // binding and never the sink itself.
    if (binding_ && system) {
        // The stream is stopped on the sink's queue; the job keeps the queue
        // alive until then.
        control_->async([system, b = *binding_] { system->stopStream(b.device, b.stream); });
    }
}

// A second start while wanted changes nothing: beginChecks() returns when the timer exists, and
// the wanted flag ends the job before attach().
void CameraSink::start() {
    std::weak_ptr<CameraSink> weak = weak_from_this();
    control_->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        // Comes first because the code below uses timer_, which stop() may have removed through
        // endChecks().
        self->beginChecks();
        {
            std::lock_guard lock(self->lock_);
            if (self->current_.wanted) return;
            self->current_.wanted = true;
        }
        // A feeding sink checks its binding on the clock.
        if (!self->timer_->isArmed()) self->timer_->schedule(rebindInterval, rebindInterval);
        self->attach();
    });
}

void CameraSink::stop() {
    std::weak_ptr<CameraSink> weak = weak_from_this();
    control_->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->lock_);
            if (!self->current_.wanted) return;
            self->current_.wanted = false;
        }
        self->detach();
        // Otherwise the checks go on after a stop, so the status keeps following the device while
        // nothing is bound.
        if (self->checksOnlyWhileWanted_) self->endChecks();
    });
}

// Runs synchronously, so the stream is stopped and the checks are gone when it returns; that is
// also why the job can capture this directly.
void CameraSink::close() {
    control_->sync([this] {
        {
            std::lock_guard lock(lock_);
            current_.wanted = false;
        }
        detach();
        endChecks();
    });
    // The cast holds because an owned queue was created in make() as a SerialQueue.
    if (ownsControl_) std::static_pointer_cast<SerialQueue>(control_)->end();
}

void CameraSink::rebindNow() {
    std::weak_ptr<CameraSink> weak = weak_from_this();
    control_->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->lock_);
            if (!self->current_.wanted) return;
        }
        // Detaches even when the device id is unchanged, a case in which check() would keep the
        // binding.
        self->detach();
        self->attach();
    });
}

SinkStatus CameraSink::status() const {
    std::lock_guard lock(lock_);
    return current_;
}

void CameraSink::beginChecks() {
    // The timer doubles as the mark that checks are on.
    if (timer_) return;
    std::weak_ptr<CameraSink> weak = weak_from_this();
    timer_ = control_->makeTimer([weak] {
        auto self = weak.lock();
        if (!self) return;
        // Each beat allows one more extra check after a bad stream status.
        self->badStreamCheckQueued_ = false;
        self->check(false);
    });
    timer_->schedule(rebindInterval, rebindInterval);
    auto system = hal_.system();
    auto token = system ? system->addPropertyListener(mediaio::systemObject,
                                                      mediaio::PropertyAddress{mediaio::selector::devices}, control_,
                                                      [weak] {
                                                          if (auto self = weak.lock()) self->check(true);
                                                      })
                        : mediaio::Result<uint64_t>{mediaio::status::unavailable, 0};
    if (!token.ok()) {
        log::error(format("Orvanex camera sink: device list listener failed status=%d", token.status));
        // Without this listener check() does not park the timer, so a stopped sink still follows
        // its device on the beat.
        return;
    }
    deviceListListener_ = token.value;
}

void CameraSink::endChecks() {
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
    if (deviceListListener_) {
        if (auto system = hal_.system()) system->removePropertyListener(*deviceListListener_);
        deviceListListener_.reset();
    }
    if (running_.listener)
        if (auto system = hal_.system()) system->removePropertyListener(*running_.listener);
    // Forgets the token as well, so the destructor does not remove the same listener again.
    running_ = Running{};
}

// Remembers the answer for one device at a time. While its listener works, the value is read once
// and then kept current by heardRunning(); asking about another device moves the listener there.
std::optional<bool> CameraSink::runningSomewhere(uint32_t device) {
    if (running_.device != device) {
        auto system = hal_.system();
        if (running_.listener && system) system->removePropertyListener(*running_.listener);
        running_ = Running{device, std::nullopt, std::nullopt, false};
        // Listening before the read, so a change in between is not missed.
        std::weak_ptr<CameraSink> weak = weak_from_this();
        auto token = system ? system->addPropertyValueListener(
                                  device, mediaio::PropertyAddress{mediaio::selector::runningSomewhere}, control_,
                                  [weak, device](const mediaio::PropertyValue& value) {
                                      if (auto self = weak.lock()) self->heardRunning(device, value);
                                  })
                            : mediaio::Result<uint64_t>{mediaio::status::unavailable, 0};
        if (token.ok()) running_.listener = token.value;
    }
    if (!running_.known) {
        running_.value = hal_.isRunningSomewhere(device);
        // Without a listener every check reads it again.
        running_.known = running_.listener.has_value();
    }
    return running_.value;
}

void CameraSink::heardRunning(uint32_t device, const mediaio::PropertyValue& value) {
    // A notification for a device followed earlier may still arrive after the listener has moved
    // on.
    if (running_.device != device) return;
    const auto* on = std::get_if<int64_t>(&value);
    if (!on) {
        running_.known = false;  // told of a change without the value: read it next time
        if (timer_ && !timer_->isArmed()) check(false);  // no next check is coming
        return;
    }
    running_.value = *on != 0;
    running_.known = true;
    std::lock_guard lock(lock_);
    // Updates the status directly, without a check, but only if it still describes this device.
    if (current_.deviceID == device) current_.runningSomewhere = running_.value;
}

// Gathers the authorization and the running state before taking the lock, which is then held only
// to write the fields together. With no device, the id and the running state are cleared.
void CameraSink::refresh(const std::optional<CameraDevice>& device) {
    const std::string auth = authorization_();
    std::optional<bool> running;
    if (device) running = runningSomewhere(device->id);
    std::lock_guard lock(lock_);
    current_.deviceListed = device.has_value();
    current_.authorization = auth;
    current_.deviceID = device ? std::optional<uint32_t>(device->id) : std::nullopt;
    current_.runningSomewhere = running;
}

void CameraSink::check(bool listChanged) {
    bool wanted = false;
    {
        std::lock_guard lock(lock_);
        wanted = current_.wanted;
    }
    // A stopped sink on a plain beat reuses the remembered list; a wanted one reads it anew each
    // time.
    if (listChanged || wanted || !knownDevices_) knownDevices_ = hal_.all();
    const auto device = CameraHAL::camera(uid_, *knownDevices_);
    refresh(device);
    if (!wanted) {
        // Stopped: the bus tells of every change this status shows (the list,
        // the camera running somewhere), so the clock has nothing to add.
        if (timer_ && deviceListListener_ && (!device || running_.listener)) timer_->park();
        return;
    }
    // The uid can come back under another device id. If the binding holds id 40 and the uid now
    // belongs to 52, the sink rebinds; if the device is gone, attach() leaves it unbound and the
    // next beat tries again.
    if (binding_ && device && device->id == binding_->device) return;
    detach();
    attach();
}

// For attempts that end before the stream is started: an empty start status tells them apart from
// a refused start, which keeps its code.
void CameraSink::unboundWithoutStart() {
    binding_.reset();
    std::lock_guard lock(lock_);
    current_.startStatus.reset();
}

// Expects no binding, since it would overwrite one without stopping its stream; callers detach
// first or are already unbound. The queue is published only after the stream has started, so until
// then enqueue() answers notBound.
void CameraSink::attach() {
    const auto devices = hal_.all();
    std::string names;
    for (const auto& d : devices) {
        if (!names.empty()) names += ", ";
        names += d.name;
    }
    // Retries every beat while no camera is listed: say what changed, once.
    std::string line = "Orvanex camera sink: attach auth=" + authorization_() + " devices=[" + names + "]";
    if (line != lastAttachLine_) {
        log::info(line);
        lastAttachLine_ = std::move(line);
    }

    const auto device = CameraHAL::camera(uid_, hal_.all());
    refresh(device);
    if (!device) {
        unboundWithoutStart();
        return;
    }
    const auto streams = hal_.streams(device->id);
    // With one stream only index 0 passes; index 1 leaves the sink unbound.
    if (streamIndex_ < 0 || streamIndex_ >= int64_t(streams.size())) {
        log::info(format("Orvanex camera sink: stream index %d missing, device has %d", int(streamIndex_),
                         int(streams.size())));
        unboundWithoutStart();
        return;
    }
    const uint32_t stream = streams[size_t(streamIndex_)];
    const auto direction = hal_.streamDirection(stream);
    log::info(format("Orvanex camera sink: stream %u direction=%s", stream,
                     direction ? std::to_string(*direction).c_str() : "nil"));

    auto system = hal_.system();
    auto queue = system->copyBufferQueue(stream);
    // A success status without a queue counts as failure too.
    if (!queue.ok() || !queue.value) {
        log::info(format("Orvanex camera sink: no queue status=%d", queue.status));
        noteStatus(queue.status);
        unboundWithoutStart();
        return;
    }
    const mediaio::Status started = system->startStream(device->id, stream);
    if (started != mediaio::status::ok) {
        log::info(format("Orvanex camera sink: start refused status=%d", started));
        noteStatus(started);
        binding_.reset();
        std::lock_guard lock(lock_);
        current_.startStatus = started;
        return;
    }
    binding_ = Binding{device->id, stream, queue.value};
    std::lock_guard lock(lock_);
    current_.startStatus = 0;
    // Set under the same lock as the bound flag, so a reader of the status never sees one without
    // the other.
    sinkQueue_ = queue.value;
    current_.bound = true;
    current_.binds += 1;
}

// Withdraws the queue before stopping the stream, so no buffer is added to a stream that is being
// stopped. Calling it while unbound is harmless.
void CameraSink::detach() {
    {
        std::lock_guard lock(lock_);
        sinkQueue_.reset();
        current_.bound = false;
    }
    if (!binding_) return;
    const auto b = *binding_;
    binding_.reset();
    if (auto system = hal_.system()) noteStatus(system->stopStream(b.device, b.stream));
}

void CameraSink::noteStatus(mediaio::Status status) {
    // Only a bad stream earns an extra check, and at most one between two
    // timer beats.
    if (status != mediaio::status::badStream || badStreamCheckQueued_) return;
    badStreamCheckQueued_ = true;
    std::weak_ptr<CameraSink> weak = weak_from_this();
    // Posted rather than called, because attach() and detach() report here midway and a check
    // would enter them again.
    control_->async([weak] {
        if (auto self = weak.lock()) self->check(true);
    });
}

SinkEnqueueResult CameraSink::enqueue(const PixelBufferRef& buffer) {
    {
        std::lock_guard lock(lock_);
        // An early way out that spares building a sample when nothing is bound.
        if (!sinkQueue_) return SinkEnqueueResult::notBound;
    }
    std::optional<mediaio::SampleBuffer> sample;
    if (buffer) {
        sample = mediaio::SampleBuffer{buffer, mediaio::SampleTiming{1, 30, mediaio::hostTimeNanos()}};
    }
    std::lock_guard lock(lock_);
    // Asked again because detach() may have run while the lock was free.
    if (!sinkQueue_) return SinkEnqueueResult::notBound;
    if (sample && sinkQueue_->count() < sinkQueue_->capacity() && sinkQueue_->enqueue(*sample)) {
        current_.enqueued += 1;
        return SinkEnqueueResult::enqueued;
    }
    // Counts a null buffer and a refused enqueue as well as a full queue; all three return
    // droppedFull.
    current_.dropped += 1;
    return SinkEnqueueResult::droppedFull;
}

}  // namespace mirola
