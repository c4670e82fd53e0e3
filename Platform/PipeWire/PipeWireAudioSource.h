#pragma once
// A sound source node on the user's PipeWire daemon (media.class
// "Audio/Source"): what desktop programs list as a microphone, and nothing
// they could play into. The graph drives it: whenever a reader runs, the
// daemon asks for each period's frames (render, on the daemon's real-time
// thread), and while nobody reads it asks nothing.
//
// The node is published whenever the daemon is there: made before the daemon
// starts it is published once the socket appears; a daemon that goes away
// (a restart of the desktop's PipeWire) gets it again once it is back.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Platform/PipeWire/ConfiguredInput.h"

namespace mirola {

class PipeWireAudioSource {
public:
    struct Options {
        std::string name;         // node.name
        std::string description;  // node.description, what programs show
        uint32_t channels = 2;
        uint32_t rate = 48000;
        uint32_t periodFrames = 480;  // the period asked of the graph
        std::map<std::string, std::string> properties;  // more node properties
        // The daemon's socket (an absolute path); empty: libpipewire's own
        // choice ($PIPEWIRE_REMOTE, $PIPEWIRE_RUNTIME_DIR, $XDG_RUNTIME_DIR).
        std::string remote;
        double reconnectInterval = 1.0;  // seconds between tries while the daemon is away
        // The session manager's configured default input, read on each
        // connection and told at every write (PipeWireDefaults); on the
        // node's own thread. None: not read.
        std::function<void(const std::string& configured, ConfiguredBy by)> defaultInput;
    };
    // Whether some program reads the node now; on the node's own thread,
    // whenever that changes.
    using Reading = std::function<void(bool reading)>;
    // Fills `frames` frames of interleaved floats; on the real-time thread,
    // so it must not block for long.
    using Render = std::function<void(float* interleaved, uint32_t frames)>;

    // None, with the reason in *why, only for unusable options or when
    // libpipewire cannot run; a missing daemon is waited for.
    static std::unique_ptr<PipeWireAudioSource> create(const Options& options, Reading onReading, Render render,
                                                       std::string* why);
    ~PipeWireAudioSource();
    PipeWireAudioSource(const PipeWireAudioSource&) = delete;
    PipeWireAudioSource& operator=(const PipeWireAudioSource&) = delete;

    bool reading() const;
    // The node's id in the daemon's graph; 0 while it is not published.
    uint32_t nodeID() const;
    // Periods the graph asked for (and render filled).
    uint64_t periods() const;
    // With defaultInput: returns once every event the daemon sent the
    // connection that reads the defaults before now was handled, and the
    // defaults were read anew, so a default input chosen before now has
    // been told by then; false when not connected, or not within `seconds`.
    // Any thread but the node's own.
    bool caughtUp(double seconds);
    // Periods the graph asked for a period or more after their time, or
    // after its clock moved on without asking for the ones between (a
    // graph that lost time: what its readers get then may skip).
    uint64_t latePeriods() const;

    struct Impl;

private:
    explicit PipeWireAudioSource(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace mirola
