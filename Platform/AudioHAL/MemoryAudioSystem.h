#pragma once
// A sound system kept in memory: devices, defaults, the running-somewhere
// flag and buffer sizes are whatever its owner sets. Tests drive every device
// rule through it. Output streams render only when told to (render()).
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "Platform/AudioHAL/AudioHAL.h"

namespace mirola {

struct MemoryAudioDevice {
    uint32_t id = 0;
    std::string name;
    std::string uid;
    int inputChannels = 0;
    int outputChannels = 0;
    bool runningSomewhere = false;
    uint32_t bufferFrames = 512;
};

class MemoryOutputStream;

class MemoryAudioSystem final : public AudioSystem, public std::enable_shared_from_this<MemoryAudioSystem> {
public:
    static std::shared_ptr<MemoryAudioSystem> create();

    std::string backendName() const override { return "memory"; }
    std::optional<std::vector<AudioInputDevice>> devices(AudioScope scope) override;
    std::optional<uint32_t> defaultDevice(AudioScope scope) override;
    std::optional<uint32_t> freshDefaultDevice(AudioScope scope, bool* fresh) override;
    bool setDefaultDevice(AudioScope scope, uint32_t id, std::string* why = nullptr) override;
    std::optional<bool> isRunningSomewhere(uint32_t id) override;
    std::optional<uint32_t> bufferFrameSize(uint32_t id) override;
    ListenerToken addDefaultDeviceListener(AudioScope scope, Listener listener) override;
    ListenerToken addChangeListener(Listener listener) override;
    bool reportsChanges() const override { return true; }
    // 0 while the lists fail (as a server that went away), a new number
    // each time they are readable again.
    uint64_t connection() const override;
    void removeListener(ListenerToken token) override;
    AudioOutputStart startOutput(AudioOutputRequest request) override;

    // Adds or replaces (same id) a device, keeping list order.
    void addDevice(MemoryAudioDevice device);
    void removeDevice(uint32_t id);
    void setRunningSomewhere(uint32_t id, bool running);
    // The default as the user would set it: no refusal, listeners run.
    void userSetDefault(AudioScope scope, std::optional<uint32_t> id);
    // Faults: the device list unreadable (no server), default changes
    // refused, stream starts failing.
    void setListFails(bool fails);
    void setRefuseDefaults(bool refuse);
    void setFailStarts(bool fail);
    // The app's own view of the default input kept behind the server's (as
    // PipeWire's PulseAudio server may keep a long-lived client's): while
    // on, defaultDevice reads it as it was when this was turned on, and
    // only a new client's read (freshDefaultDevice) sees the server's.
    void keepViewBehind(bool behind);
    // New clients get no answer (a server or its session manager standing
    // still): freshDefaultDevice falls back to the app's own view and says
    // it is not fresh.
    void setNewClientsUnanswered(bool unanswered);
    // Run once, just before the next read of a default or of the device
    // list: another program's change landing between two reads of the caller's.
    void beforeNextDefaultRead(std::function<void()> change);
    void beforeNextListRead(std::function<void()> change);

    size_t defaultChanges(AudioScope scope) const;  // accepted changes counted
    size_t streamsStarted() const;
    // The latest stream started, while it lives.
    std::shared_ptr<MemoryOutputStream> lastStream() const;

private:
    friend class MemoryOutputStream;
    // Default listeners of that direction (none: no default changed), then
    // every change listener.
    void notify(std::optional<AudioScope> scope);
    // Takes a change set to run once and runs it, outside the lock.
    void runOnce(std::function<void()>& change);

    mutable std::mutex mutex_;
    std::vector<MemoryAudioDevice> devices_;
    std::optional<uint32_t> defaultInput_, defaultOutput_;
    size_t inputChanges_ = 0, outputChanges_ = 0, started_ = 0;
    bool listFails_ = false, refuseDefaults_ = false, failStarts_ = false;
    bool unanswered_ = false;
    std::optional<std::optional<uint32_t>> viewBehind_;  // the input default as the app's view keeps it
    uint64_t connections_ = 1;
    uint64_t nextToken_ = 1;
    // A listener without a direction hears every change.
    std::map<ListenerToken, std::pair<std::optional<AudioScope>, Listener>> listeners_;
    std::weak_ptr<MemoryOutputStream> lastStream_;
    std::function<void()> beforeDefaultRead_, beforeListRead_;
};

// A playback stream that renders only when a test asks.
class MemoryOutputStream final {
public:
    MemoryOutputStream(AudioOutputRequest request) : request_(std::move(request)), current_(request_.device) {}

    // Asks the render function for `frames` frames (empty once stopped).
    std::vector<float> render(size_t frames);
    int channels() const { return request_.channels; }
    uint32_t requestedDevice() const { return request_.device; }
    bool isRunning() const;
    std::optional<uint32_t> currentDevice() const;
    void stop();
    // Faults: the system moved the stream, or stopped it by itself.
    void driftTo(uint32_t device);
    void failRead(bool fails);

private:
    mutable std::mutex mutex_;
    AudioOutputRequest request_;
    uint32_t current_;
    bool running_ = true;
    bool readFails_ = false;
};

}  // namespace mirola
