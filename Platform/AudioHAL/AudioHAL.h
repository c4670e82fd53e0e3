#pragma once
// The app's access to the sound system's devices: input and output lists with
// their channel counts, the default input and output, whether a device is in
// use, listeners for default-input changes and playback streams. AudioHAL
// itself keeps no state: every call asks its AudioSystem afresh. Two systems
// stand behind it: a PulseAudio client (which PipeWire answers too) for real
// desktops and an in-memory one for tests.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirola {

// One device of one direction; the same record serves both lists. A device
// with both directions carries one id in both.
struct AudioInputDevice {
    uint32_t id = 0;
    std::string name;
    std::string uid;
    int channels = 0;  // channels of the listed direction
    friend bool operator==(const AudioInputDevice&, const AudioInputDevice&) = default;
};

enum class AudioScope { input, output };

// A module of the sound server (PulseAudio's "load-module"): how a program
// adds devices of its own that every other program sees.
struct AudioModule {
    uint32_t index = 0;
    std::string name;
    std::string argument;
};

// What the sound server does with the default input when a source of ours
// appears on it. A server keeps a default that went away and makes it the
// default again, on its own, when it comes back: a source of ours that was
// the default when an earlier run ended.
enum class ServerPick {
    // The server made our source the default as it appeared (PulseAudio does
    // so as it loads it, before it answers).
    made,
    // The server decides a moment after the source appeared (PipeWire's
    // session manager): until somebody chooses a default, its making our
    // source the default is its own (a default it kept, or its own pick).
    coming,
    // Nothing the server does with the default is its own any longer: it
    // keeps no default of ours, or somebody chose a default since.
    none,
};

// Fills `frames` frames of `channels` interleaved floats. Runs on the sound
// system's own thread: it must not block.
using AudioRenderFn = std::function<void(float* interleaved, size_t frames, int channels)>;

struct AudioOutputRequest {
    uint32_t device = 0;  // output device to play into
    int channels = 2;
    double sampleRate = 48000;
    AudioRenderFn render;
    double latency = 0.02;  // seconds of sound queued at the server
};

// A running playback stream; stopping (or dropping) it ends the renders.
class AudioOutputStream {
public:
    virtual ~AudioOutputStream() = default;
    virtual bool isRunning() const = 0;
    // The device the system says the stream plays into; none when unreadable.
    virtual std::optional<uint32_t> currentDevice() const = 0;
    virtual void stop() = 0;
    // How often the system ran out of what this stream gave it (and played
    // silence meanwhile); 0 where the system does not say.
    virtual uint64_t underflows() const { return 0; }
};

struct AudioOutputStart {
    // 0 when the system took the asked device, else the system's refusal code.
    int deviceStatus = 0;
    std::unique_ptr<AudioOutputStream> stream;  // none when the start failed
    std::string error;                          // why, when it failed
};

// One sound system. Implementations are thread-safe and call listeners after
// releasing their own locks, on a thread of their own choosing.
class AudioSystem {
public:
    using Listener = std::function<void()>;
    using ListenerToken = uint64_t;

    virtual ~AudioSystem() = default;
    virtual std::string backendName() const = 0;
    // The server's own name where it tells one ("pulseaudio", or PipeWire's
    // PulseAudio server naming PipeWire); empty otherwise.
    virtual std::string serverName() { return {}; }
    // Which connection to the sound server is in use: a new number each
    // time one is made (a server that came late, or came back after a
    // restart, which took whatever we had added to it); 0 while none is.
    virtual uint64_t connection() const { return 1; }

    // None when the list cannot be read.
    virtual std::optional<std::vector<AudioInputDevice>> devices(AudioScope scope) = 0;
    virtual std::optional<uint32_t> defaultDevice(AudioScope scope) = 0;
    // The default device as a program that connects now sees it, for a
    // decision that must rest on what the server has: asked on a connection
    // of its own, so no copy the server keeps for this one can be behind.
    // Where that gets no answer in time, as defaultDevice reads it, and
    // `fresh` (when given) says false; none when neither can be read. A
    // system that keeps no such copy answers as defaultDevice does.
    virtual std::optional<uint32_t> freshDefaultDevice(AudioScope scope, bool* fresh) {
        if (fresh) *fresh = true;
        return defaultDevice(scope);
    }
    // False where the server did not take it; `why` (when given) then says
    // what stood in the way: its lists not read yet, no such device listed,
    // the server's refusal, or no answer in time.
    virtual bool setDefaultDevice(AudioScope scope, uint32_t id, std::string* why = nullptr) = 0;
    virtual std::optional<bool> isRunningSomewhere(uint32_t id) = 0;
    virtual std::optional<uint32_t> bufferFrameSize(uint32_t id) = 0;
    // The listener runs after every change of that direction's default device.
    virtual ListenerToken addDefaultDeviceListener(AudioScope scope, Listener listener) = 0;
    // The listener runs after any change of the devices, either default or
    // whether a device is in use; bursts may give one run. 0 (nothing to
    // remove) where the system cannot tell.
    virtual ListenerToken addChangeListener(Listener /*listener*/) { return 0; }
    // Whether changes reach those listeners now: a server that went away
    // tells nothing until it is connected again.
    virtual bool reportsChanges() const { return false; }
    virtual void removeListener(ListenerToken token) = 0;
    virtual AudioOutputStart startOutput(AudioOutputRequest request) = 0;

    // Server modules; a system without them answers none and false.
    virtual std::optional<std::vector<AudioModule>> modules() { return std::nullopt; }
    // The new module's index; none when the server refused it.
    virtual std::optional<uint32_t> loadModule(const std::string& /*name*/, const std::string& /*argument*/) {
        return std::nullopt;
    }
    virtual bool unloadModule(uint32_t /*index*/) { return false; }

    // The process is on its way out: from now on the calls to the server,
    // from every thread, wait on it within one budget of `seconds` all
    // together, and once it is spent they find no server at once. A server
    // that stands still then costs the way out that much, however many
    // calls are left to make.
    virtual void spendWithin(double /*seconds*/) {}

    // The process is leaving (after its services stopped): listeners are
    // told nothing more, the connection's threads are joined, and later
    // calls find no server. A system without threads has nothing to do.
    virtual void close() {}
};

using AudioSystemRef = std::shared_ptr<AudioSystem>;

class AudioHAL {
public:
    static constexpr uint32_t systemObject = 1;
    static constexpr uint32_t nameSelector = 0x6c6e616d;  // 'lnam'
    static constexpr uint32_t uidSelector = 0x75696420;   // 'uid '

    // The process's sound system (see processSystem()).
    AudioHAL();
    explicit AudioHAL(AudioSystemRef system);

    const AudioSystemRef& system() const { return system_; }

    // Empty when the list cannot be read; the system's order is kept.
    std::vector<AudioInputDevice> allInputs() const;
    // None when the list cannot be read (no sound server answers).
    std::optional<std::vector<AudioInputDevice>> listInputs() const;
    std::vector<AudioInputDevice> allOutputs() const;
    // Name or UID of a listed device; the empty string otherwise.
    std::string stringProperty(uint32_t object, uint32_t selector) const;
    // True when an input with exactly this UID exists and the system took it.
    bool setDefaultInput(std::string_view uid) const;

    std::optional<uint32_t> defaultInputID() const;
    // The default input as a program that connects now sees it
    // (AudioSystem::freshDefaultDevice): what decisions about it read.
    // `fresh` false: no new client got an answer, this is the app's own view.
    std::optional<uint32_t> freshDefaultInputID(bool* fresh = nullptr) const;
    std::optional<uint32_t> defaultOutputID() const;
    // False where the system did not take it; `why` says what stood in the way.
    bool setDefaultInputID(uint32_t id, std::string* why = nullptr) const;
    bool setDefaultOutputID(uint32_t id) const;
    std::optional<bool> isRunningSomewhere(uint32_t id) const;
    std::optional<uint32_t> bufferFrameSize(uint32_t id) const;
    AudioOutputStart startOutput(AudioOutputRequest request) const;

    // The device with this id in list, if any.
    static std::optional<AudioInputDevice> withID(uint32_t id, const std::vector<AudioInputDevice>& list);

    // The process-wide system, made on first use: the session's sound
    // server through libpulse, followed as it comes, goes and comes back.
    static AudioSystemRef processSystem();
    // Replaces the process-wide system (tests, the app's start-up choice).
    static void setProcessSystem(AudioSystemRef system);
    // The session's sound server, waited up to timeoutSeconds for at first
    // and followed from then on; an empty in-memory system (with a log line
    // saying so) only where libpulse cannot run at all.
    static AudioSystemRef connectSystem(double timeoutSeconds = 2.0);

private:
    AudioSystemRef system_;
};

// Device names are compared in lower case, Unicode-aware (Ä and ä match).
namespace audioname {
std::string lower(std::string_view utf8);
bool contains(std::string_view haystack, std::string_view needle);  // ignoring case
bool containsAny(std::string_view lowerHaystack, std::initializer_list<std::string_view> lowerWords);
}  // namespace audioname

}  // namespace mirola
