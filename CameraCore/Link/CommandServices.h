#pragma once
// What the command routes read and switch in other services: the microphone
// hub, the sound system's devices, the camera pipeline, the recorder book
// and the remote-control desk. The routes see them only through these small
// interfaces, so the network link does not depend on those subsystems; the
// app hands in adapters over the real services. A service left out answers
// as a quiet machine would (no sound, no devices, no target, no orders).
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Clock/Clock.h"

namespace mirola {

using CommandHeaders = std::vector<std::pair<std::string, std::string>>;

// One phone lane of the ring clock's playout, as "/audio/stats" shows it.
struct PlayoutDeviceReading {
    std::string id;
    bool heard = true;
    bool synced = true;
    int64_t quantileSamples = 0;
    int64_t peakSamples = 0;
    double ppm = 0;
    int64_t trimSamples = 0;
    int64_t wantedTrimSamples = 0;
    int64_t pauses = 0;
    int64_t drops = 0;
    bool operator==(const PlayoutDeviceReading&) const = default;
};

// One snapshot of the ring clock (taken under the hub's ring lock).
struct PlayoutReading {
    bool running = false;
    int64_t delay = 0;   // samples
    int64_t target = 0;
    int64_t need = 0;
    int64_t slack = 0;
    int64_t lends = 0;
    int64_t pauses = 0;
    int64_t pauseSamples = 0;
    int64_t cuts = 0;
    int64_t cutSamples = 0;
    int64_t gapFills = 0;
    int64_t repeats = 0;
    int64_t replacements = 0;
    int64_t drops = 0;
    int64_t steps = 0;
    int64_t stepSamples = 0;
    int64_t droppedOwed = 0;
    int64_t resampledSamples = 0;
    double tickLateMaxMs = 0;
    double queueLateMaxMs = 0;
    std::vector<PlayoutDeviceReading> devices;
    bool operator==(const PlayoutReading&) const = default;
};

// One microphone as the hub shows it (read under its mics lock).
struct MicReading {
    std::string id;
    double levelDb = -120;
    bool on = true;
    double delayMs = 0;
    bool autoDelay = true;
    bool operator==(const MicReading&) const = default;
};

// Everything "/audio/stats" prints of the hub. The counters are read one by
// one from atomics, so the set need not be consistent across members.
struct HubStatsReading {
    // Datagram counters.
    int64_t packets = 0;
    bool micActive = false;
    double lastPeakDb = -120;
    int64_t lastPktBytes = 0;
    // The hub's start value (the largest integer) until a datagram counted.
    int64_t minPktBytes = std::numeric_limits<int64_t>::max();
    int64_t maxPktBytes = 0;
    int64_t pktsPerSec = 0;
    int64_t conns = 0;
    std::string lastSender;
    uint32_t lastSeq = 0;
    int64_t staleDrops = 0;
    int64_t refused = 0;
    int64_t fullDrops = 0;
    int64_t truncated = 0;
    int64_t at9216 = 0;
    // The engine output road.
    bool engineReady = false;
    uint32_t currentDevice = 0;
    uint32_t targetDevice = 0;
    int64_t rebuilds = 0;
    int64_t scheduled = 0;
    bool playing = false;
    double delayMs = 120;
    int64_t backlog = 0;
    int64_t underruns = 0;
    // The microphones shown, mixing flag read at the same moment.
    bool mixing = false;
    std::vector<MicReading> mics;
    PlayoutReading playout;
    bool operator==(const HubStatsReading&) const = default;
};

// The microphone hub: its statistics and the controls phones may switch.
// Called on the command server's queue; the hub takes its own locks.
class CommandMicHub {
public:
    virtual ~CommandMicHub() = default;
    virtual HubStatsReading stats() const = 0;
    virtual bool micActive() const = 0;
    virtual bool driverMissing() const = 0;
    virtual void setSession(bool on) = 0;
    // Clamps to 0...500 ms itself.
    virtual void setDelay(double ms) = 0;
};

struct AudioDeviceReading {
    uint32_t id = 0;
    std::string name;
    bool operator==(const AudioDeviceReading&) const = default;
};

// The sound system's device lists for "/sys/audio".
class CommandAudioDevices {
public:
    virtual ~CommandAudioDevices() = default;
    virtual std::vector<AudioDeviceReading> inputs() const = 0;
    virtual std::vector<AudioDeviceReading> outputs() const = 0;
    // None when it cannot be read.
    virtual std::optional<uint32_t> defaultInput() const = 0;
    virtual std::optional<uint32_t> defaultOutput() const = 0;
    virtual std::optional<bool> isRunningSomewhere(uint32_t id) const = 0;
    // The name of a running call app, or none.
    virtual std::optional<std::string> callAppRunning() const = 0;
    // The name of the phone's own microphone as this computer lists it,
    // while it stands for a phone; empty otherwise.
    virtual std::string phoneMic() const { return {}; }
};

// The camera pipeline's side of the mount exchange.
class CommandCamera {
public:
    virtual ~CommandCamera() = default;
    // The phone a mount request is meant for, from the scene and the phones
    // sending now; none when any phone may take it.
    virtual std::optional<std::string> mountTarget() const = 0;
    virtual bool isStreaming() const = 0;
};

// The recorder book: the orders for a phone's own recording, carried in the
// heartbeat reply. Books the phone's reported state under its own lock.
class CommandRecorderBook {
public:
    virtual ~CommandRecorderBook() = default;
    virtual CommandHeaders heartbeatHeaders(const std::optional<std::string>& device, bool onWiFi,
                                            const std::optional<std::string>& state, double now) = 0;
};

// The remote-control desk. answer() hands the work to the main thread and
// calls `done` once with the RemoteState JSON text, from any thread. The
// server waits for it at most 1 s, without holding up other requests.
class CommandRemoteDesk {
public:
    virtual ~CommandRemoteDesk() = default;
    virtual void answer(std::string route, std::string query, std::function<void(std::string)> done) = 0;
};

struct CommandServices {
    std::shared_ptr<CommandMicHub> hub;
    std::shared_ptr<CommandAudioDevices> audioDevices;
    std::shared_ptr<CommandCamera> camera;
    std::shared_ptr<CommandRecorderBook> book;
    std::shared_ptr<CommandRemoteDesk> remote;
    // The phone whose cable session is open, or none.
    std::function<std::optional<std::string>()> cablePhoneID;
    // The computer's name shown to phones; "Mac" when the system gives none.
    std::function<std::string()> macName;
    ClockFn cameraClock = clocks::camera();
};

}  // namespace mirola
