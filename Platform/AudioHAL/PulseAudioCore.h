#pragma once
// One client connection to the sound server, shared by PulseAudioSystem and
// its output streams: libpulse's threaded loop and context, made again
// whenever the server comes back (its socket watched while it is away), the
// listeners and the thread that tells them, and the lists last read with
// what the server has told since. Used only inside this library.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/AudioHAL/PulseAudioSystem.h"
#include "Platform/AudioHAL/PulseSocketWatch.h"
#include "Platform/Dispatch/SerialQueue.h"
#include "Platform/Net/CloseOnExec.h"

namespace mirola {

namespace pulse {

// Every wait on the server ends after this, so a stuck server never hangs a
// caller (the menu, the hub queue).
constexpr double kCallTimeout = 2.0;

struct SinkRow {
    uint32_t index = 0;
    std::string name, description;
    int channels = 0;
    bool running = false;
};

struct SourceRow {
    uint32_t index = 0;
    std::string name, description;
    int channels = 0;
    uint32_t monitorOf = PA_INVALID_INDEX;
    bool running = false;
};

struct Snapshot {
    std::vector<SinkRow> sinks;
    std::vector<SourceRow> sources;
    std::string defaultSink, defaultSource, serverName;
    // The server's own number for this run of it: another after a restart.
    uint32_t cookie = 0;
    bool listsRead = false, serverRead = false;

    const SinkRow* sink(uint32_t index) const {
        for (const auto& s : sinks) {
            if (s.index == index) return &s;
        }
        return nullptr;
    }
    static uint32_t idOf(const SourceRow& source) { return PulseAudioSystem::sourceBase | source.index; }
    // A monitor records what an output plays: never a microphone.
    static bool listedAsInput(const SourceRow& source) { return source.monitorOf == PA_INVALID_INDEX; }
};

inline std::string text(const char* s) { return s ? std::string(s) : std::string(); }

// A default device's name as the server tells it: PipeWire's PulseAudio
// server answers "@DEFAULT_SOURCE@" (or "@DEFAULT_SINK@") where it has no
// default, as while its session manager is away: no device, and empty.
inline std::string defaultName(const char* s) {
    const std::string name = text(s);
    return name.size() > 2 && name.front() == '@' && name.back() == '@' ? std::string() : name;
}

class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

}  // namespace pulse

struct PulseAudioSystem::Core : std::enable_shared_from_this<PulseAudioSystem::Core> {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;

    // Listeners and the thread that calls them: never the loop's own thread,
    // so a listener may call back into the system.
    std::mutex listenMutex;
    std::condition_variable listenWake;
    // A listener without a direction hears every change.
    std::map<ListenerToken, std::pair<std::optional<AudioScope>, Listener>> listeners;
    std::deque<std::optional<AudioScope>> pending;
    ListenerToken nextToken = 1;
    bool stopping = false;
    std::thread notifier;
    std::string lastDefaultSink, lastDefaultSource;
    bool defaultsKnown = false;

    std::string server;  // empty: the session's default
    std::chrono::steady_clock::time_point nextReconnect{};
    // Loop locked from here to `cache`.
    bool connecting = false;  // a try is under way (its waits let others in)
    uint64_t connections = 0;
    bool waitedForServer = false;  // made while no server answered
    // Counts everything the server told (and our own changes): a snapshot
    // taken with the count unchanged since is still what the server has.
    uint64_t events = 0;
    std::optional<pulse::Snapshot> cache;
    uint64_t cacheEvents = 0;
    // The number of the connection in use; 0 while none. Read anywhere.
    std::atomic<uint64_t> current{0};

    // While the server is away: its socket is watched, and a few tries
    // follow each change there (it listens a moment after the file is made).
    std::shared_ptr<SerialQueue> watchQueue;
    std::unique_ptr<PulseSocketWatch> watch;       // watch queue only
    std::shared_ptr<TimerSource> retry;            // watch queue only
    int triesLeft = 0;                             // watch queue only
    std::atomic<bool> watching{false};
    bool closed = false;  // loop locked: the process is leaving, no connection is made again
    // Loop locked: the end of the way out's budget for waits on the server;
    // none before the way out.
    std::optional<std::chrono::steady_clock::time_point> spendUntil;

    ~Core();

    bool usable() const { return context && pa_context_get_state(context) == PA_CONTEXT_READY; }

    // (Re)makes the client context and waits until it is ready; loop locked.
    bool connectLocked(double timeoutSeconds, std::string* why);

    void dropContextLocked();
    bool makeContextLocked(double timeoutSeconds, std::string* why, const net::CloseOnExecSweep& sweep);

    // Loop locked (its thread): the connection broke. Nothing is reported
    // until it is made again, so whoever waits for changes looks now.
    void lostLocked();

    // A server that went away is connected again on use too, at most every
    // two seconds so a missing one costs little.
    bool readyLocked();

    // Watch queue: follows the server's socket from now on. False when no
    // socket can be watched (then tries on use find the server).
    bool startWatching();

    void stopWatching();

    // For good: the watch, the notifier and the loop end, the connection closes.
    void close();

    // Watch queue: connects when the server is there; else tries again
    // shortly, `tries` more times (the socket's file comes before the
    // server answers, and a loaded machine is slow to start one).
    void look(int tries);

    // Waits (loop locked) until done() or the timeout, within what is left
    // of the way out's budget; false on timeout or when the connection broke.
    template <class Done>
    bool waitLocked(Done done, double timeoutSeconds) {
        return waitOnLocked(context, done, timeoutSeconds);
    }
    // The same on another connection of the loop.
    template <class Done>
    bool waitOnLocked(pa_context* on, Done done, double timeoutSeconds) {
        if (spendUntil) {
            const double left = std::chrono::duration<double>(*spendUntil - std::chrono::steady_clock::now()).count();
            if (left <= 0) return done();
            timeoutSeconds = std::min(timeoutSeconds, left);
        }
        struct Alarm {
            pa_threaded_mainloop* loop;
            bool rang = false;
        } alarm{loop};
        const pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
        timeval tv;
        pa_gettimeofday(&tv);
        pa_timeval_add(&tv, pa_usec_t(timeoutSeconds * 1e6));
        pa_time_event* ev = api->time_new(
            const_cast<pa_mainloop_api*>(api), &tv,
            [](pa_mainloop_api*, pa_time_event*, const timeval*, void* ud) {
                auto* a = static_cast<Alarm*>(ud);
                a->rang = true;
                pa_threaded_mainloop_signal(a->loop, 0);
            },
            &alarm);
        bool ok = true;
        while (!done()) {
            if (alarm.rang || !on || !PA_CONTEXT_IS_GOOD(pa_context_get_state(on))) {
                ok = false;
                break;
            }
            pa_threaded_mainloop_wait(loop);
        }
        api->time_free(ev);
        return ok;
    }

    bool waitOperationLocked(pa_operation* op) { return waitOperationOnLocked(context, op); }
    bool waitOperationOnLocked(pa_context* on, pa_operation* op);

    // The default device of a direction as a new client sees it, read on a
    // connection made for it and closed again; loop locked. `read` false
    // when the server did not answer. The name is the device's; the id is
    // none when that is no device of the direction (a monitor as input).
    struct FreshDefault {
        bool read = false;
        std::string name;
        std::optional<uint32_t> id;
        uint32_t cookie = 0;  // which run of the server answered
    };
    FreshDefault freshDefaultLocked(AudioScope scope);
    // Loop locked: the default device of a direction set by name on a
    // connection made for it and closed again. True when the server took
    // it; else `why` says whether it refused (in its words) or did not
    // answer in time.
    bool setDefaultOnNewLocked(AudioScope scope, const std::string& name, std::string* why);
    // Loop locked: a connection of its own, ready (none when the server did
    // not answer in time), and its end.
    pa_context* connectNewLocked();
    void disconnectNewLocked(pa_context* look);
    // Loop locked: a new connection in place of the one in use, which the
    // server answers from a copy that is behind what it has. Nothing was
    // taken from the server, so it counts as the same connection; whoever
    // waits for changes looks again.
    void remakeLocked();

    // Sinks, sources and the defaults; the loop must be locked. Read from
    // the server only when it told of a change since the last read, so
    // callers that look often cost it nothing while nothing changes.
    pulse::Snapshot snapshotLocked();

    // Our own change: the next read asks the server, whatever it told yet.
    void forgetSnapshotLocked();

    pulse::Snapshot readSnapshotLocked();

    // A server event: look at the defaults again and queue what changed.
    void serverChanged();

    // Any change: one run of the change listeners for a burst of events.
    void changed();

    void runNotifier();
};

}  // namespace mirola
