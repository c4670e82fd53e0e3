#pragma once
// What the microphone hub asks of the default-input keeper, the engine output
// road and the sound system's device lists. The hub only calls these; the
// devices layer implements them. Every member has a harmless default so a hub
// without that layer (tests, a machine without a sound server) still runs.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mirola {

// One device of the sound system as the hub sees it.
struct MicAudioDevice {
    uint32_t id = 0;
    std::string name;
    std::string uid;
    bool operator==(const MicAudioDevice&) const = default;
};

// Keeps the system's default input on the call microphone while a phone
// sends, and gives it back afterwards. Called on the hub's watchdog queue.
class MicDefaultInput {
public:
    virtual ~MicDefaultInput() = default;
    // While a phone sends: the call microphone becomes the default input.
    // True once that is done: the server's default input is the call
    // microphone, or somebody chose another meanwhile (a choice stands).
    // False while it is not (our microphone not published yet, the sound
    // server away, or it did not take the switch yet): the hub asks again.
    virtual bool holdDefaultMic() { return true; }
    // A new hold is wanted (a phone started sending): what an earlier one
    // went through counts no more.
    virtual void wantHold() {}
    // Our microphone was published again while a phone sends: true when the
    // hold is wanted again, false when somebody chose another input since
    // the phone started sending (that choice stands).
    virtual bool holdAgain() { return true; }
    // While a phone sends and the hold is taken, each watchdog tick: notes
    // a choice of another input made meanwhile. True when the server made
    // another input the default on its own: the hold is wanted again.
    virtual bool followHold() { return false; }
    // Whether a phone's sound is arriving (taken under the keeper's own lock).
    virtual void setSending(bool) {}
    // Quiet for a while: the real microphone goes back, when one was held.
    virtual void giveBack() {}
    // The last give-back could not read the server's default input and is
    // owed again once it can (the hub keeps looking meanwhile).
    virtual bool giveBackWaits() { return false; }
    // "/mic/on", "/mic/off" and every watchdog tick.
    virtual void enforceInput(bool /*sessionActive*/) {}
    // The default output is a loopback device: move it to a real one.
    virtual void fixOutput() {}
    // Makes `device` the default input, remembering the real microphone.
    virtual bool hold(const MicAudioDevice&) { return false; }
    // Whether the phone is busy (a declared session, the camera streaming,
    // sound arriving), so the input is enforced. A keeper that cannot tell
    // says yes, as does the next one.
    virtual bool busy(bool /*sessionActive*/) { return true; }
    // Whether a device it made the default waits to be given back.
    virtual bool holding() { return true; }
    // onChange runs (any thread) each time the keeper takes the default
    // input, whoever asked, from now on.
    virtual void watchChanges(std::function<void()> /*onChange*/) {}
};

// Figures of the engine output road shown by the statistics route.
struct MicOutputRoadStats {
    bool engineReady = false;
    uint32_t currentDevice = 0;
    uint32_t targetDevice = 0;
    int64_t rebuilds = 0;
    int64_t scheduled = 0;
    bool playing = false;
    double delayMs = 120;
    int64_t backlog = 0;
    int64_t underruns = 0;
};

// The second way out for the mix: an audio engine playing into a loopback
// output device. Thread-safe; it guards its own fifo.
class MicOutputRoad {
public:
    virtual ~MicOutputRoad() = default;
    // Watchdog queue, after played datagrams: brings the road up when it is due.
    virtual void setupEngine() {}
    // Any thread, cheap: whether setupEngine would look at anything now (a
    // datagram hands it over only then, not a hundred times a second).
    virtual bool lookDue() const { return true; }
    // Watchdog queue, every watchdog tick while the road plays.
    virtual void checkHealth() {}
    // Hub queue, every beat with sound, while the hub holds its ring lock.
    virtual void fill(std::span<const float>) {}
    // Any thread: the hold-back in milliseconds (clamped by the road).
    virtual void setDelay(double) {}
    virtual MicOutputRoadStats stats() const { return {}; }
};

// The sound system's devices. Called on the hub's watchdog queue.
class MicDeviceList {
public:
    virtual ~MicDeviceList() = default;
    // None when the list cannot be read (the sound server is away).
    virtual std::optional<std::vector<MicAudioDevice>> inputs() { return std::vector<MicAudioDevice>{}; }
    virtual std::vector<MicAudioDevice> outputs() { return {}; }
    virtual std::optional<uint32_t> defaultInput() { return std::nullopt; }
    virtual std::optional<uint32_t> defaultOutput() { return std::nullopt; }
    // None when it cannot be read.
    virtual std::optional<bool> isRunningSomewhere(uint32_t) { return std::nullopt; }
    virtual std::optional<uint32_t> bufferFrameSize(uint32_t) { return std::nullopt; }
    // onChange runs (any thread) after each change of the devices, the
    // defaults or whether a device is in use, from now on.
    virtual void watchChanges(std::function<void()> /*onChange*/) {}
    // Whether such changes are told now; while not, the hub keeps looking.
    virtual bool changesWatched() { return false; }
    // Whether the virtual microphone's plug-in is installed, where that is
    // known apart from the lists (which lack it also while the sound server
    // has not taken it yet); none: the lists alone tell.
    virtual std::optional<bool> driverInstalled() { return std::nullopt; }
};

}  // namespace mirola
