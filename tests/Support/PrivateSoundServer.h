#pragma once
// A private sound server of either kind Debian 12 desktops run, reached as
// their programs reach it (PulseAudio's protocol): PulseAudio itself, or
// PipeWire with WirePlumber and its PulseAudio server. It can start later
// than the programs that use it (as at a login) and restart under them.
// Tests skip when one cannot be started here.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/AudioHAL/PulseAudioSystem.h"
#include "Platform/PipeWire/PipeWireAudioSource.h"
#include "tests/Platform/AudioHAL/PrivatePulse.h"
#include "tests/Support/PrivatePipeWire.h"

namespace mirola::test {

class PrivateSoundServer {
public:
    enum class Kind { pulseaudio, pipewire };
    enum class Start { now, later };

    static const char* label(Kind kind) { return kind == Kind::pulseaudio ? "PulseAudio" : "PipeWire"; }
    static bool installed(Kind kind) {
        if (kind == Kind::pulseaudio) return ::access("/usr/bin/pulseaudio", X_OK) == 0;
        return PrivatePipeWire::installed() && ::access("/usr/bin/pipewire-pulse", X_OK) == 0;
    }

    // devices: PulseAudio's device lines (PrivatePulse::standardDevices);
    // PipeWire makes its own (a "Dummy Output" at most, here).
    explicit PrivateSoundServer(Kind kind, Start when = Start::now,
                                const std::string& devices = testing::PrivatePulse::standardDevices)
        : kind_(kind) {
        if (kind == Kind::pulseaudio) {
            pulse_ = std::make_unique<testing::PrivatePulse>(testing::PrivatePulse::Start::later, devices);
        } else {
            pipewire_ = std::make_unique<PrivatePipeWire>(PrivatePipeWire::Start::later);
        }
        if (when == Start::now) start();
    }

    // Up and answering; false when it cannot start here.
    bool start() {
        if (pulse_) {
            pulse_->start();
        } else if (!pipewire_->start() || !pipewire_->startPulse()) {
            return false;
        }
        return answers();
    }
    // Stopped and started again, as a desktop's sound server sometimes is
    // (`pulseaudio -k`, an upgrade); PipeWire's PulseAudio server with it.
    // On PipeWire, with `storedDefaultSource`, its session manager comes
    // back keeping that node as the default input a user chose.
    bool restart(const std::string& storedDefaultSource = {}) {
        if (pulse_) return pulse_->restart() && answers();
        return pipewire_->restart(storedDefaultSource) && pipewire_->startPulse() && answers();
    }
    // PipeWire's session manager alone (false on PulseAudio, which has none).
    bool stopSessionManager() { return pipewire_ && pipewire_->stopSessionManager(); }
    bool startSessionManager() { return pipewire_ && pipewire_->startSessionManager(); }
    void storeDefaultSource(const std::string& node) {
        if (pipewire_) pipewire_->storeDefaultSource(node);
    }
    // What PipeWire's session manager has saved as the default input a user
    // chose (empty: nothing, or PulseAudio).
    std::string storedDefaultSource() const { return pipewire_ ? pipewire_->storedDefaultSource() : std::string(); }
    // Whether a client gets an answer now, waiting up to 30 s for one.
    bool answers() const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::string why;
        while (std::chrono::steady_clock::now() < end) {
            if (PulseAudioSystem::connect(2.0, &why, pulseServer())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // A microphone of the user's, "DeskMicrophone" (mirola_mic), chosen as
    // the default input: PulseAudio's standard devices have it; on PipeWire
    // it is a source node of this process, as a sound card's would be one
    // of the daemon's (it goes with this object).
    bool addDeskMicrophone() {
        std::string why;
        auto system = PulseAudioSystem::connect(5.0, &why, pulseServer());
        if (!system) return false;
        if (pipewire_ && !deskMic_ && !plugDeskMicrophone()) return false;
        // PipeWire lists it a moment after it appears, and WirePlumber makes
        // it the default a moment after it is chosen (a choice written before
        // a WirePlumber still starting keeps its settings is lost: chosen
        // again each second until it holds). Chosen even when it is the
        // default already: as the user's choice, kept.
        const AudioHAL hal(system);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::optional<std::chrono::steady_clock::time_point> chosenAt;
        while (std::chrono::steady_clock::now() < end) {
            for (const auto& d : hal.allInputs()) {
                if (d.uid != "mirola_mic") continue;
                const auto now = std::chrono::steady_clock::now();
                if ((!chosenAt || now - *chosenAt > std::chrono::seconds(1)) && hal.setDefaultInput("mirola_mic"))
                    chosenAt = now;
                // As a new client reads it: this connection's own view
                // may be kept behind (PipeWire's PulseAudio server).
                if (chosenAt && hal.freshDefaultInputID() == d.id) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // PipeWire: the desk microphone's node goes (unplugged) and comes back,
    // chosen by nobody.
    void unplugDeskMicrophone() { deskMic_.reset(); }
    bool plugDeskMicrophone() {
        if (!pipewire_ || deskMic_) return false;
        PipeWireAudioSource::Options options;
        options.name = "mirola_mic";
        options.description = "DeskMicrophone";
        options.remote = pipewireRemote();
        std::string why;
        deskMic_ = PipeWireAudioSource::create(
            options, nullptr, [](float* out, uint32_t frames) { std::fill(out, out + frames * 2, 0.0f); }, &why);
        return deskMic_ != nullptr;
    }

    Kind kind() const { return kind_; }
    // The process that answers PulseAudio's protocol (PulseAudio itself, or
    // PipeWire's PulseAudio server); 0 when it is not running.
    pid_t pulsePid() const { return pulse_ ? pulse_->pid() : pipewire_->pulsePid(); }
    // PipeWire's own daemon, which its PulseAudio server and our PipeWire
    // clients speak to; 0 on PulseAudio.
    pid_t daemonPid() const { return pipewire_ ? pipewire_->daemonPid() : 0; }
    // The process that makes PipeWire's defaults (WirePlumber); 0 on PulseAudio.
    pid_t sessionManagerPid() const { return pipewire_ ? pipewire_->sessionManagerPid() : 0; }
    // Every process of the server that runs: PulseAudio; or PipeWire's
    // daemon, its session manager and its PulseAudio server.
    std::vector<pid_t> pids() const {
        std::vector<pid_t> all;
        if (pulse_) {
            all.push_back(pulse_->pid());
        } else {
            all = {pipewire_->daemonPid(), pipewire_->sessionManagerPid(), pipewire_->pulsePid()};
        }
        std::erase(all, 0);
        return all;
    }
    std::string pulseServer() const { return pulse_ ? pulse_->server() : pipewire_->pulseServer(); }
    // PipeWire's socket, for our own PipeWire clients; empty on PulseAudio.
    std::string pipewireRemote() const { return pipewire_ ? (pipewire_->dir() / "pipewire-0").string() : std::string(); }
    // What a program needs to find it.
    std::vector<std::string> environment() const {
        std::vector<std::string> env{"PULSE_SERVER=" + pulseServer()};
        if (pipewire_) {
            const auto more = pipewire_->environment();
            env.insert(env.end(), more.begin(), more.end());
        }
        return env;
    }

private:
    const Kind kind_;
    std::unique_ptr<testing::PrivatePulse> pulse_;
    std::unique_ptr<PrivatePipeWire> pipewire_;
    std::unique_ptr<PipeWireAudioSource> deskMic_;
};

}  // namespace mirola::test
