#include "Platform/AudioHAL/PulseAudioSystem.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "Platform/AudioHAL/PulseSocketWatch.h"
#include "Platform/Log/Log.h"

namespace mirola {

namespace {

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

std::string text(const char* s) { return s ? std::string(s) : std::string(); }

class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

}  // namespace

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
    std::optional<Snapshot> cache;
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

    ~Core() {
        {
            std::lock_guard lock(listenMutex);
            stopping = true;
        }
        listenWake.notify_all();
        if (notifier.joinable()) notifier.join();
        if (loop) pa_threaded_mainloop_stop(loop);
        if (context) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (loop) pa_threaded_mainloop_free(loop);
    }

    bool usable() const { return context && pa_context_get_state(context) == PA_CONTEXT_READY; }

    // (Re)makes the client context and waits until it is ready; loop locked.
    bool connectLocked(double timeoutSeconds, std::string* why) {
        if (connecting) {
            *why = "a connection is being made";
            return false;
        }
        connecting = true;
        const bool ok = makeContextLocked(timeoutSeconds, why);
        connecting = false;
        if (!ok) return false;
        ++events;
        cache.reset();
        current = ++connections;
        if (connections > 1) {
            log::info("Mirola audio: sound server connected again");
        } else if (waitedForServer) {
            log::info("Mirola audio: sound server connected");
        }
        // Whoever waits for the server looks now.
        changed();
        return true;
    }

    bool makeContextLocked(double timeoutSeconds, std::string* why) {
        if (context) {
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_set_subscribe_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
            context = nullptr;
        }
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Mirola");
        pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "ex.mirola.mac");
        context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop), "Mirola", props);
        pa_proplist_free(props);
        if (!context) {
            *why = "no client context";
            return false;
        }
        pa_context_set_state_callback(
            context,
            [](pa_context* c, void* ud) {
                auto* core = static_cast<Core*>(ud);
                const pa_context_state_t state = pa_context_get_state(c);
                if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) core->lostLocked();
                pa_threaded_mainloop_signal(core->loop, 0);
            },
            this);
        if (pa_context_connect(context, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            *why = pa_strerror(pa_context_errno(context));
            return false;
        }
        if (!waitLocked([&] { return pa_context_get_state(context) == PA_CONTEXT_READY; }, timeoutSeconds)) {
            *why = PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) ? std::string("the server did not answer in time")
                                                                     : std::string(pa_strerror(pa_context_errno(context)));
            return false;
        }
        pa_context_set_subscribe_callback(
            context,
            [](pa_context*, pa_subscription_event_type_t type, uint32_t, void* ud) {
                auto* core = static_cast<Core*>(ud);
                ++core->events;
                if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER) core->serverChanged();
                core->changed();
            },
            this);
        // Sinks and sources come, go and change state (running when someone
        // plays or records); a new recording stream; the defaults.
        const auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK |
                                                 PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT);
        if (auto* op = pa_context_subscribe(context, mask, nullptr, nullptr)) {
            pa_operation_unref(op);
        }
        serverChanged();  // learns the defaults, so later events compare
        return true;
    }

    // Loop locked (its thread): the connection broke. Nothing is reported
    // until it is made again, so whoever waits for changes looks now.
    void lostLocked() {
        ++events;
        cache.reset();
        // A try that failed lost nothing.
        if (current.exchange(0) == 0) return;
        log::info("Mirola audio: the sound server went away; waiting for it to come back");
        // Where the socket stays (a socket the session manager holds starts
        // the server on the next connection) no change of it would tell.
        if (watchQueue) {
            watchQueue->async([weak = weak_from_this()] {
                if (auto self = weak.lock()) self->look(10);
            });
        }
        changed();
    }

    // A server that went away is connected again on use too, at most every
    // two seconds so a missing one costs little.
    bool readyLocked() {
        if (usable()) return true;
        if (connecting) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now < nextReconnect) return false;
        nextReconnect = now + std::chrono::seconds(2);
        std::string why;
        return connectLocked(1.0, &why);
    }

    // Watch queue: follows the server's socket from now on. False when no
    // socket can be watched (then tries on use find the server).
    bool startWatching() {
        watch = PulseSocketWatch::create(server, watchQueue, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->look(10);
        });
        retry = watchQueue->makeTimer([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->look(self->triesLeft);
        });
        watching = watch != nullptr;
        return watching;
    }

    void stopWatching() {
        if (!watchQueue) return;
        watchQueue->sync([this] {
            watching = false;
            watch.reset();
            if (retry) retry->cancel();
            retry.reset();
        });
    }

    // Watch queue: connects when the server is there; else tries again
    // shortly, `tries` more times (the socket's file comes before the
    // server answers, and a loaded machine is slow to start one).
    void look(int tries) {
        if (!watching || !retry) return;
        std::string why;
        bool ready;
        {
            LoopLock lock(loop);
            ready = usable() || connectLocked(1.0, &why);
        }
        triesLeft = ready ? 0 : tries - 1;
        if (triesLeft > 0) {
            retry->schedule(0.5);
        } else {
            retry->park();
        }
    }

    // Waits (loop locked) until done() or the timeout; false on timeout or
    // when the connection broke.
    template <class Done>
    bool waitLocked(Done done, double timeoutSeconds) {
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
            if (alarm.rang || !context || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
                ok = false;
                break;
            }
            pa_threaded_mainloop_wait(loop);
        }
        api->time_free(ev);
        return ok;
    }

    bool waitOperationLocked(pa_operation* op) {
        if (!op) return false;
        const bool ok = waitLocked([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, kCallTimeout);
        if (!ok) pa_operation_cancel(op);
        pa_operation_unref(op);
        return ok;
    }

    // Sinks, sources and the defaults; the loop must be locked. Read from
    // the server only when it told of a change since the last read, so
    // callers that look often cost it nothing while nothing changes.
    Snapshot snapshotLocked() {
        if (!readyLocked()) return {};
        if (cache && cacheEvents == events) return *cache;
        const uint64_t before = events;
        Snapshot snap = readSnapshotLocked();
        if (snap.listsRead && snap.serverRead && events == before && usable()) {
            cache = snap;
            cacheEvents = before;
        }
        return snap;
    }

    // Our own change: the next read asks the server, whatever it told yet.
    void forgetSnapshotLocked() {
        ++events;
        cache.reset();
    }

    Snapshot readSnapshotLocked() {
        Snapshot snap;
        struct Ctx {
            Snapshot* snap;
            pa_threaded_mainloop* loop;
        } ctx{&snap, loop};
        bool ok = waitOperationLocked(pa_context_get_sink_info_list(
            context,
            [](pa_context*, const pa_sink_info* i, int eol, void* ud) {
                auto* c = static_cast<Ctx*>(ud);
                if (eol == 0 && i) {
                    c->snap->sinks.push_back({i->index, text(i->name), text(i->description), int(i->sample_spec.channels),
                                              i->state == PA_SINK_RUNNING});
                }
                if (eol != 0) pa_threaded_mainloop_signal(c->loop, 0);
            },
            &ctx));
        ok = ok && waitOperationLocked(pa_context_get_source_info_list(
                       context,
                       [](pa_context*, const pa_source_info* i, int eol, void* ud) {
                           auto* c = static_cast<Ctx*>(ud);
                           if (eol == 0 && i) {
                               c->snap->sources.push_back({i->index, text(i->name), text(i->description),
                                                           int(i->sample_spec.channels), i->monitor_of_sink,
                                                           i->state == PA_SOURCE_RUNNING});
                           }
                           if (eol != 0) pa_threaded_mainloop_signal(c->loop, 0);
                       },
                       &ctx));
        snap.listsRead = ok;
        snap.serverRead = ok && waitOperationLocked(pa_context_get_server_info(
                                    context,
                                    [](pa_context*, const pa_server_info* i, void* ud) {
                                        auto* c = static_cast<Ctx*>(ud);
                                        if (i) {
                                            c->snap->defaultSink = text(i->default_sink_name);
                                            c->snap->defaultSource = text(i->default_source_name);
                                            c->snap->serverName = text(i->server_name);
                                        }
                                        pa_threaded_mainloop_signal(c->loop, 0);
                                    },
                                    &ctx));
        return snap;
    }

    // A server event: look at the defaults again and queue what changed.
    void serverChanged() {
        pa_operation* op = pa_context_get_server_info(
            context,
            [](pa_context*, const pa_server_info* i, void* ud) {
                auto* core = static_cast<Core*>(ud);
                if (!i) return;
                const std::string sink = text(i->default_sink_name), source = text(i->default_source_name);
                std::lock_guard lock(core->listenMutex);
                if (core->defaultsKnown) {
                    if (sink != core->lastDefaultSink) core->pending.push_back(AudioScope::output);
                    if (source != core->lastDefaultSource) core->pending.push_back(AudioScope::input);
                }
                core->defaultsKnown = true;
                core->lastDefaultSink = sink;
                core->lastDefaultSource = source;
                core->listenWake.notify_all();
            },
            this);
        if (op) pa_operation_unref(op);
    }

    // Any change: one run of the change listeners for a burst of events.
    void changed() {
        std::lock_guard lock(listenMutex);
        if (std::find(pending.begin(), pending.end(), std::nullopt) != pending.end()) return;
        pending.push_back(std::nullopt);
        listenWake.notify_all();
    }

    void runNotifier() {
        std::unique_lock lock(listenMutex);
        for (;;) {
            listenWake.wait(lock, [&] { return stopping || !pending.empty(); });
            if (stopping) return;
            const std::optional<AudioScope> scope = pending.front();
            pending.pop_front();
            std::vector<Listener> toCall;
            for (const auto& [token, entry] : listeners) {
                if (entry.first == scope) toCall.push_back(entry.second);
            }
            lock.unlock();
            for (const auto& l : toCall) l();
            lock.lock();
        }
    }
};

namespace {

// A playback stream; the render function runs on the loop's thread.
class PulseOutputStream final : public AudioOutputStream {
public:
    PulseOutputStream(std::shared_ptr<PulseAudioSystem::Core> core, AudioOutputRequest request)
        : core_(std::move(core)), request_(std::move(request)) {}

    ~PulseOutputStream() override { stop(); }

    // Loop locked.
    bool openLocked(const std::string& sinkName, std::string* error) {
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, uint32_t(request_.sampleRate), uint8_t(request_.channels)};
        if (!pa_sample_spec_valid(&spec)) {
            *error = "unusable sample format";
            return false;
        }
        stream_ = pa_stream_new(core_->context, "Mirola output", &spec, nullptr);
        if (!stream_) {
            *error = pa_strerror(pa_context_errno(core_->context));
            return false;
        }
        pa_stream_set_state_callback(
            stream_, [](pa_stream*, void* ud) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(ud), 0); },
            core_->loop);
        pa_stream_set_write_callback(
            stream_, [](pa_stream* s, size_t bytes, void* ud) { static_cast<PulseOutputStream*>(ud)->fill(s, bytes); },
            this);
        pa_stream_set_underflow_callback(
            stream_, [](pa_stream*, void* ud) { ++static_cast<PulseOutputStream*>(ud)->underflows_; }, this);
        // Little queued at the server (20 ms unless asked): the road's own
        // hold-back does the delay.
        const uint32_t frameBytes = uint32_t(4 * request_.channels);
        const double latency = std::clamp(request_.latency, 0.005, 1.0);
        const uint32_t target = uint32_t(request_.sampleRate * latency) * frameBytes;
        pa_buffer_attr attr{uint32_t(-1), target, uint32_t(-1), uint32_t(-1), uint32_t(-1)};
        // Never moved to another sink behind our back: the phone's sound must
        // not end up in the speakers. A lost sink ends the stream instead.
        const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_playback(stream_, sinkName.c_str(), &attr, flags, nullptr, nullptr) < 0) {
            *error = pa_strerror(pa_context_errno(core_->context));
            return false;
        }
        const bool settled = core_->waitLocked(
            [&] {
                const auto st = pa_stream_get_state(stream_);
                return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
            },
            kCallTimeout);
        if (!settled || pa_stream_get_state(stream_) != PA_STREAM_READY) {
            *error = settled ? pa_strerror(pa_context_errno(core_->context)) : "the server did not answer";
            return false;
        }
        return true;
    }

    bool isRunning() const override {
        LoopLock lock(core_->loop);
        return stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY;
    }

    std::optional<uint32_t> currentDevice() const override {
        LoopLock lock(core_->loop);
        if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return std::nullopt;
        const uint32_t index = pa_stream_get_device_index(stream_);
        if (index == PA_INVALID_INDEX) return std::nullopt;
        return PulseAudioSystem::sinkBase | index;
    }

    void stop() override {
        LoopLock lock(core_->loop);
        stopLocked();
    }

    uint64_t underflows() const override { return underflows_; }

    void stopLocked() {
        if (!stream_) return;
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }

private:
    void fill(pa_stream* s, size_t bytes) {
        const size_t frameBytes = size_t(4 * request_.channels);
        void* data = nullptr;
        size_t size = bytes;
        if (pa_stream_begin_write(s, &data, &size) < 0 || !data) return;
        const size_t frames = size / frameBytes;
        if (request_.render) {
            request_.render(static_cast<float*>(data), frames, request_.channels);
        } else {
            std::fill_n(static_cast<float*>(data), frames * size_t(request_.channels), 0.0f);
        }
        pa_stream_write(s, data, frames * frameBytes, nullptr, 0, PA_SEEK_RELATIVE);
    }

    std::shared_ptr<PulseAudioSystem::Core> core_;
    AudioOutputRequest request_;
    pa_stream* stream_ = nullptr;
    std::atomic<uint64_t> underflows_{0};
};

}  // namespace

namespace {

std::shared_ptr<PulseAudioSystem::Core> startCore(const std::string& server, std::string* why) {
    auto core = std::make_shared<PulseAudioSystem::Core>();
    core->loop = pa_threaded_mainloop_new();
    if (!core->loop) {
        *why = "no main loop";
        return nullptr;
    }
    core->server = server;
    if (pa_threaded_mainloop_start(core->loop) < 0) {
        *why = "the main loop did not start";
        return nullptr;
    }
    return core;
}

}  // namespace

std::shared_ptr<PulseAudioSystem> PulseAudioSystem::connect(double timeoutSeconds, std::string* why,
                                                            const std::string& server) {
    std::string ignored;
    if (!why) why = &ignored;
    auto core = startCore(server, why);
    if (!core) return nullptr;
    {
        LoopLock lock(core->loop);
        if (!core->connectLocked(timeoutSeconds, why)) return nullptr;
    }
    core->notifier = std::thread([raw = core.get()] { raw->runNotifier(); });
    return std::shared_ptr<PulseAudioSystem>(new PulseAudioSystem(std::move(core)));
}

std::shared_ptr<PulseAudioSystem> PulseAudioSystem::follow(double timeoutSeconds, std::string* why,
                                                           const std::string& server) {
    std::string ignored;
    if (!why) why = &ignored;
    auto core = startCore(server, why);
    if (!core) return nullptr;
    bool ready;
    {
        LoopLock lock(core->loop);
        ready = core->connectLocked(timeoutSeconds, why);
        core->waitedForServer = !ready;
    }
    core->notifier = std::thread([raw = core.get()] { raw->runNotifier(); });
    core->watchQueue = SerialQueue::create("mirola.audio.server");
    bool watched = false;
    core->watchQueue->sync([&] { watched = core->startWatching(); });
    if (!ready) {
        log::info("Mirola audio: no sound server answers yet (" + *why + "); " +
                  (watched ? "it is used the moment it starts" : "looking for it every two seconds"));
    }
    return std::shared_ptr<PulseAudioSystem>(new PulseAudioSystem(std::move(core)));
}

PulseAudioSystem::PulseAudioSystem(std::shared_ptr<Core> core) : core_(std::move(core)) {}

PulseAudioSystem::~PulseAudioSystem() { core_->stopWatching(); }

uint64_t PulseAudioSystem::connection() const { return core_->current.load(); }

std::optional<std::vector<AudioInputDevice>> PulseAudioSystem::devices(AudioScope scope) {
    if (pa_threaded_mainloop_in_thread(core_->loop)) return std::nullopt;
    Snapshot snap;
    {
        LoopLock lock(core_->loop);
        snap = core_->snapshotLocked();
    }
    if (!snap.listsRead) return std::nullopt;
    std::vector<AudioInputDevice> out;
    if (scope == AudioScope::output) {
        for (const auto& s : snap.sinks) out.push_back({sinkBase | s.index, s.description, s.name, s.channels});
        return out;
    }
    for (const auto& s : snap.sources) {
        if (snap.listedAsInput(s)) out.push_back({snap.idOf(s), s.description, s.name, s.channels});
    }
    return out;
}

std::optional<uint32_t> PulseAudioSystem::defaultDevice(AudioScope scope) {
    if (pa_threaded_mainloop_in_thread(core_->loop)) return std::nullopt;
    Snapshot snap;
    {
        LoopLock lock(core_->loop);
        snap = core_->snapshotLocked();
    }
    if (!snap.listsRead || !snap.serverRead) return std::nullopt;
    if (scope == AudioScope::output) {
        for (const auto& s : snap.sinks) {
            if (s.name == snap.defaultSink) return sinkBase | s.index;
        }
        return std::nullopt;
    }
    for (const auto& s : snap.sources) {
        if (s.name == snap.defaultSource) return snap.idOf(s);
    }
    return std::nullopt;
}

bool PulseAudioSystem::setDefaultDevice(AudioScope scope, uint32_t id) {
    if (pa_threaded_mainloop_in_thread(core_->loop)) return false;
    LoopLock lock(core_->loop);
    const Snapshot snap = core_->snapshotLocked();
    if (!snap.listsRead) return false;
    std::string name;
    if (scope == AudioScope::output) {
        for (const auto& s : snap.sinks) {
            if ((sinkBase | s.index) == id) name = s.name;
        }
    } else {
        for (const auto& s : snap.sources) {
            if (snap.listedAsInput(s) && snap.idOf(s) == id) name = s.name;
        }
    }
    if (name.empty()) return false;
    struct Result {
        pa_threaded_mainloop* loop;
        int success = 0;
    } result{core_->loop};
    auto done = [](pa_context*, int success, void* ud) {
        auto* r = static_cast<Result*>(ud);
        r->success = success;
        pa_threaded_mainloop_signal(r->loop, 0);
    };
    pa_operation* op = scope == AudioScope::output
                           ? pa_context_set_default_sink(core_->context, name.c_str(), done, &result)
                           : pa_context_set_default_source(core_->context, name.c_str(), done, &result);
    const bool ok = core_->waitOperationLocked(op) && result.success != 0;
    core_->forgetSnapshotLocked();
    return ok;
}

std::optional<bool> PulseAudioSystem::isRunningSomewhere(uint32_t id) {
    if (pa_threaded_mainloop_in_thread(core_->loop)) return std::nullopt;
    Snapshot snap;
    {
        LoopLock lock(core_->loop);
        snap = core_->snapshotLocked();
    }
    if (!snap.listsRead) return std::nullopt;
    std::optional<bool> running;
    if ((id & ~indexMask) == sinkBase) {
        // Either side of the device in use counts, as for a two-way device.
        if (const auto* s = snap.sink(id & indexMask)) running = s->running;
        for (const auto& src : snap.sources) {
            if (src.monitorOf == (id & indexMask)) running = running.value_or(false) || src.running;
        }
    } else {
        for (const auto& src : snap.sources) {
            if ((sourceBase | src.index) == id) running = src.running;
        }
    }
    return running;
}

std::optional<uint32_t> PulseAudioSystem::bufferFrameSize(uint32_t) { return std::nullopt; }

AudioSystem::ListenerToken PulseAudioSystem::addDefaultDeviceListener(AudioScope scope, Listener listener) {
    std::lock_guard lock(core_->listenMutex);
    const auto token = core_->nextToken++;
    core_->listeners.emplace(token, std::make_pair(scope, std::move(listener)));
    return token;
}

AudioSystem::ListenerToken PulseAudioSystem::addChangeListener(Listener listener) {
    std::lock_guard lock(core_->listenMutex);
    const auto token = core_->nextToken++;
    core_->listeners.emplace(token, std::make_pair(std::nullopt, std::move(listener)));
    return token;
}

bool PulseAudioSystem::reportsChanges() const {
    // A server whose socket is watched tells of its coming back.
    if (core_->watching) return true;
    if (pa_threaded_mainloop_in_thread(core_->loop)) return core_->usable();
    LoopLock lock(core_->loop);
    return core_->usable();
}

void PulseAudioSystem::removeListener(ListenerToken token) {
    std::lock_guard lock(core_->listenMutex);
    core_->listeners.erase(token);
}

AudioOutputStart PulseAudioSystem::startOutput(AudioOutputRequest request) {
    AudioOutputStart start;
    if (pa_threaded_mainloop_in_thread(core_->loop)) {
        start.error = "called on the sound server's thread";
        return start;
    }
    if (request.channels < 1 || request.channels > 8) {
        start.error = "unusable channel count";
        return start;
    }
    LoopLock lock(core_->loop);
    const Snapshot snap = core_->snapshotLocked();
    const SinkRow* sink = (request.device & ~indexMask) == sinkBase ? snap.sink(request.device & indexMask) : nullptr;
    if (!sink) {
        // Playing into whatever else is default would put the phone's sound on
        // the speakers: refuse instead.
        start.deviceStatus = -1;
        start.error = "device " + std::to_string(request.device) + " has no output side";
        return start;
    }
    auto stream = std::make_unique<PulseOutputStream>(core_, std::move(request));
    core_->forgetSnapshotLocked();
    if (!stream->openLocked(sink->name, &start.error)) {
        stream->stopLocked();
        return start;
    }
    start.stream = std::move(stream);
    return start;
}

std::optional<std::vector<AudioModule>> PulseAudioSystem::modules() {
    if (pa_threaded_mainloop_in_thread(core_->loop)) return std::nullopt;
    LoopLock lock(core_->loop);
    if (!core_->readyLocked()) return std::nullopt;
    struct Ctx {
        std::vector<AudioModule> list;
        pa_threaded_mainloop* loop;
    } ctx{{}, core_->loop};
    const bool ok = core_->waitOperationLocked(pa_context_get_module_info_list(
        core_->context,
        [](pa_context*, const pa_module_info* i, int eol, void* ud) {
            auto* c = static_cast<Ctx*>(ud);
            if (eol == 0 && i) c->list.push_back({i->index, text(i->name), text(i->argument)});
            if (eol != 0) pa_threaded_mainloop_signal(c->loop, 0);
        },
        &ctx));
    if (!ok) return std::nullopt;
    return std::move(ctx.list);
}

std::string PulseAudioSystem::serverName() {
    if (pa_threaded_mainloop_in_thread(core_->loop)) return {};
    LoopLock lock(core_->loop);
    const Snapshot snap = core_->snapshotLocked();
    return snap.serverRead ? snap.serverName : std::string();
}

std::optional<uint32_t> PulseAudioSystem::loadModule(const std::string& name, const std::string& argument) {
    if (pa_threaded_mainloop_in_thread(core_->loop)) return std::nullopt;
    LoopLock lock(core_->loop);
    if (!core_->readyLocked()) return std::nullopt;
    struct Result {
        pa_threaded_mainloop* loop;
        uint32_t index = PA_INVALID_INDEX;
    } result{core_->loop};
    pa_operation* op = pa_context_load_module(
        core_->context, name.c_str(), argument.c_str(),
        [](pa_context*, uint32_t index, void* ud) {
            auto* r = static_cast<Result*>(ud);
            r->index = index;
            pa_threaded_mainloop_signal(r->loop, 0);
        },
        &result);
    const bool ok = core_->waitOperationLocked(op);
    core_->forgetSnapshotLocked();
    if (!ok || result.index == PA_INVALID_INDEX) return std::nullopt;
    return result.index;
}

bool PulseAudioSystem::unloadModule(uint32_t index) {
    if (pa_threaded_mainloop_in_thread(core_->loop)) return false;
    LoopLock lock(core_->loop);
    if (!core_->readyLocked()) return false;
    struct Result {
        pa_threaded_mainloop* loop;
        int success = 0;
    } result{core_->loop};
    pa_operation* op = pa_context_unload_module(
        core_->context, index,
        [](pa_context*, int success, void* ud) {
            auto* r = static_cast<Result*>(ud);
            r->success = success;
            pa_threaded_mainloop_signal(r->loop, 0);
        },
        &result);
    const bool ok = core_->waitOperationLocked(op) && result.success != 0;
    core_->forgetSnapshotLocked();
    return ok;
}

}  // namespace mirola
