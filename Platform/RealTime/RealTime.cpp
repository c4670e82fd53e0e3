#include "Platform/RealTime/RealTime.h"

#include <dbus/dbus.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Log/Log.h"

namespace mirola::realtime {

namespace {

constexpr const char* kitName = "org.freedesktop.RealtimeKit1";
constexpr const char* kitPath = "/org/freedesktop/RealtimeKit1";
constexpr int answerWithinMs = 1000;

// A private connection to the system bus, closed when it goes.
class SystemBus {
public:
    explicit SystemBus(DBusError& error) {
        static std::once_flag threads;
        std::call_once(threads, [] { dbus_threads_init_default(); });
        bus_ = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
        if (bus_) dbus_connection_set_exit_on_disconnect(bus_, false);
    }
    ~SystemBus() {
        if (!bus_) return;
        dbus_connection_close(bus_);
        dbus_connection_unref(bus_);
    }
    SystemBus(const SystemBus&) = delete;
    SystemBus& operator=(const SystemBus&) = delete;

    DBusConnection* get() const { return bus_; }

    // The reply to `call` (which it takes), or none with `error` set.
    DBusMessage* ask(DBusMessage* call, DBusError& error) const {
        if (!call) return nullptr;
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus_, call, answerWithinMs, &error);
        dbus_message_unref(call);
        return reply;
    }

private:
    DBusConnection* bus_ = nullptr;
};

// One of RealtimeKit's whole-number properties (RealtimeKit 0.13 gives
// MaxRealtimePriority as int32, RTTimeUSecMax as int64).
std::optional<int64_t> kitProperty(const SystemBus& bus, const char* name, DBusError& error) {
    DBusMessage* call = dbus_message_new_method_call(kitName, kitPath, "org.freedesktop.DBus.Properties", "Get");
    const char* interface = kitName;
    if (call && !dbus_message_append_args(call, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name,
                                          DBUS_TYPE_INVALID)) {
        dbus_message_unref(call);
        call = nullptr;
    }
    DBusMessage* reply = bus.ask(call, error);
    if (!reply) return std::nullopt;
    std::optional<int64_t> value;
    DBusMessageIter iter, variant;
    if (dbus_message_iter_init(reply, &iter) && dbus_message_iter_get_arg_type(&iter) == DBUS_TYPE_VARIANT) {
        dbus_message_iter_recurse(&iter, &variant);
        const int type = dbus_message_iter_get_arg_type(&variant);
        if (type == DBUS_TYPE_INT32) {
            dbus_int32_t v = 0;
            dbus_message_iter_get_basic(&variant, &v);
            value = v;
        } else if (type == DBUS_TYPE_INT64) {
            dbus_int64_t v = 0;
            dbus_message_iter_get_basic(&variant, &v);
            value = v;
        }
    }
    dbus_message_unref(reply);
    return value;
}

std::string errorText(const DBusError& error, const std::string& otherwise) {
    return dbus_error_is_set(&error) ? std::string(error.message ? error.message : error.name) : otherwise;
}

// RealtimeKit's way, for this thread. False with `why` when it did not work.
bool askRealtimeKit(int priority, std::string& why) {
    DBusError error;
    dbus_error_init(&error);
    auto fail = [&](const std::string& what) {
        why = what;
        dbus_error_free(&error);
        return false;
    };
    SystemBus bus(error);
    if (!bus.get()) return fail("no system bus (" + errorText(error, "no address") + ")");
    const auto most = kitProperty(bus, "MaxRealtimePriority", error);
    if (!most) return fail("no answer from RealtimeKit (" + errorText(error, "no MaxRealtimePriority") + ")");
    const auto rttime = kitProperty(bus, "RTTimeUSecMax", error);
    if (!rttime || *rttime <= 0) return fail("no answer from RealtimeKit (" + errorText(error, "no RTTimeUSecMax") + ")");
    if (*most < 1) return fail("RealtimeKit grants no real-time priority");
    const auto asked = static_cast<uint32_t>(std::min<int64_t>(priority, *most));

    // RealtimeKit serves only a process whose real-time threads cannot run
    // away with a core: its time limit must be within RealtimeKit's.
    rlimit limit{};
    if (::getrlimit(RLIMIT_RTTIME, &limit) != 0) return fail(std::string("RLIMIT_RTTIME: ") + std::strerror(errno));
    const auto mostMicros = static_cast<rlim_t>(*rttime);
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > mostMicros) {
        limit.rlim_cur = limit.rlim_max = mostMicros;
        if (::setrlimit(RLIMIT_RTTIME, &limit) != 0)
            return fail(std::string("RLIMIT_RTTIME not lowered: ") + std::strerror(errno));
    }

    DBusMessage* call = dbus_message_new_method_call(kitName, kitPath, kitName, "MakeThreadRealtime");
    const dbus_uint64_t thread = static_cast<dbus_uint64_t>(::gettid());
    const dbus_uint32_t level = asked;
    if (call &&
        !dbus_message_append_args(call, DBUS_TYPE_UINT64, &thread, DBUS_TYPE_UINT32, &level, DBUS_TYPE_INVALID)) {
        dbus_message_unref(call);
        call = nullptr;
    }
    DBusMessage* reply = bus.ask(call, error);
    if (!reply) return fail("RealtimeKit refused (" + errorText(error, "out of memory") + ")");
    dbus_message_unref(reply);
    dbus_error_free(&error);
    return true;
}

}  // namespace

Granted raiseThisThread(int priority) {
    if (priority < 1 || priority > 99) return Granted::refused;
    sched_param param{};
    param.sched_priority = priority;
    const int direct = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param);
    if (direct == 0) return Granted::kernel;
    std::string why;
    if (askRealtimeKit(priority, why)) return Granted::realtimeKit;
    static std::once_flag said;
    std::call_once(said, [&] {
        log::info(std::string("Mirola: sound threads run at normal priority, so a busy computer may make the sound "
                              "skip: this account may not raise them (") +
                  std::strerror(direct) + ") and RealtimeKit did not: " + why);
    });
    return Granted::refused;
}

}  // namespace mirola::realtime
