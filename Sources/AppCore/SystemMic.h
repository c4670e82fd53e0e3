#pragma once
// "Mirola Mic" as a source of the desktop's sound server, so every program
// (call apps, browsers, the sound settings) can choose it. The app plays the
// part the audio server plays for an installed plug-in: it loads the
// installed MirolaMic plug-in and, while some program records the source,
// runs its IO (StartIO at the first recorder, StopIO after the last) and
// hands what it reads to the server. Nothing of it is a sink: no program can
// play into it, and it can never become the default output.
//
// Two servers, two ways:
// - PipeWire (its own clients and its PulseAudio server): our own node of
//   media class Audio/Source, driven by the graph: each period, on the
//   graph's real-time thread, runs the plug-in's IO cycles due by then into
//   a short buffer and takes the period from it. The node goes with the
//   process.
// - PulseAudio: a module-pipe-source, fed through its pipe. The module
//   carries the owning process id, so a start removes the one a crashed run
//   left behind and never that of a Mirola that still runs.
// The plug-in's own rules (ring attach, under-runs, silence when nobody
// sends) decide what is heard.
//
// Which of the two is the server that answers PulseAudio's protocol, which
// every program on the desktop records through. Until one answers (a login
// that starts the app first) nothing is published; whenever one comes, or
// comes back after a restart, "Mirola Mic" is published on it.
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
#include "Sources/AppCore/FeedLossLog.h"
#include "Sources/AppCore/MicFeedBuffer.h"

namespace mirola {

class FileWatch;
class PipeWireAudioSource;

class SystemMic : public std::enable_shared_from_this<SystemMic> {
    struct Pass {};

public:
    static constexpr std::string_view sourceName = "mirola_virtual_mic";
    // The sink earlier versions fed the source through; a leftover of one
    // is removed like our own.
    static constexpr std::string_view feedSinkName = "mirola_virtual_mic_feed";
    static constexpr std::string_view deviceName = "Mirola Mic";
    static constexpr std::string_view ownerProperty = "mirola.owner";

    struct Settings {
        std::filesystem::path pluginBundle;  // the installed MirolaMic.driver
        AudioSystemRef system;               // none: the process's sound system
        // Looks for the plug-in being installed or removed this often only
        // where the file cannot be watched or a try failed.
        double pollInterval = 2.0;
        // While recorded, what the sound lost on its way is looked at this
        // often, and logged at most once a minute (FeedLossLog).
        double lossLookInterval = 10.0;
        uint32_t bufferFrames = 480;         // one pull of the plug-in (10 ms)
        uint32_t cushionFrames = 480;        // PipeWire: kept in hand after each take, at first
        // PipeWire's socket (an absolute path); empty: the session's.
        std::string pipewireRemote;
        // Whether a process id is a running Mirola (leftover modules of a
        // live one are not ours to remove); none: asks /proc.
        std::function<bool(int)> isLiveMirola;
        // Runs on the source's queue each time the source was published
        // (again: a sound server that came late or came back).
        std::function<void()> onPublished;
        // What the server does with the default input as the source
        // appears: on PulseAudio at once, on the source's queue after
        // onPublished (it has done it by then); on PipeWire `coming` on the
        // source's queue once the session manager's defaults are read (on
        // each connection), and `none` on PipeWire's thread the moment
        // somebody chooses a default input.
        std::function<void(ServerPick)> onServerPick;
        // What the server tells of the default input a user chose, apart
        // from what it makes the default on its own (DefaultMic::userChoice):
        // on PipeWire the source (node) a user's latest choice named since
        // its session manager's defaults were last read, "" before any (and
        // again once they went: the session manager or the daemon
        // restarting), on PipeWire's thread at once; none once the source
        // is not on PipeWire (PulseAudio tells no such thing), on the
        // source's queue.
        std::function<void(std::optional<std::string>)> onUserChoice;
        // Runs on the source's queue before the plug-in starts reading the
        // sound ring for a recorder (true) and after it stopped (false).
        std::function<void(bool)> onRecording;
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
    // Whether the plug-in runs now: some program records the source.
    bool feeding() const { return feeding_.load(); }
    // The server the source is on: "pipewire" or "pulseaudio"; empty while
    // not published.
    std::string serverKind() const;
    // How often the feed ran dry between the plug-in and the server
    // (silence in the source there), and frames it dropped: to keep the
    // delay bounded (PipeWire) or because the server took nothing (a full
    // pipe, PulseAudio).
    uint64_t underruns() const;
    uint64_t dropped() const;
    // What the sound lost between the plug-in and the server since the
    // start: the feed's own losses and the server's, apart.
    FeedLosses losses() const;
    // Any thread but PipeWire's: returns once what the sound server told
    // before now has been handled (on PipeWire a default input somebody
    // chose reached onServerPick and onUserChoice by then, its session
    // manager's settings read anew), or after half a second at most: false
    // then.
    bool catchUpWithServer();
    // The plug-in's own status line ("mrst"); empty while not published.
    std::string deviceStatus() const;

    // The source's module arguments on PulseAudio, owned by pid, read from
    // the pipe at fifo.
    static std::string sourceArguments(int pid, const std::string& fifo);
    // Indexes of our modules whose owner is neither `self` nor a live Mirola,
    // sources first so each is removed before the sink it reads.
    static std::vector<uint32_t> leftovers(const std::vector<AudioModule>& modules, int self,
                                           const std::function<bool(int)>& isLiveMirola);

private:
    enum class Leaving { remove, serverGone };

    void poll();
    // A new connection to the sound server (the first, a late one, one
    // after a restart): what kind it is, leftovers cleaned up. False when
    // it could not be asked.
    bool serverCame(uint64_t connection);
    void serverLeft();
    void restOrPoll(bool settled);
    void removeLeftovers(AudioSystem& system);
    bool publish(AudioSystem& system);
    bool publishOnPipeWire();
    bool publishOnPulse(AudioSystem& system);
    void unpublish(Leaving how = Leaving::remove);
    // On the queue: start or stop the plug-in's IO as recorders come and go.
    void setRecorded(bool recorded);
    void lookAtPulseSource();
    // On the queue: the session manager's configured default input as the
    // node's connection first read it.
    void pipewireDefaultRead(const std::string& configured);
    void note(const std::string& problem);
    FeedLosses lossesNow() const;  // queue only
    void lookAtLosses();

    const Settings settings_;
    const std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<TimerSource> pollTimer_;
    std::shared_ptr<TimerSource> lossTimer_;
    FeedLosses lossesGone_;  // counted by feeds since let go
    FeedLossLog lossLog_;
    std::mutex lookLock_;
    PipeWireAudioSource* lookNode_ = nullptr;  // feed_'s node, for catchUpWithServer; under lookLock_
    std::shared_ptr<FileWatch> bundleWatch_;
    AudioSystem::ListenerToken systemListener_ = 0;
    bool resting_ = false;
    AudioSystemRef system_;
    uint64_t connection_ = 0;  // the server connection looked at last; 0: none
    uint64_t publications_ = 0;
    bool waitedForServer_ = false;
    bool stopped_ = false;
    std::string lastProblem_;
    std::atomic<bool> published_{false};
    std::atomic<bool> feeding_{false};
    bool onPipeWire_ = false;

    struct Feed;
    std::unique_ptr<Feed> feed_;
};

}  // namespace mirola
