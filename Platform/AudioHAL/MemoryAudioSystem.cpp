/*
 * Answers audio calls from plain members under one mutex, and lets a test change those members as
 * a sound system or its user would. Changes to devices, defaults and list readability are made
 * under the lock; notify is called after it is released and runs copies of the listeners unlocked,
 * so a listener may call back in. Reads of a default or of the device list first run a one-shot
 * change through runOnce. A started stream belongs to the returned handle, while the system keeps
 * only a weak reference to it.
 */
#include "Platform/AudioHAL/MemoryAudioSystem.h"

#include <algorithm>
#include <utility>

namespace mirola {

namespace {

// The handle given to the road: forwards to the shared stream the test holds.
class MemoryStreamHandle final : public AudioOutputStream {
public:
    explicit MemoryStreamHandle(std::shared_ptr<MemoryOutputStream> s) : stream_(std::move(s)) {}
    // Dropping the handle stops the stream even if a test still holds it through lastStream(); its
    // render() then returns nothing.
    ~MemoryStreamHandle() override { stream_->stop(); }
    bool isRunning() const override { return stream_->isRunning(); }
    std::optional<uint32_t> currentDevice() const override { return stream_->currentDevice(); }
    void stop() override { stream_->stop(); }

private:
    std::shared_ptr<MemoryOutputStream> stream_;
};

}  // namespace

std::shared_ptr<MemoryAudioSystem> MemoryAudioSystem::create() { return std::make_shared<MemoryAudioSystem>(); }

// No value means the list could not be read; an empty vector means it was read and no device fits
// the direction.
std::optional<std::vector<AudioInputDevice>> MemoryAudioSystem::devices(AudioScope scope) {
    // This must come before the lock: runOnce takes the same non-recursive mutex, and the change
    // it runs may call the setters here.
    runOnce(beforeListRead_);
    std::lock_guard lock(mutex_);
    if (listFails_) return std::nullopt;
    std::vector<AudioInputDevice> out;
    for (const auto& d : devices_) {
        // A device with 2 input and 0 output channels is listed for input with 2 channels and left
        // out for output.
        const int channels = scope == AudioScope::input ? d.inputChannels : d.outputChannels;
        if (channels > 0) out.push_back({d.id, d.name, d.uid, channels});
    }
    return out;
}

std::optional<uint32_t> MemoryAudioSystem::defaultDevice(AudioScope scope) {
    runOnce(beforeDefaultRead_);
    std::lock_guard lock(mutex_);
    // The outer optional says whether a view is kept, the inner one is its value, which may itself
    // be "no default". Kept at 5 while the user moves to 7, this returns 5 and freshDefaultDevice
    // returns 7.
    if (scope == AudioScope::input && viewBehind_) return *viewBehind_;
    return scope == AudioScope::input ? defaultInput_ : defaultOutput_;
}

std::optional<uint32_t> MemoryAudioSystem::freshDefaultDevice(AudioScope scope, bool* fresh) {
    bool unanswered = false;
    {
        // The flag is copied in its own scope because both paths below lock the mutex again.
        std::lock_guard lock(mutex_);
        unanswered = unanswered_;
    }
    if (fresh) *fresh = !unanswered;
    // defaultDevice runs the pending change itself, so it runs once on either path.
    if (unanswered) return defaultDevice(scope);
    runOnce(beforeDefaultRead_);
    std::lock_guard lock(mutex_);
    return scope == AudioScope::input ? defaultInput_ : defaultOutput_;
}

void MemoryAudioSystem::keepViewBehind(bool behind) {
    std::lock_guard lock(mutex_);
    if (!behind) {
        viewBehind_.reset();
    } else if (!viewBehind_) {
        // Taken only when the view is not yet kept: turning it on twice holds the older value.
        viewBehind_ = defaultInput_;
    }
}

void MemoryAudioSystem::setNewClientsUnanswered(bool unanswered) {
    std::lock_guard lock(mutex_);
    unanswered_ = unanswered;
}

void MemoryAudioSystem::runOnce(std::function<void()>& change) {
    std::function<void()> now;
    {
        std::lock_guard lock(mutex_);
        // Emptied before it runs, so a change that reads a default does not start itself again and
        // may set up the next one.
        now = std::exchange(change, nullptr);
    }
    if (now) now();
}

void MemoryAudioSystem::beforeNextDefaultRead(std::function<void()> change) {
    std::lock_guard lock(mutex_);
    beforeDefaultRead_ = std::move(change);
}

void MemoryAudioSystem::beforeNextListRead(std::function<void()> change) {
    std::lock_guard lock(mutex_);
    beforeListRead_ = std::move(change);
}

// Returns false with a reason in why, if given. Listeners run only when the default really moved.
bool MemoryAudioSystem::setDefaultDevice(AudioScope scope, uint32_t id, std::string* why) {
    const auto fail = [&](const char* reason) {
        if (why) *why = reason;
        return false;
    };
    {
        std::lock_guard lock(mutex_);
        if (refuseDefaults_) return fail("it refused");
        const auto it = std::find_if(devices_.begin(), devices_.end(), [&](const auto& d) { return d.id == id; });
        if (it == devices_.end()) return fail("it lists no such device");
        // A device without channels in this direction is refused just like an unknown id.
        if ((scope == AudioScope::input ? it->inputChannels : it->outputChannels) <= 0)
            return fail("it lists no such device");
        auto& slot = scope == AudioScope::input ? defaultInput_ : defaultOutput_;
        // Choosing the current default again succeeds, but is neither counted nor announced.
        if (slot == id) return true;
        slot = id;
        ++(scope == AudioScope::input ? inputChanges_ : outputChanges_);
    }
    notify(scope);
    return true;
}

// No value means the id is unknown, which differs from false for a listed device that is idle.
std::optional<bool> MemoryAudioSystem::isRunningSomewhere(uint32_t id) {
    std::lock_guard lock(mutex_);
    for (const auto& d : devices_) {
        if (d.id == id) return d.runningSomewhere;
    }
    return std::nullopt;
}

std::optional<uint32_t> MemoryAudioSystem::bufferFrameSize(uint32_t id) {
    std::lock_guard lock(mutex_);
    for (const auto& d : devices_) {
        if (d.id == id) return d.bufferFrames;
    }
    return std::nullopt;
}

AudioSystem::ListenerToken MemoryAudioSystem::addDefaultDeviceListener(AudioScope scope, Listener listener) {
    std::lock_guard lock(mutex_);
    // Both kinds of listener draw from this one counter, so removeListener needs only the token.
    const auto token = nextToken_++;
    listeners_.emplace(token, std::make_pair(scope, std::move(listener)));
    return token;
}

AudioSystem::ListenerToken MemoryAudioSystem::addChangeListener(Listener listener) {
    std::lock_guard lock(mutex_);
    const auto token = nextToken_++;
    listeners_.emplace(token, std::make_pair(std::nullopt, std::move(listener)));
    return token;
}

// A notify that has already copied its listeners may still call this one after it is removed.
void MemoryAudioSystem::removeListener(ListenerToken token) {
    std::lock_guard lock(mutex_);
    listeners_.erase(token);
}

AudioOutputStart MemoryAudioSystem::startOutput(AudioOutputRequest request) {
    std::lock_guard lock(mutex_);
    AudioOutputStart start;
    if (failStarts_) {
        start.error = "the sound system refused to start the stream";
        return start;
    }
    const bool known = std::any_of(devices_.begin(), devices_.end(),
                                   [&](const auto& d) { return d.id == request.device && d.outputChannels > 0; });
    // An unlisted device, or one without outputs, still gets a running stream; only this status of
    // -1 tells the caller. It is worked out before request is moved from.
    start.deviceStatus = known ? 0 : -1;
    auto stream = std::make_shared<MemoryOutputStream>(std::move(request));
    // The weak reference is taken before the handle takes over the pointer.
    lastStream_ = stream;
    ++started_;
    start.stream = std::make_unique<MemoryStreamHandle>(std::move(stream));
    return start;
}

void MemoryAudioSystem::addDevice(MemoryAudioDevice device) {
    {
        std::lock_guard lock(mutex_);
        auto same = std::find_if(devices_.begin(), devices_.end(), [&](const auto& d) { return d.id == device.id; });
        // Replacing in place keeps the device's position in the list.
        if (same != devices_.end()) {
            *same = std::move(device);
        } else {
            devices_.push_back(std::move(device));
        }
    }
    notify(std::nullopt);
}

void MemoryAudioSystem::removeDevice(uint32_t id) {
    bool inputGone = false, outputGone = false;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(devices_, [&](const auto& d) { return d.id == id; });
        // Like a real system, a vanished default leaves no default behind.
        if (defaultInput_ == id) defaultInput_.reset(), inputGone = true;
        if (defaultOutput_ == id) defaultOutput_.reset(), outputGone = true;
    }
    if (inputGone) notify(AudioScope::input);
    if (outputGone) notify(AudioScope::output);
    // notify with a direction reaches the change listeners too, so the plain notice is sent only
    // when no default vanished. If the device was both defaults, change listeners run twice.
    if (!inputGone && !outputGone) notify(std::nullopt);
}

void MemoryAudioSystem::setRunningSomewhere(uint32_t id, bool running) {
    {
        std::lock_guard lock(mutex_);
        for (auto& d : devices_) {
            if (d.id == id) d.runningSomewhere = running;
        }
    }
    notify(std::nullopt);
}

// The id is not checked against the list, the change does not count in defaultChanges, and
// listeners run even if the value is the same.
void MemoryAudioSystem::userSetDefault(AudioScope scope, std::optional<uint32_t> id) {
    {
        std::lock_guard lock(mutex_);
        (scope == AudioScope::input ? defaultInput_ : defaultOutput_) = id;
    }
    notify(scope);
}

void MemoryAudioSystem::setListFails(bool fails) {
    {
        std::lock_guard lock(mutex_);
        // Only the step from failing to readable counts: from 1, failing reads as 0, readable
        // again as 2, and a second call with false leaves it at 2.
        if (listFails_ && !fails) ++connections_;
        listFails_ = fails;
    }
    notify(std::nullopt);
}

uint64_t MemoryAudioSystem::connection() const {
    std::lock_guard lock(mutex_);
    return listFails_ ? 0 : connections_;
}

void MemoryAudioSystem::setRefuseDefaults(bool refuse) {
    std::lock_guard lock(mutex_);
    refuseDefaults_ = refuse;
}

void MemoryAudioSystem::setFailStarts(bool fail) {
    std::lock_guard lock(mutex_);
    failStarts_ = fail;
}

size_t MemoryAudioSystem::defaultChanges(AudioScope scope) const {
    std::lock_guard lock(mutex_);
    return scope == AudioScope::input ? inputChanges_ : outputChanges_;
}

size_t MemoryAudioSystem::streamsStarted() const {
    std::lock_guard lock(mutex_);
    return started_;
}

// Null before the first start and once the last owner has let go.
std::shared_ptr<MemoryOutputStream> MemoryAudioSystem::lastStream() const {
    std::lock_guard lock(mutex_);
    return lastStream_.lock();
}

void MemoryAudioSystem::notify(std::optional<AudioScope> scope) {
    std::vector<Listener> toCall;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [token, entry] : listeners_) {
            // Without the check on scope, an empty scope would equal the empty direction of the
            // change listeners, and they would be called here and again below.
            if (scope && entry.first == scope) toCall.push_back(entry.second);
        }
        for (const auto& [token, entry] : listeners_) {
            if (!entry.first) toCall.push_back(entry.second);
        }
    }
    for (const auto& l : toCall) l();
}

std::vector<float> MemoryOutputStream::render(size_t frames) {
    AudioRenderFn fn;
    int channels;
    {
        std::lock_guard lock(mutex_);
        if (!running_) return {};
        // Copied so that the render function runs unlocked and may itself call stop().
        fn = request_.render;
        channels = request_.channels;
    }
    // Samples the render function leaves untouched keep this huge value and stand out. 480 frames
    // of 2 channels make 960 floats; a channel count below 1 is sized as 1.
    std::vector<float> out(frames * size_t(std::max(channels, 1)), 1e9f);
    if (fn) fn(out.data(), frames, channels);
    return out;
}

bool MemoryOutputStream::isRunning() const {
    std::lock_guard lock(mutex_);
    return running_;
}

std::optional<uint32_t> MemoryOutputStream::currentDevice() const {
    std::lock_guard lock(mutex_);
    if (readFails_) return std::nullopt;
    return current_;
}

// Final: nothing sets running_ back to true.
void MemoryOutputStream::stop() {
    std::lock_guard lock(mutex_);
    running_ = false;
}

// Changes only what currentDevice reports; requestedDevice keeps the id asked for.
void MemoryOutputStream::driftTo(uint32_t device) {
    std::lock_guard lock(mutex_);
    current_ = device;
}

void MemoryOutputStream::failRead(bool fails) {
    std::lock_guard lock(mutex_);
    readFails_ = fails;
}

}  // namespace mirola
