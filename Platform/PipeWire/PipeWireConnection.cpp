#include "Platform/PipeWire/PipeWireConnection.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Platform/Log/Log.h"
#include "Platform/MessageBus/MessageBus.h"
#include "Platform/RealTime/RealTime.h"

namespace mirola {

namespace {
constexpr double busAnswerSeconds = 1.0;
}  // namespace

std::unique_ptr<PipeWireConnection> PipeWireConnection::create(const Options& options, Node node, std::string* why) {
    std::string ignored;
    if (!why) why = &ignored;
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });

    std::unique_ptr<PipeWireConnection> c(new PipeWireConnection);
    c->options_ = options;
    c->node_ = std::move(node);
    c->loop_ = pw_thread_loop_new(options.threadName.c_str(), nullptr);
    if (!c->loop_) {
        *why = "no loop";
        return nullptr;
    }
    pw_properties* props =
        options.config.empty() ? nullptr : pw_properties_new(PW_KEY_CONFIG_NAME, options.config.c_str(), nullptr);
    // A client config's real-time module (client-rt.conf) asks for its grant
    // over the session bus (the desktop portal) and then the system bus
    // (RealtimeKit), with calls that wait for ever on a bus that takes the
    // connection and never answers. Where one does not answer in time, the
    // module is told there is no D-Bus: the node's thread runs at normal
    // priority instead of this one standing still.
    if (props) {
        MessageBus::Failure failure;
        const bool session = !std::getenv("DBUS_SESSION_BUS_ADDRESS") ||
                             MessageBus::answers(MessageBus::Which::session, busAnswerSeconds, failure);
        if (!session || !MessageBus::answers(MessageBus::Which::system, busAnswerSeconds, failure)) {
            log::info("PipeWire: " + options.name + " runs at normal priority: " + failure.why);
            pw_properties_set(props, "support.dbus", "false");
        }
    }
    c->context_ = pw_context_new(pw_thread_loop_get_loop(c->loop_), props, 0);
    // The module sets the soft real-time limit to the hard one for its grant:
    // the warning before the kernel's kill is put back.
    if (props) realtime::keepLimitMargin();
    if (!c->context_ || pw_thread_loop_start(c->loop_) < 0) {
        *why = "no context";
        return nullptr;
    }
    c->retry_ = pw_loop_add_timer(pw_thread_loop_get_loop(c->loop_), &PipeWireConnection::retryNow, c.get());
    if (!c->retry_) {
        *why = "no timer";
        return nullptr;
    }
    // Without a watch (no runtime folder to watch) the tries alone find the daemon.
    PipeWireConnection* raw = c.get();
    c->watchQueue_ = SerialQueue::create(options.watchName);
    auto watch = PipeWireSocketWatch::create(c->watchQueue_, [raw] {
        pw_thread_loop_lock(raw->loop_);
        raw->pause_ = 0;
        if (!raw->connected_) raw->retryIn(0);
        pw_thread_loop_unlock(raw->loop_);
    });
    // Under the lock: the watch may start a try already.
    pw_thread_loop_lock(c->loop_);
    c->watched_ = watch != nullptr;
    pw_thread_loop_unlock(c->loop_);
    c->watch_ = std::move(watch);
    return c;
}

PipeWireConnection::~PipeWireConnection() {
    // First, so no watch handler runs into a loop being taken down.
    if (watchQueue_) watchQueue_->sync([this] { watch_.reset(); });
    if (loop_) pw_thread_loop_lock(loop_);
    if (retry_) pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), retry_);
    retry_ = nullptr;
    drop();
    if (loop_) pw_thread_loop_unlock(loop_);
    if (loop_) pw_thread_loop_stop(loop_);
    if (context_) pw_context_destroy(context_);
    if (loop_) pw_thread_loop_destroy(loop_);
    if (watchQueue_) SerialQueue::settle(watchQueue_);
}

void PipeWireConnection::start() { tryConnect(); }

// Loop locked: the node and the connection go.
void PipeWireConnection::drop() {
    if (node_.detach) node_.detach();
    if (core_) {
        spa_hook_remove(&coreListener_);
        pw_core_disconnect(core_);
    }
    core_ = nullptr;
}

// Loop locked: one try; on failure the next one is a tick away.
void PipeWireConnection::tryConnect() {
    drop();
    std::string why;
    pw_properties* props =
        options_.remote.empty() ? nullptr : pw_properties_new(PW_KEY_REMOTE_NAME, options_.remote.c_str(), nullptr);
    core_ = pw_context_connect(context_, props, 0);
    if (core_) {
        coreEvents_ = {};
        coreEvents_.version = PW_VERSION_CORE_EVENTS;
        coreEvents_.error = &PipeWireConnection::coreError;
        pw_core_add_listener(core_, &coreListener_, &coreEvents_, this);
        if (node_.attach(core_, &why)) {
            connected_ = true;
            pause_ = 0;
            return;
        }
    } else {
        why = std::string("no PipeWire daemon: ") + std::strerror(errno);
    }
    drop();
    if (!saidWaiting_) {
        saidWaiting_ = true;
        log::info("PipeWire: " + options_.name + " waits for the daemon (" + why +
                  "); it is published once the daemon is there");
    }
    // A watched socket starts a try the moment it appears; the timed tries
    // are left for a daemon that made it before it listened, so they thin
    // out instead of waking every second for a daemon that may never come.
    const double pause = pause_ > 0 ? pause_ : options_.reconnectInterval;
    pause_ = watched_ ? std::min(pause * 2, std::max(maxWatchedPause, options_.reconnectInterval))
                    : options_.reconnectInterval;
    retryIn(pause);
}

void PipeWireConnection::retryIn(double seconds) {
    if (!retry_) return;
    seconds = std::max(seconds, 0.001);
    timespec value{};
    value.tv_sec = time_t(seconds);
    value.tv_nsec = long((seconds - std::floor(seconds)) * 1e9);
    pw_loop_update_timer(pw_thread_loop_get_loop(loop_), retry_, &value, nullptr, false);
}

void PipeWireConnection::published(uint32_t id) {
    if (!announce_ || id == SPA_ID_INVALID) return;
    announce_ = false;
    saidWaiting_ = false;
    if (publications_++ > 0) ++again_;
    log::info("PipeWire: " + options_.name + (again_ > 0 ? " published again" : " published") + " as node " +
              std::to_string(id));
}

void PipeWireConnection::dropped(const std::string& what) {
    if (!connected_) return;
    connected_ = false;
    saidWaiting_ = true;
    announce_ = true;
    if (node_.lost) node_.lost();
    log::info("PipeWire: " + options_.name + ": " + what + "; the node is published again once the daemon takes it");
    pause_ = 0;
    retryIn(0);
}

void PipeWireConnection::retryNow(void* data, uint64_t) {
    auto* self = static_cast<PipeWireConnection*>(data);
    if (!self->connected_) self->tryConnect();
}

void PipeWireConnection::coreError(void* data, uint32_t id, int, int res, const char*) {
    auto* self = static_cast<PipeWireConnection*>(data);
    if (id == PW_ID_CORE && res == -EPIPE) self->dropped("the daemon went away");
}

}  // namespace mirola
