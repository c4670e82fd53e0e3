#pragma once
// "Mirola Mic" as a source of the desktop's sound server, so every program
// (call apps, browsers, the sound settings) can choose it. The app plays the
// part the audio server plays for an installed plug-in: it loads the
// installed MirolaMic plug-in, pulls its input on the audio clock and plays
// it into a private null sink whose monitor is remapped to a source named
// "Mirola Mic". PulseAudio and PipeWire's PulseAudio server both offer these
// modules to a normal user. The plug-in's own rules (ring attach, under-runs,
// silence when nobody sends) decide what is heard.
//
// The modules carry the owning process id, so a start removes the ones a
// crashed run left behind and never those of a Mirola that still runs.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Platform/AudioHAL/AudioHAL.h"
#include "Platform/Dispatch/SerialQueue.h"

namespace mirola {

class FileWatch;

// Frames pulled from the plug-in on one thread and played out on another:
// play-out starts once `cushion` frames wait, so a late pull does not cut
// the sound, and what piles up beyond half a second more (a stalled player)
// is dropped from the front.
class MicFeedBuffer {
public:
    MicFeedBuffer(uint32_t channels, uint32_t cushionFrames);
    void push(const float* interleaved, uint32_t frames);
    // Always fills all `frames`; silence where nothing is ready.
    void pull(float* interleaved, size_t frames);

    uint64_t underruns() const;
    // How often the sound server ran out of the feed (a player starved on a
    // busy machine): silence in the source there.
    uint64_t serverUnderflows() const;
    uint64_t dropped() const;

private:
    const uint32_t channels_;
    const size_t cushion_;  // in samples
    const size_t backlog_;  // kept beyond the cushion, in samples
    mutable std::mutex mutex_;
    std::vector<float> ring_;
    size_t head_ = 0;  // next sample to play
    size_t size_ = 0;  // samples waiting
    bool primed_ = false;
    uint64_t underruns_ = 0;
    uint64_t dropped_ = 0;
};

class SystemMic : public std::enable_shared_from_this<SystemMic> {
    struct Pass {};

public:
    static constexpr std::string_view sourceName = "mirola_virtual_mic";
    static constexpr std::string_view feedSinkName = "mirola_virtual_mic_feed";
    static constexpr std::string_view deviceName = "Mirola Mic";
    // The feed sink's name as the desktop shows it: not "Mirola Mic", so
    // nothing that looks for the microphone by name takes the feed instead.
    static constexpr std::string_view feedDescription = "Mirola sound feed";
    static constexpr std::string_view ownerProperty = "mirola.owner";

    struct Settings {
        std::filesystem::path pluginBundle;  // the installed MirolaMic.driver
        AudioSystemRef system;               // none: the process's sound system
        // Looks for the plug-in being installed or removed this often only
        // where the file cannot be watched or a try failed.
        double pollInterval = 2.0;
        uint32_t bufferFrames = 480;         // one pull of the plug-in (10 ms)
        uint32_t cushionFrames = 1920;       // 40 ms waiting before play-out
        double serverLatency = 0.08;         // queued at the sound server, riding out a busy machine
        // Whether a process id is a running Mirola (leftover modules of a
        // live one are not ours to remove); none: asks /proc.
        std::function<bool(int)> isLiveMirola;
    };

    static std::shared_ptr<SystemMic> create(Settings settings);
    SystemMic(Pass, Settings settings);
    ~SystemMic();
    SystemMic(const SystemMic&) = delete;
    SystemMic& operator=(const SystemMic&) = delete;

    // Cleans up leftovers and publishes the source once the plug-in is
    // installed; keeps watching for it to come or go.
    void start();
    // Removes the source and stops pulling; waits for both.
    void stop();
    bool published() const { return published_.load(); }
    uint64_t underruns() const;
    // How often the sound server ran out of the feed (a player starved on a
    // busy machine): silence in the source there.
    uint64_t serverUnderflows() const;
    // The plug-in's own status line ("mrst"); empty while not published.
    std::string deviceStatus() const;

    // Module arguments of the feed sink and the source, owned by pid.
    static std::string feedArguments(int pid);
    static std::string sourceArguments(int pid);
    // Indexes of our modules whose owner is neither `self` nor a live Mirola,
    // sources first so each is removed before the sink it reads.
    static std::vector<uint32_t> leftovers(const std::vector<AudioModule>& modules, int self,
                                           const std::function<bool(int)>& isLiveMirola);

private:
    void poll();
    void restOrPoll(bool settled);
    void removeLeftovers(AudioSystem& system);
    bool publish(AudioSystem& system);
    void unpublish();
    void note(const std::string& problem);

    const Settings settings_;
    const std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<TimerSource> pollTimer_;
    std::shared_ptr<FileWatch> bundleWatch_;
    AudioSystem::ListenerToken systemListener_ = 0;
    bool resting_ = false;
    AudioSystemRef system_;
    bool cleaned_ = false;
    bool stopped_ = false;
    std::string lastProblem_;
    std::atomic<bool> published_{false};

    struct Feed;
    std::unique_ptr<Feed> feed_;
    std::vector<uint32_t> modules_;  // ours, in load order
};

}  // namespace mirola
