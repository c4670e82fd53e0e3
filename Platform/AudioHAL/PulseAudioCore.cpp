/*
 * Keeps a libpulse connection to the sound server, reads devices and defaults through it, and
 * passes changes on to listeners. The Locked functions work under the threaded mainloop's lock;
 * they wait for answers, and callbacks on the loop's thread signal the loop to wake them. Server
 * events raise a counter that makes the cached snapshot stale, and put notices in a queue under
 * listenMutex, from which a separate notifier thread runs the listeners. When the server is lost,
 * look on the watch queue or readyLocked on a later call connects again.
 */
#include "Platform/AudioHAL/PulseAudioCore.h"

#include <algorithm>

#include "Platform/Log/Log.h"
#include "Platform/Net/CloseOnExec.h"

namespace mirola {

using namespace pulse;

PulseAudioSystem::Core::~Core() {
    {
        std::lock_guard lock(listenMutex);
        stopping = true;
    }
    listenWake.notify_all();
    if (notifier.joinable()) notifier.join();
    // Stopping ends the loop's thread, so no callback can run any more and the context below can
    // be dropped without the loop lock.
    if (loop) pa_threaded_mainloop_stop(loop);
    // Our own closing, not the server going away: nothing is told of it.
    dropContextLocked();
    if (loop) pa_threaded_mainloop_free(loop);
}

// The caller holds the loop lock and passes a why that is not null. Success gives the connection a
// new number and wakes the change listeners.
bool PulseAudioSystem::Core::connectLocked(double timeoutSeconds, std::string* why) {
    // The loop lock is let go while makeContextLocked waits, so another thread can get here in the
    // middle of a try; it must not drop the context being waited for.
    if (connecting) {
        *why = "a connection is being made";
        return false;
    }
    connecting = true;
    // The old context's descriptors go first, so a number they free and
    // the new one takes again is swept too.
    dropContextLocked();
    // libpulse makes its shared memory (memfd) without close-on-exec, for
    // the context and again for the connection: a program we start must
    // not inherit it.
    const net::CloseOnExecSweep sweep;
    const bool ok = makeContextLocked(timeoutSeconds, why, sweep);
    sweep.seal();
    connecting = false;
    if (!ok) return false;
    ++events;
    // What the old connection read must not answer for the new one.
    cache.reset();
    // Numbers are not used twice: the first connection is 1, a loss makes current 0, and the next
    // success makes it 2.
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

void PulseAudioSystem::Core::dropContextLocked() {
    if (!context) return;
    // Both callbacks go first, because disconnecting changes the state to terminated and would
    // otherwise reach lostLocked as if the server had gone.
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    context = nullptr;
}

bool PulseAudioSystem::Core::makeContextLocked(double timeoutSeconds, std::string* why,
                                               const net::CloseOnExecSweep& sweep) {
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Mirola");
    // The app's desktop entry (mirola.desktop), as sound tools match ids to entries.
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "mirola");
    context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop), "Mirola", props);
    pa_proplist_free(props);
    // The context's memory pool is open now; sealed at once, it is not open
    // to a program started while the server takes its time to answer.
    sweep.seal();
    if (!context) {
        *why = "no client context";
        return false;
    }
    // Runs on the loop's thread with the loop lock held. It also sees the failure of a first try,
    // which lostLocked tells apart by current being 0.
    pa_context_set_state_callback(
        context,
        [](pa_context* c, void* ud) {
            auto* core = static_cast<Core*>(ud);
            const pa_context_state_t state = pa_context_get_state(c);
            if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) core->lostLocked();
            // Signalled at each state change, so the wait below looks at its condition again.
            pa_threaded_mainloop_signal(core->loop, 0);
        },
        this);
    // An empty server name becomes null, which leaves the choice of server to libpulse. The flag
    // keeps libpulse from spawning a daemon of its own.
    if (pa_context_connect(context, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        *why = pa_strerror(pa_context_errno(context));
        return false;
    }
    // If the wait fails while the context is still good, time ran out; otherwise the context holds
    // the error to report.
    if (!waitLocked([&] { return pa_context_get_state(context) == PA_CONTEXT_READY; }, timeoutSeconds)) {
        *why = PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) ? std::string("the server did not answer in time")
                                                                 : std::string(pa_strerror(pa_context_errno(context)));
        return false;
    }
    pa_context_set_subscribe_callback(
        context,
        [](pa_context*, pa_subscription_event_type_t type, uint32_t, void* ud) {
            auto* core = static_cast<Core*>(ud);
            // Counted before anything else, so a snapshot being read at this moment is not cached.
            ++core->events;
            // The type also carries new, change or remove bits. A changed server arrives as 0x17,
            // and the mask leaves 0x07, the server facility.
            if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER) core->serverChanged();
            core->changed();
        },
        this);
    // Sinks and sources come, go and change state (running when someone
    // plays or records); a new recording stream; the defaults.
    const auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK |
                                             PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT);
    // The reply is not waited for. Giving up our reference does not cancel the request.
    if (auto* op = pa_context_subscribe(context, mask, nullptr, nullptr)) {
        pa_operation_unref(op);
    }
    // Asked after subscribing, so a default that changes in between is not missed.
    serverChanged();  // learns the defaults, so later events compare
    return true;
}

// Called from the state callback and from remakeLocked. A second call for the same loss only drops
// the cache again, since current is already 0.
void PulseAudioSystem::Core::lostLocked() {
    ++events;
    cache.reset();
    // A try that failed lost nothing.
    if (current.exchange(0) == 0) return;
    log::info("Mirola audio: the sound server went away; waiting for it to come back");
    // Where the socket stays (a socket the session manager holds starts
    // the server on the next connection) no change of it would tell.
    if (watchQueue) {
        // Handed to the queue because look waits for the server, and waiting on the loop's thread
        // would stop the very callbacks it waits for. The weak pointer keeps a queued look from
        // holding the Core alive.
        watchQueue->async([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->look(10);
        });
    }
    changed();
}

// Makes sure there is a usable connection, trying one itself if need be, which may hold the caller
// for about a second.
bool PulseAudioSystem::Core::readyLocked() {
    if (closed) return false;
    if (usable()) return true;
    if (connecting) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now < nextReconnect) return false;
    // Set before the try, so failures are spaced too: after a failed try at second 0, calls before
    // second 2 return false at once.
    nextReconnect = now + std::chrono::seconds(2);
    std::string why;
    return connectLocked(1.0, &why);
}

// Returns false if no watch could be made; look then does nothing, and only readyLocked connects
// again.
bool PulseAudioSystem::Core::startWatching() {
    watch = PulseSocketWatch::create(server, watchQueue, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->look(10);
    });
    retry = watchQueue->makeTimer([weak = weak_from_this()] {
        // The timer goes on with the tries that are left, while a change of the socket starts
        // again at 10.
        if (auto self = weak.lock()) self->look(self->triesLeft);
    });
    watching = watch != nullptr;
    return watching;
}

void PulseAudioSystem::Core::stopWatching() {
    if (!watchQueue) return;
    // Done on the queue itself, so no look is halfway through when the watch and timer go. The
    // caller must not hold the loop lock: a running look may be waiting for it, and this would
    // wait for that look.
    watchQueue->sync([this] {
        watching = false;
        watch.reset();
        if (retry) retry->cancel();
        retry.reset();
    });
}

// The order matters: the watch ends first so that nothing reconnects, then the notifier, then the
// context, and the loop last.
void PulseAudioSystem::Core::close() {
    stopWatching();
    if (watchQueue) watchQueue->end();
    {
        std::lock_guard lock(listenMutex);
        stopping = true;
    }
    listenWake.notify_all();
    // A listener may be the one closing, and a thread cannot join itself; it leaves its loop once
    // that listener returns.
    if (notifier.joinable() && notifier.get_id() != std::this_thread::get_id()) notifier.join();
    if (!loop) return;
    {
        pulse::LoopLock lock(loop);
        // From here readyLocked and remakeLocked refuse, so a late call cannot bring the
        // connection back.
        closed = true;
        dropContextLocked();
    }
    // Outside the lock, as this waits for the loop's thread, which needs the lock to finish.
    pa_threaded_mainloop_stop(loop);
}

// Makes one try and plans the next. look(10) that keeps failing leaves 9, then 8, half a second
// apart, and parks the timer after the tenth try. It runs on the watch queue.
void PulseAudioSystem::Core::look(int tries) {
    if (!watching || !retry) return;
    std::string why;
    bool ready;
    {
        LoopLock lock(loop);
        // A connection being made by another thread counts as a failed try here, so the timer
        // comes back to check on it.
        ready = usable() || connectLocked(1.0, &why);
    }
    triesLeft = ready ? 0 : tries - 1;
    if (triesLeft > 0) {
        retry->schedule(0.5);
    } else {
        retry->park();
    }
}

// Takes over the reference to op. True means only that the operation is no longer running; whether
// the server agreed is in what the callback stored.
bool PulseAudioSystem::Core::waitOperationOnLocked(pa_context* on, pa_operation* op) {
    if (!op) return false;
    const bool ok = waitOnLocked(on, [&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, kCallTimeout);
    // The callbacks write to structs on the caller's stack, so one that is late must not run after
    // the caller has returned.
    if (!ok) pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok;
}

Snapshot PulseAudioSystem::Core::snapshotLocked() {
    if (!readyLocked()) return {};
    // Valid as long as no event has come since the read began.
    if (cache && cacheEvents == events) return *cache;
    const uint64_t before = events;
    Snapshot snap = readSnapshotLocked();
    // Events can arrive while the read waits. If the count was 41 before and is 42 now, the
    // snapshot may mix old and new: it is returned but not kept, and the next call reads again.
    if (snap.listsRead && snap.serverRead && events == before && usable()) {
        cache = snap;
        cacheEvents = before;
    }
    return snap;
}

void PulseAudioSystem::Core::forgetSnapshotLocked() {
    // Raising the count, and not just clearing the cache, also keeps a read in progress from being
    // stored.
    ++events;
    cache.reset();
}

// Asks for sinks, sources and server info in turn, each only if the one before was answered. The
// result may therefore be partial; listsRead and serverRead say which parts hold.
Snapshot PulseAudioSystem::Core::readSnapshotLocked() {
    Snapshot snap;
    struct Ctx {
        Snapshot* snap;
        pa_threaded_mainloop* loop;
    } ctx{&snap, loop};
    bool ok = waitOperationLocked(pa_context_get_sink_info_list(
        context,
        [](pa_context*, const pa_sink_info* i, int eol, void* ud) {
            auto* c = static_cast<Ctx*>(ud);
            // libpulse calls this once per sink with eol 0, then a last time with eol not 0 and no
            // sink. Only that last call wakes the wait.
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
                                        c->snap->defaultSink = defaultName(i->default_sink_name);
                                        c->snap->defaultSource = defaultName(i->default_source_name);
                                        c->snap->serverName = text(i->server_name);
                                        c->snap->cookie = i->cookie;
                                    }
                                    pa_threaded_mainloop_signal(c->loop, 0);
                                },
                                &ctx));
    return snap;
}

// Opens a second, short-lived client beside the main context. Returns null if it is not ready
// within kCallTimeout; otherwise the caller must end it with disconnectNewLocked.
pa_context* PulseAudioSystem::Core::connectNewLocked() {
    // libpulse makes its memory pool and socket without close-on-exec.
    const net::CloseOnExecSweep sweep;
    pa_context* look = pa_context_new(pa_threaded_mainloop_get_api(loop), "Mirola");
    sweep.seal();
    if (!look) return nullptr;
    // This callback only wakes the wait. A failure of this client must not reach lostLocked, which
    // speaks for the main context.
    pa_context_set_state_callback(
        look, [](pa_context*, void* ud) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(ud), 0); },
        loop);
    const bool ready =
        pa_context_connect(look, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
        waitOnLocked(look, [&] { return pa_context_get_state(look) == PA_CONTEXT_READY; }, kCallTimeout);
    // The socket was opened after the first seal, so it is covered here, whether or not the
    // connection succeeded.
    sweep.seal();
    if (ready) return look;
    disconnectNewLocked(look);
    return nullptr;
}

void PulseAudioSystem::Core::disconnectNewLocked(pa_context* look) {
    pa_context_set_state_callback(look, nullptr, nullptr);
    pa_context_disconnect(look);
    pa_context_unref(look);
}

// Sends the change through a new client and waits for the verdict. False comes with why set to
// either no answer or the server's refusal.
bool PulseAudioSystem::Core::setDefaultOnNewLocked(AudioScope scope, const std::string& name, std::string* why) {
    pa_context* look = connectNewLocked();
    if (!look) {
        *why = "no answer in time";
        return false;
    }
    struct Result {
        pa_threaded_mainloop* loop;
        int success = 0;
    } result{loop};
    auto done = [](pa_context*, int success, void* ud) {
        auto* r = static_cast<Result*>(ud);
        r->success = success;
        pa_threaded_mainloop_signal(r->loop, 0);
    };
    pa_operation* op = scope == AudioScope::output ? pa_context_set_default_sink(look, name.c_str(), done, &result)
                                                   : pa_context_set_default_source(look, name.c_str(), done, &result);
    const bool answered = waitOperationOnLocked(look, op);
    if (!answered) *why = "no answer in time";
    // The error belongs to this context, so it is read before the disconnect below.
    if (answered && result.success == 0) *why = std::string("it refused (") + pa_strerror(pa_context_errno(look)) + ")";
    disconnectNewLocked(look);
    return answered && result.success != 0;
}

// Asks a new client for the default's name, then for that name's index. With no connection, read
// stays as FreshDefault starts it.
PulseAudioSystem::Core::FreshDefault PulseAudioSystem::Core::freshDefaultLocked(AudioScope scope) {
    FreshDefault fresh;
    pa_context* look = connectNewLocked();
    if (!look) return fresh;
    struct Ctx {
        AudioScope scope;
        FreshDefault* fresh;
        pa_threaded_mainloop* loop;
    } ctx{scope, &fresh, loop};
    fresh.read = waitOperationOnLocked(look, pa_context_get_server_info(
                                                          look,
                                                          [](pa_context*, const pa_server_info* i, void* ud) {
                                                              auto* c = static_cast<Ctx*>(ud);
                                                              if (i) {
                                                                  c->fresh->name = defaultName(
                                                                      c->scope == AudioScope::input
                                                                          ? i->default_source_name
                                                                          : i->default_sink_name);
                                                                  c->fresh->cookie = i->cookie;
                                                              }
                                                              pa_threaded_mainloop_signal(c->loop, 0);
                                                          },
                                                          &ctx));
    // A server that names no default has still answered, so the lookup is skipped and read stays
    // true.
    if (fresh.read && !fresh.name.empty()) {
        // Its index, which every connection shares.
        pa_operation* op = nullptr;
        if (scope == AudioScope::input) {
            op = pa_context_get_source_info_by_name(
                look, fresh.name.c_str(),
                [](pa_context*, const pa_source_info* i, int eol, void* ud) {
                    auto* c = static_cast<Ctx*>(ud);
                    // A monitor source, which records what a sink plays, gets no id: the name is
                    // filled in but the default does not count as an input device.
                    if (eol == 0 && i && i->monitor_of_sink == PA_INVALID_INDEX)
                        c->fresh->id = PulseAudioSystem::sourceBase | i->index;
                    if (eol != 0) pa_threaded_mainloop_signal(c->loop, 0);
                },
                &ctx);
        } else {
            op = pa_context_get_sink_info_by_name(
                look, fresh.name.c_str(),
                [](pa_context*, const pa_sink_info* i, int eol, void* ud) {
                    auto* c = static_cast<Ctx*>(ud);
                    // Sinks and sources are numbered separately by the server, so the base of the
                    // direction is added to the index.
                    if (eol == 0 && i) c->fresh->id = PulseAudioSystem::sinkBase | i->index;
                    if (eol != 0) pa_threaded_mainloop_signal(c->loop, 0);
                },
                &ctx);
        }
        // Both answers are needed: a name without a reply to its lookup counts as not read.
        fresh.read = waitOperationOnLocked(look, op);
    }
    disconnectNewLocked(look);
    return fresh;
}

// Replaces the context without giving the connection a new number: on success current stays as it
// was, unlike in connectLocked.
void PulseAudioSystem::Core::remakeLocked() {
    if (closed || connecting) return;
    // Keeps readyLocked and look from starting a try of their own while this one waits.
    connecting = true;
    dropContextLocked();
    const net::CloseOnExecSweep sweep;
    std::string why;
    const bool ok = makeContextLocked(kCallTimeout, &why, sweep);
    sweep.seal();
    connecting = false;
    ++events;
    cache.reset();
    // A remake that failed is the server gone: found again as ever.
    if (!ok) lostLocked();
    changed();
}

// Only sends the question, since it is also called on the loop's thread, where waiting would block
// the reply. The callback compares the names later.
void PulseAudioSystem::Core::serverChanged() {
    pa_operation* op = pa_context_get_server_info(
        context,
        [](pa_context*, const pa_server_info* i, void* ud) {
            auto* core = static_cast<Core*>(ud);
            if (!i) return;
            const std::string sink = defaultName(i->default_sink_name), source = defaultName(i->default_source_name);
            std::lock_guard lock(core->listenMutex);
            // The first answer is only remembered. After that, a sink going from "a" to "b" with
            // the same source queues output alone. The names outlive a lost connection, so a
            // default that changed meanwhile is reported after reconnecting.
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

void PulseAudioSystem::Core::changed() {
    std::lock_guard lock(listenMutex);
    // One waiting notice is enough: twenty events before the notifier wakes make one run of the
    // change listeners.
    if (std::find(pending.begin(), pending.end(), std::nullopt) != pending.end()) return;
    pending.push_back(std::nullopt);
    listenWake.notify_all();
}

void PulseAudioSystem::Core::runNotifier() {
    std::unique_lock lock(listenMutex);
    for (;;) {
        listenWake.wait(lock, [&] { return stopping || !pending.empty(); });
        // Notices still queued at this point are dropped.
        if (stopping) return;
        const std::optional<AudioScope> scope = pending.front();
        // Taken off before the listeners run, so a change during the run queues a new notice and
        // is not lost.
        pending.pop_front();
        std::vector<Listener> toCall;
        for (const auto& [token, entry] : listeners) {
            // An empty scope matches the change listeners and a direction matches its default
            // listeners, so each notice reaches one kind only.
            if (entry.first == scope) toCall.push_back(entry.second);
        }
        // The loop's thread takes listenMutex while holding the loop lock. A listener that takes
        // the loop lock with listenMutex held would lock in the opposite order and could deadlock.
        lock.unlock();
        for (const auto& l : toCall) l();
        lock.lock();
    }
}

}  // namespace mirola
