#pragma once
// The sound system of a Linux desktop through libpulse (PulseAudio, or
// PipeWire's PulseAudio server).
//
// Ids: a sink is 0x20000000 | its index, a source 0x10000000 | its index. The
// monitor of a sink records what is played into it: no microphone, so no
// monitor is listed among the inputs or taken as the default input.
//
// Lists and defaults are read from the server only after it told of a change
// (or after a change of ours), so looking often costs the server nothing: a
// change another program makes is seen once the server has told of it, a
// moment after it was made.
#include <memory>
#include <string>

#include "Platform/AudioHAL/AudioHAL.h"

namespace mirola {

class PulseAudioSystem final : public AudioSystem {
public:
    static constexpr uint32_t sourceBase = 0x10000000;
    static constexpr uint32_t sinkBase = 0x20000000;
    static constexpr uint32_t indexMask = 0x0fffffff;

    // Connects to server (empty: the session's default, $PULSE_SERVER)
    // without starting one. None, with the reason in *why, when no server
    // answered within timeoutSeconds.
    static std::shared_ptr<PulseAudioSystem> connect(double timeoutSeconds, std::string* why,
                                                     const std::string& server = {});
    // The same, but a system also when no server answers yet: it connects
    // the moment the server's socket appears (a login that starts the app
    // first), and again whenever the server comes back after going away,
    // telling its change listeners each time. None only when libpulse
    // cannot run at all.
    static std::shared_ptr<PulseAudioSystem> follow(double timeoutSeconds, std::string* why,
                                                    const std::string& server = {});
    ~PulseAudioSystem() override;

    std::string backendName() const override { return "pulseaudio"; }
    std::string serverName() override;
    uint64_t connection() const override;
    std::optional<std::vector<AudioInputDevice>> devices(AudioScope scope) override;
    std::optional<uint32_t> defaultDevice(AudioScope scope) override;
    // Read on a connection made for it. PipeWire's PulseAudio server keeps
    // each client's view of the defaults apart, and one that went through a
    // session manager standing still can stay behind what every new client
    // sees for as long as it lives: when this connection's answer, asked
    // again, is still another, it is made anew. Where no new client gets
    // an answer in time (the server or its session manager stands still),
    // this connection's view. None, and not fresh, when the new client
    // reached another run of the server than this connection (a restart it
    // has not heard of yet) or this connection does not answer.
    std::optional<uint32_t> freshDefaultDevice(AudioScope scope, bool* fresh) override;
    bool setDefaultDevice(AudioScope scope, uint32_t id, std::string* why = nullptr) override;
    std::optional<bool> isRunningSomewhere(uint32_t id) override;
    // The server has no fixed client buffer; none.
    std::optional<uint32_t> bufferFrameSize(uint32_t id) override;
    ListenerToken addDefaultDeviceListener(AudioScope scope, Listener listener) override;
    ListenerToken addChangeListener(Listener listener) override;
    bool reportsChanges() const override;
    void removeListener(ListenerToken token) override;
    AudioOutputStart startOutput(AudioOutputRequest request) override;
    std::optional<std::vector<AudioModule>> modules() override;
    std::optional<uint32_t> loadModule(const std::string& name, const std::string& argument) override;
    bool unloadModule(uint32_t index) override;
    void spendWithin(double seconds) override;
    void close() override;
    // The next look asks the server again, whatever it told since the last
    // read: for one who doubts that the server still tells this connection
    // what it has (a server's view of one client can lag its own).
    void forgetWhatWasRead();

    struct Core;

private:
    explicit PulseAudioSystem(std::shared_ptr<Core> core);
    std::shared_ptr<Core> core_;
};

}  // namespace mirola
