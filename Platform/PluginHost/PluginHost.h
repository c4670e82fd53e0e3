#pragma once
// Loads an audio plug-in with dlopen and drives it as an audio server would:
// factory, driver interface, Initialize, property reads, StartIO/StopIO and
// input buffers pulled on the audio clock.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/PluginHost/PlugInInterface.h"
#include "Platform/PluginHost/PlugInSystem.h"

namespace mirola::plugin {

enum class LoadError { none, badBundle, cannotOpen, noFactory, refused, noDriverInterface, initializeFailed };
const char* describe(LoadError error);

// "5E1D3A90-472B-4C8E-9A61-0D3F72B415C8": upper-case hex in 8-4-4-4-12 groups.
std::string uuidString(const PlugInUUID& uuid);

class PluginHost {
public:
    // system: what the plug-in runs on; null gives it the real system.
    static std::unique_ptr<PluginHost> load(const std::string& path, const std::string& factoryName,
                                            const PlugInSystem* system, LoadError* error, std::string* detail);
    // A plug-in bundle: Contents/Info.json names the library ("executable",
    // a plain file name in Contents) and, per plug-in type, the factories
    // that make it ("types": type UUID -> factory UUIDs; "factories":
    // factory UUID -> exported function).
    static std::unique_ptr<PluginHost> loadBundle(const std::string& bundle, const PlugInSystem* system,
                                                  LoadError* error, std::string* detail);
    // Releases the driver reference. The library stays loaded: a plug-in may
    // keep threads of its own until the process ends.
    ~PluginHost();
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    AudioServerPlugInDriverRef driver() const { return driver_; }
    AudioServerPlugInDriverInterface& ops() const { return **driver_; }

    static AudioObjectPropertyAddress address(AudioObjectPropertySelector selector,
                                              AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal,
                                              AudioObjectPropertyElement element = kAudioObjectPropertyElementMain) {
        return {selector, scope, element};
    }

    // Raw read of a property into data (capacity bytes); the size written in outSize.
    OSStatus read(AudioObjectID object, const AudioObjectPropertyAddress& address, void* data, uint32_t capacity,
                  uint32_t* outSize, uint32_t qualifierSize = 0, const void* qualifier = nullptr) const;
    std::optional<uint32_t> readU32(AudioObjectID object, const AudioObjectPropertyAddress& address) const;
    // A string property; the plug-in's reference is released here.
    std::optional<std::string> readString(AudioObjectID object, const AudioObjectPropertyAddress& address) const;
    std::vector<uint32_t> readIDs(AudioObjectID object, const AudioObjectPropertyAddress& address) const;

    // The device whose name or UID is nameOrUID (object 1 is the plug-in); 0 when none.
    AudioObjectID findDevice(std::string_view nameOrUID) const;
    // The device's first input stream; 0 when none.
    AudioObjectID inputStream(AudioObjectID device) const;

private:
    PluginHost() = default;
    void* library_ = nullptr;
    AudioServerPlugInDriverRef driver_ = nullptr;
    AudioServerPlugInHostInterface hostInterface_{};
};

// Pulls one input stream on the audio clock: each buffer of bufferFrames
// frames is read once the clock has passed its end, with the input time the
// device's zero time stamps give.
class InputCapture {
public:
    using Sink = std::function<void(const float* interleaved, uint32_t frames, uint32_t channels)>;

    InputCapture(PluginHost& host, AudioObjectID device, AudioObjectID stream, uint32_t bufferFrames,
                 std::function<uint64_t()> hostNow, Sink sink);
    ~InputCapture();

    // StartIO and the first zero time stamp; the first buffer starts now.
    OSStatus start();
    OSStatus stop();
    bool running() const { return running_; }

    // Host time (ns) at which the next buffer is complete.
    uint64_t nextWake() const;
    // Runs one IO cycle (the next buffer), whatever the time.
    void cycle();
    // Runs the cycles due at host time now, catchUpLimitNs of sound's worth
    // at most: after a stall (the process stopped, the computer's virtual
    // machine paused) the older ones are skipped, counted and logged, and
    // the input goes on from the newest. The thread running them is often a
    // real-time one, which the kernel stops when it runs too long without a
    // pause; ordinary lateness (a period of the sound server's, a late
    // wake) stays well under the limit and is caught up whole.
    void runDue(uint64_t now);
    static constexpr uint64_t catchUpLimitNs = 500'000'000;
    // Who stood still, as the log says when cycles were skipped: whoever
    // calls runDue knows (a thread of this process, or a sound server's
    // graph that asked for nothing meanwhile). Asked on runDue's thread, at
    // that moment only. By default, this process or the thread running it.
    void setStallCause(std::function<std::string()> cause) { stallCause_ = std::move(cause); }

    uint64_t cycles() const { return cycles_; }
    // Cycles skipped after stalls, since the capture was made.
    uint64_t skippedCycles() const { return skipped_; }
    uint32_t channels() const { return channels_; }
    double sampleRate() const { return sampleRate_; }

private:
    bool refreshAnchor();

    PluginHost& host_;
    AudioObjectID device_;
    AudioObjectID stream_;
    uint32_t bufferFrames_;
    std::function<uint64_t()> hostNow_;
    Sink sink_;
    std::function<std::string()> stallCause_;
    bool running_ = false;
    double sampleRate_ = 48000.0;
    uint32_t channels_ = 2;
    double anchorSample_ = 0;
    uint64_t anchorHost_ = 0;
    uint64_t seed_ = 0;
    double nextInput_ = 0;
    uint64_t cycles_ = 0;
    uint64_t skipped_ = 0;
    std::vector<float> buffer_;
};

// Advances simulated time to target, running the plug-in's timers and the
// capture's IO cycles in the order they fall due.
void advanceSimulated(ManualPlugInSystem& system, InputCapture* capture, uint64_t targetNs);

}  // namespace mirola::plugin
