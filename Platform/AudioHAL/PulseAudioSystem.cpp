/*
 * Talks to the PulseAudio server for the rest of the program: lists devices, reads and sets
 * defaults, loads and unloads modules and opens playback streams. connect() or follow() builds the
 * shared Core (loop thread, context, notifier), and public calls then take the loop lock and
 * either copy its cached snapshot or send a request and sleep until a callback on the loop's
 * thread signals. Requests that may alter what the server lists drop the snapshot afterwards, so
 * the next read asks anew. libpulse forbids taking the loop lock on the loop's own thread, so
 * calls that need it turn back there first. Device ids carry the direction in the bits outside
 * indexMask and the server's index inside it.
 */
#include "Platform/AudioHAL/PulseAudioSystem.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "Platform/AudioHAL/PulseAudioCore.h"
#include "Platform/Log/Log.h"

namespace mirola {

using namespace pulse;

namespace {

// A playback stream; the render function runs on the loop's thread.
class PulseOutputStream final : public AudioOutputStream {
public:
    PulseOutputStream(std::shared_ptr<PulseAudioSystem::Core> core, AudioOutputRequest request)
        : core_(std::move(core)), request_(std::move(request)) {}

    // Locks the loop once more even when startOutput() already holds it on its failure path; that
    // works because libpulse's loop lock is recursive. core_ is destroyed only after this body, so
    // the loop outlives the stream.
    ~PulseOutputStream() override { stop(); }

    // Loop locked.
    bool openLocked(const std::string& sinkName, std::string* error) {
        // 32-bit floats are what the render function writes, and the 4 bytes per sample in
        // openLocked() and fill() depend on this format. Changing it means changing all three.
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, uint32_t(request_.sampleRate), uint8_t(request_.channels)};
        if (!pa_sample_spec_valid(&spec)) {
            *error = "unusable sample format";
            return false;
        }
        // With a null channel map libpulse picks its default layout for the channel count.
        stream_ = pa_stream_new(core_->context, "Mirola output", &spec, nullptr);
        if (!stream_) {
            *error = pa_strerror(pa_context_errno(core_->context));
            return false;
        }
        // The wait further down sleeps until the loop is signalled, so without this callback a
        // stream that became ready would go unnoticed until something else woke the wait or the
        // timeout ended it.
        pa_stream_set_state_callback(
            stream_, [](pa_stream*, void* ud) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(ud), 0); },
            core_->loop);
        // The callbacks get a bare pointer to this object, which is why stopLocked() must take
        // them off before the object goes.
        pa_stream_set_write_callback(
            stream_, [](pa_stream* s, size_t bytes, void* ud) { static_cast<PulseOutputStream*>(ud)->fill(s, bytes); },
            this);
        pa_stream_set_underflow_callback(
            stream_, [](pa_stream*, void* ud) { ++static_cast<PulseOutputStream*>(ud)->underflows_; }, this);
        // Little queued at the server (20 ms unless asked): the road's own
        // hold-back does the delay.
        const uint32_t frameBytes = uint32_t(4 * request_.channels);
        // Bounds what a caller may ask for to 5 ms up to 1 s, so a latency of 0 becomes 5 ms
        // rather than an empty buffer.
        const double latency = std::clamp(request_.latency, 0.005, 1.0);
        // Whole frames first, then bytes, so the target never splits a frame: 48000 Hz at 0.02 s
        // is 960 frames, and with two channels of 8 bytes per frame 7680 bytes.
        const uint32_t target = uint32_t(request_.sampleRate * latency) * frameBytes;
        // Only the target length is ours; -1 leaves the maximum, the prebuffer, the minimum
        // request and the unused record field to the server. With PA_STREAM_ADJUST_LATENCY the
        // target stands for the whole delay including the sink's own buffer, not just the part
        // queued for this stream.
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
                // Also done when the stream has failed or ended, so a refusal comes back at once
                // instead of using up the timeout.
                const auto st = pa_stream_get_state(stream_);
                return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
            },
            kCallTimeout);
        // A settled wait may still mean failure, so the state is looked at again. The context's
        // error is used only when the server did settle the stream; after a timeout or a broken
        // connection there may be no error that belongs to it.
        if (!settled || pa_stream_get_state(stream_) != PA_STREAM_READY) {
            *error = settled ? pa_strerror(pa_context_errno(core_->context)) : "the server did not answer";
            return false;
        }
        return true;
    }

    // Takes the loop lock, so it must not be called from the render function, which runs on the
    // loop's thread. The same goes for currentDevice() and stop().
    bool isRunning() const override {
        LoopLock lock(core_->loop);
        return stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY;
    }

    std::optional<uint32_t> currentDevice() const override {
        LoopLock lock(core_->loop);
        if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return std::nullopt;
        const uint32_t index = pa_stream_get_device_index(stream_);
        // The index alone would not tell a sink from a source, so it is returned in the form
        // devices() gives out and can be compared with those ids.
        if (index == PA_INVALID_INDEX) return std::nullopt;
        return PulseAudioSystem::sinkBase | index;
    }

    // The loop's thread runs its callbacks with this lock held, so once this returns no render
    // call is under way and none will follow.
    void stop() override {
        LoopLock lock(core_->loop);
        stopLocked();
    }

    uint64_t underflows() const override { return underflows_; }

    // Loop locked. May be called repeatedly: the null stream_ makes later calls do nothing, as
    // when the destructor follows an explicit stop() or a failed open.
    void stopLocked() {
        if (!stream_) return;
        // Callbacks go before the disconnect, because libpulse may hold its own reference to the
        // stream for a while after our unref, and a late callback would then reach a destroyed
        // object.
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }

private:
    // Loop's thread, whenever the server wants more sound. Renders straight into memory lent by
    // libpulse, which spares a copy, and so must not block: the loop serves nothing else
    // meanwhile.
    void fill(pa_stream* s, size_t bytes) {
        const size_t frameBytes = size_t(4 * request_.channels);
        void* data = nullptr;
        // In and out: asks for what the server wants, and libpulse may grant a different amount,
        // so the frame count comes from the value it leaves here.
        size_t size = bytes;
        if (pa_stream_begin_write(s, &data, &size) < 0 || !data) return;
        // Rounds down to whole frames: 3844 bytes in stereo give 480 frames, and 3840 bytes are
        // written below.
        const size_t frames = size / frameBytes;
        if (request_.render) {
            request_.render(static_cast<float*>(data), frames, request_.channels);
        } else {
            // Without a render function silence is written, since the lent memory has no defined
            // content.
            std::fill_n(static_cast<float*>(data), frames * size_t(request_.channels), 0.0f);
        }
        pa_stream_write(s, data, frames * frameBytes, nullptr, 0, PA_SEEK_RELATIVE);
    }

    std::shared_ptr<PulseAudioSystem::Core> core_;
    AudioOutputRequest request_;
    pa_stream* stream_ = nullptr;
    // Counted on the loop's thread and read by underflows() without the loop lock, hence atomic.
    std::atomic<uint64_t> underflows_{0};
};

}  // namespace

namespace {

// Makes a Core whose loop thread runs but which has no connection yet. The thread must run before
// connectLocked(), whose wait sleeps until that thread signals. Null with `why` filled on failure;
// `why` must not be null, which both callers see to.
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

// Needs a server that answers within the timeout, else returns null. Unlike follow() it sets up no
// socket watch.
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
    // Started only once the connection stands, so the failure path above has no thread to end. The
    // thread gets a bare pointer: a shared one would keep the Core alive for as long as its own
    // thread ran.
    core->notifier = std::thread([raw = core.get()] { raw->runNotifier(); });
    return std::shared_ptr<PulseAudioSystem>(new PulseAudioSystem(std::move(core)));
}

// Succeeds without a server too: only a loop that can't be made or started gives null. `why` may
// therefore be filled although a system is returned.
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
    // The watch's fields belong to the watch queue, so the setup runs there; sync() waits for it,
    // which makes `watched` ready for the log line and safe to capture by reference.
    core->watchQueue->sync([&] { watched = core->startWatching(); });
    if (!ready) {
        log::info("Mirola audio: no sound server answers yet (" + *why + "); " +
                  (watched ? "it is used the moment it starts" : "looking for it every two seconds"));
    }
    return std::shared_ptr<PulseAudioSystem>(new PulseAudioSystem(std::move(core)));
}

PulseAudioSystem::PulseAudioSystem(std::shared_ptr<Core> core) : core_(std::move(core)) {}

// Ends only the watch. The Core itself may live on, as each output stream holds a share of it.
PulseAudioSystem::~PulseAudioSystem() { core_->stopWatching(); }

void PulseAudioSystem::close() { core_->close(); }

void PulseAudioSystem::spendWithin(double seconds) {
    if (pa_threaded_mainloop_in_thread(core_->loop)) return;
    LoopLock lock(core_->loop);
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    // The end can only move closer: after a call with 2 seconds, one with 5 made straight away
    // changes nothing. Each later wait is cut to what is left, and once nothing is left it returns
    // at once.
    if (!core_->spendUntil || end < *core_->spendUntil) core_->spendUntil = end;
}

void PulseAudioSystem::forgetWhatWasRead() {
    if (pa_threaded_mainloop_in_thread(core_->loop)) return;
    LoopLock lock(core_->loop);
    core_->forgetSnapshotLocked();
}

uint64_t PulseAudioSystem::connection() const { return core_->current.load(); }

// No value means the lists could not be read; an empty list means they were read and hold no
// device of that direction. Callers must keep the two apart.
std::optional<std::vector<AudioInputDevice>> PulseAudioSystem::devices(AudioScope scope) {
    if (pa_threaded_mainloop_in_thread(core_->loop)) return std::nullopt;
    Snapshot snap;
    {
        LoopLock lock(core_->loop);
        // Copied under the lock and walked after it, so building the list does not hold up the
        // loop's thread and its playback.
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

// Matches the default's name against the lists, since the server tells defaults by name and not by
// index. No value covers both an unread server and a default that is not listed.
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
    // Monitors are not left out here: if the default source is one, its id is returned although
    // devices() does not list it. freshDefaultDevice() gives none in that case.
    for (const auto& s : snap.sources) {
        if (s.name == snap.defaultSource) return snap.idOf(s);
    }
    return std::nullopt;
}

// Asks through a brand-new client and compares with this connection's own answer, to notice when
// this one has fallen behind. `fresh` turns true only when a new client answered from the same run
// of the server; no value with `fresh` true means that there is no usable default, and with
// `fresh` false that the answer is not known or is only this connection's view.
std::optional<uint32_t> PulseAudioSystem::freshDefaultDevice(AudioScope scope, bool* fresh) {
    if (fresh) *fresh = false;
    if (pa_threaded_mainloop_in_thread(core_->loop)) return std::nullopt;
    LoopLock lock(core_->loop);
    if (!core_->readyLocked()) return std::nullopt;
    // What this connection answers, and from which run of the server.
    struct OwnAnswer {
        std::string name;
        uint32_t cookie = 0;
    };
    const auto ownAnswer = [&](bool afresh) -> std::optional<OwnAnswer> {
        // Without this the cached snapshot would be compared, and a connection that has merely not
        // re-read would look behind.
        if (afresh) core_->forgetSnapshotLocked();
        const Snapshot snap = core_->snapshotLocked();
        if (!snap.serverRead) return std::nullopt;
        return OwnAnswer{scope == AudioScope::input ? snap.defaultSource : snap.defaultSink, snap.cookie};
    };
    // Our own view, where a new client gets no answer in time (a server or
    // a session manager standing still answers no new client; the clients
    // it has, programs recording among them, go by what they were told).
    const auto ownView = [&]() -> std::optional<uint32_t> {
        const Snapshot snap = core_->snapshotLocked();
        if (!snap.listsRead || !snap.serverRead) return std::nullopt;
        if (scope == AudioScope::output) {
            for (const auto& sink : snap.sinks)
                if (sink.name == snap.defaultSink) return sinkBase | sink.index;
            return std::nullopt;
        }
        for (const auto& source : snap.sources)
            if (source.name == snap.defaultSource && snap.listedAsInput(source)) return snap.idOf(source);
        return std::nullopt;
    };
    Core::FreshDefault read = core_->freshDefaultLocked(scope);
    if (!read.read) return ownView();
    auto own = ownAnswer(true);
    // A change may reach a new client a moment before this connection is
    // told of it: both are asked again for a second before this one counts
    // as behind (the loop runs meanwhile, so what comes is handled).
    for (int again = 0; again < 5 && own && own->cookie == read.cookie && own->name != read.name; ++again) {
        // The loop's thread needs the lock to take in pending events, so sleeping with it held
        // would keep the two answers apart for good. It must be taken again before any return,
        // because LoopLock unlocks on the way out. Five rounds of 200 ms make the second, plus the
        // time the new clients take.
        pa_threaded_mainloop_unlock(core_->loop);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        pa_threaded_mainloop_lock(core_->loop);
        // The connection may have broken or been replaced while the lock was free.
        if (!core_->readyLocked()) return std::nullopt;
        read = core_->freshDefaultLocked(scope);
        if (!read.read) return ownView();
        own = ownAnswer(true);
    }
    // A new client that reached another run of the server than this
    // connection (the server restarted, and this one has not heard yet), or
    // a connection that no longer answers, reads nothing of the server this
    // app's devices are on: its default, and the id it names, belong to a
    // server whose devices this app has not listed.
    if (!own || own->cookie != read.cookie) return std::nullopt;
    // Still different after the retries, and from the same run of the server: this connection is
    // the one behind, so it is replaced. The answer returned is the new client's, which needs no
    // further read.
    if (own->name != read.name) {
        log::info("Mirola audio: the sound server answers this app's connection with " +
                  (own->name.empty() ? std::string("no default") : own->name) + " as its default " +
                  (scope == AudioScope::input ? "input" : "output") + " while a new client sees " +
                  (read.name.empty() ? std::string("none") : read.name) + "; connecting anew");
        core_->remakeLocked();
    }
    if (fresh) *fresh = true;
    return read.id;
}

// Looks up the name behind the id, because libpulse sets defaults by name, then waits for the
// server's yes or no. `why` is optional and is written only on failure.
bool PulseAudioSystem::setDefaultDevice(AudioScope scope, uint32_t id, std::string* why) {
    const auto fail = [&](std::string reason) {
        if (why) *why = std::move(reason);
        return false;
    };
    if (pa_threaded_mainloop_in_thread(core_->loop)) return fail("asked on the sound server's own thread");
    LoopLock lock(core_->loop);
    if (!core_->readyLocked()) return fail("no connection to it");
    const Snapshot snap = core_->snapshotLocked();
    if (!snap.listsRead) return fail("its lists were not read");
    std::string name;
    if (scope == AudioScope::output) {
        for (const auto& s : snap.sinks) {
            if ((sinkBase | s.index) == id) name = s.name;
        }
    } else {
        for (const auto& s : snap.sources) {
            // A monitor's id finds no name here and is refused as unlisted, so it can't be made
            // the default input through this call.
            if (snap.listedAsInput(s) && snap.idOf(s) == id) name = s.name;
        }
    }
    if (name.empty()) return fail("it lists no such device");
    // The callback writes into this stack frame, so the operation must be finished or cancelled by
    // the time waitOperationLocked() returns. The same holds for the results in modules(),
    // loadModule() and unloadModule().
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
    const bool answered = core_->waitOperationLocked(op);
    // The server's own word for a no, read before anything else is asked.
    const int refusal = answered && result.success == 0 ? pa_context_errno(core_->context) : PA_OK;
    // Dropped whatever the outcome: a request that got no answer in time may still have taken
    // effect.
    core_->forgetSnapshotLocked();
    // A null operation means that the request was never sent, which is told apart from one sent
    // and not answered.
    if (!answered) return fail(op ? "no answer in time" : "no connection to it");
    if (result.success != 0) return true;
    // PipeWire's PulseAudio server sets defaults through the session
    // manager's metadata, which it finds per client: a client that
    // connected while the session manager was away or standing still
    // (a restart, a busy machine) can be left without it for as long as it
    // lives, and is told "not supported" while every new client is served.
    // Such a no is asked again on a connection of its own.
    if (refusal == PA_ERR_NOTSUPPORTED) {
        std::string whyNew;
        if (core_->setDefaultOnNewLocked(scope, name, &whyNew)) {
            log::info(std::string("Mirola audio: the sound server refused this app's connection a new default ") +
                      (scope == AudioScope::input ? "input" : "output") + " (" + pa_strerror(refusal) +
                      "); a new connection set it");
            return true;
        }
        return fail("it refused (" + std::string(pa_strerror(refusal)) + ") on this app's connection; on a new one, " +
                    whyNew);
    }
    return fail("it refused (" + std::string(pa_strerror(refusal)) + ")");
}

// No value when the lists were not read or the id is not in them; false only for a device that is
// listed and idle.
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
            // An idle sink 3 whose monitor source is being recorded counts as running.
            // value_or(false) starts from idle when the lists hold the monitor but not its sink.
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

// Uses listenMutex and not the loop lock, so listeners can be added or removed from the loop's
// thread too. Tokens count up and are not handed out twice.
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
    // The lock can't be taken on the loop's own thread, but its callbacks already run with it
    // held, so the state may be read directly.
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
    // Keeps the later arithmetic sound: zero channels would make fill() divide by a frame size of
    // 0, and a large count would be cut short by the uint8_t in the sample spec.
    if (request.channels < 1 || request.channels > 8) {
        start.error = "unusable channel count";
        return start;
    }
    LoopLock lock(core_->loop);
    const Snapshot snap = core_->snapshotLocked();
    // An id with the bits of another direction gives no sink, even where its index happens to
    // match one.
    const SinkRow* sink = (request.device & ~indexMask) == sinkBase ? snap.sink(request.device & indexMask) : nullptr;
    if (!sink) {
        // Playing into whatever else is default would put the phone's sound on
        // the speakers: refuse instead.
        start.deviceStatus = -1;
        start.error = "device " + std::to_string(request.device) + " has no output side";
        return start;
    }
    auto stream = std::make_unique<PulseOutputStream>(core_, std::move(request));
    // An opening stream can change whether the sink runs. `sink` stays valid, as it points into
    // the local copy and not into the cache being dropped.
    core_->forgetSnapshotLocked();
    if (!stream->openLocked(sink->name, &start.error)) {
        // Lets go of a half-opened stream while the lock is held; the destructor then finds
        // nothing left to stop.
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
            // Called once per module and then once more with eol set. The strings belong to
            // libpulse and last only for this call, so they are copied; a module loaded without
            // arguments may have a null one, which becomes empty.
            if (eol == 0 && i) c->list.push_back({i->index, text(i->name), text(i->argument)});
            // Signals only at the end of the list, as waking the waiter for each module would
            // serve nothing.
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

// Returns the index that unloadModule() takes. No value after a timeout does not prove that the
// module was not loaded.
std::optional<uint32_t> PulseAudioSystem::loadModule(const std::string& name, const std::string& argument) {
    if (pa_threaded_mainloop_in_thread(core_->loop)) return std::nullopt;
    LoopLock lock(core_->loop);
    if (!core_->readyLocked()) return std::nullopt;
    struct Result {
        pa_threaded_mainloop* loop;
        // Starts as invalid, the same value the server's failure gives, so a missing answer can't
        // pass for module 0.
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
    // A module may bring sinks and sources with it, so the lists are read anew next time;
    // unloadModule() drops them for the same reason.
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
    // The success flag counts only if the operation finished; it starts at 0, so a request without
    // an answer gives false.
    const bool ok = core_->waitOperationLocked(op) && result.success != 0;
    core_->forgetSnapshotLocked();
    return ok;
}

}  // namespace mirola
