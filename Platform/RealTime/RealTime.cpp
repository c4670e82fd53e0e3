#include "Platform/RealTime/RealTime.h"

#include <dbus/dbus.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Log/Log.h"
#include "Platform/MessageBus/MessageBus.h"

namespace mirola::realtime {

namespace {

using Clock = MessageBus::Clock;

constexpr const char* kitName = "org.freedesktop.RealtimeKit1";
constexpr const char* kitPath = "/org/freedesktop/RealtimeKit1";

std::atomic<uint64_t> drops{0};

// Steady-clock time before which RealtimeKit is not asked again, after it
// or the bus did not answer in time.
std::atomic<Clock::rep> quietUntil{0};

// Before it sends SIGXCPU the kernel moves the process's soft limit a
// second on, past a hard limit such as RealtimeKit's 200 ms: the next
// thread to overrun would meet the kill with no warning. Put back at half
// the hard limit, each time. Plain system calls only, for the handler.
void restoreMarginFromHandler() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_RTTIME, &limit) != 0 || limit.rlim_max == RLIM_INFINITY) return;
    const rlim_t half = limit.rlim_max / 2 > 0 ? limit.rlim_max / 2 : 1;
    if (limit.rlim_cur <= half) return;
    limit.rlim_cur = half;
    ::setrlimit(RLIMIT_RTTIME, &limit);
}

// SIGXCPU: a real-time thread of ours reached the soft RLIMIT_RTTIME
// without sleeping. The thread that ran over is the one running, so the
// kernel hands the signal to it: it drops to normal priority, where the
// limit no longer counts, before the hard limit's SIGKILL. Only
// async-signal-safe calls here.
//
// The margin goes back first: once this thread drops, another real-time
// thread of ours waiting for this CPU runs at once, and this one may not run
// again before that one meets the hard limit. The kernel counts each
// thread's own time, so the other starts from nothing. This thread's count
// is past the restored soft limit until it drops, so a tick in between warns
// it again and moves the limit on again; SIGXCPU is not held back while the
// handler runs (SA_NODEFER), so that warning runs the handler again at once,
// which puts the margin back again before the drop.
void onRealTimeLimit(int) {
    const int saved = errno;
    restoreMarginFromHandler();
    const int policy = ::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
    if (policy == SCHED_FIFO || policy == SCHED_RR) {
        sched_param normal{};
        // Keeping SCHED_RESET_ON_FORK: a thread may set it but not clear it,
        // and RealtimeKit's grants carry it.
        if (::sched_setscheduler(0, SCHED_OTHER | SCHED_RESET_ON_FORK, &normal) == 0) {
            drops.fetch_add(1, std::memory_order_relaxed);
            // Which thread, so the one that ran on can be found.
            char name[17] = {};
            if (::prctl(PR_GET_NAME, name) != 0) name[0] = 0;
            static constexpr char head[] = "Mirola: a sound thread (";
            static constexpr char tail[] =
                ") ran at real-time priority without a pause until the kernel's warning; "
                "it runs on at normal priority\n";
            char line[sizeof head + sizeof name + sizeof tail] = {};
            size_t n = 0;
            for (const char* part : {head, static_cast<const char*>(name), tail})
                for (const char* c = part; *c && n + 1 < sizeof line; ++c) line[n++] = *c;
            [[maybe_unused]] const ssize_t wrote = ::write(STDERR_FILENO, line, n);
        }
    }
    errno = saved;
}

// The handler above for SIGXCPU, whose default action ends the process:
// in place before a thread is raised, whatever the limits are then, since
// the soft limit warns wherever it is finite, and a library (PipeWire's
// real-time module) may set the limits later.
void handleTheWarning() {
    static std::once_flag handler;
    std::call_once(handler, [] {
        struct sigaction action {};
        action.sa_handler = onRealTimeLimit;
        action.sa_flags = SA_RESTART | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGXCPU, &action, nullptr);
    });
}

// Keeps the soft RLIMIT_RTTIME at most half the hard one (lowered first to
// `hardAtMost` when given); a lower soft limit the process was started with
// stays. With no hard limit nothing kills, and the soft one stays too.
bool keepMarginBelowKill(std::optional<rlim_t> hardAtMost, std::string& why) {
    handleTheWarning();
    static std::mutex limits;
    std::lock_guard guard(limits);
    rlimit limit{};
    if (::getrlimit(RLIMIT_RTTIME, &limit) != 0) {
        why = std::string("RLIMIT_RTTIME: ") + std::strerror(errno);
        return false;
    }
    rlimit wanted = limit;
    if (hardAtMost && (wanted.rlim_max == RLIM_INFINITY || wanted.rlim_max > *hardAtMost))
        wanted.rlim_max = *hardAtMost;
    if (wanted.rlim_max != RLIM_INFINITY)
        wanted.rlim_cur = std::min(wanted.rlim_cur, std::max<rlim_t>(wanted.rlim_max / 2, 1));
    if (wanted.rlim_cur == limit.rlim_cur && wanted.rlim_max == limit.rlim_max) return true;
    if (::setrlimit(RLIMIT_RTTIME, &wanted) != 0) {
        why = std::string("RLIMIT_RTTIME not lowered: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// One of RealtimeKit's whole-number properties (RealtimeKit 0.13 gives
// MaxRealtimePriority as int32, RTTimeUSecMax as int64).
std::optional<int64_t> kitProperty(MessageBus& bus, const char* name, Clock::time_point deadline,
                                   MessageBus::Failure& failure) {
    DBusMessage* call = dbus_message_new_method_call(kitName, kitPath, "org.freedesktop.DBus.Properties", "Get");
    const char* interface = kitName;
    if (call && !dbus_message_append_args(call, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name,
                                          DBUS_TYPE_INVALID)) {
        dbus_message_unref(call);
        call = nullptr;
    }
    DBusMessage* reply = bus.ask(call, deadline, failure);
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
    if (!value) failure = {std::string("no ") + name, false};
    return value;
}

enum class Outcome { granted, refused, late, quiet };

// RealtimeKit's way, for this thread. Anything but granted with `why`.
Outcome askRealtimeKit(int priority, std::string& why) {
    const auto started = Clock::now();
    if (started.time_since_epoch().count() < quietUntil.load(std::memory_order_relaxed)) {
        why = "the system bus or RealtimeKit did not answer a moment ago";
        return Outcome::quiet;
    }
    const auto deadline =
        started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(answerWithinSeconds));
    MessageBus::Failure failure;
    auto fail = [&](const std::string& what) {
        why = what;
        if (!failure.late) return Outcome::refused;
        const auto quiet =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(quietAfterLateSeconds));
        quietUntil.store((Clock::now() + quiet).time_since_epoch().count(), std::memory_order_relaxed);
        return Outcome::late;
    };
    auto kitSilent = [&] {
        return failure.late ? "RealtimeKit did not answer " + MessageBus::within(answerWithinSeconds)
                            : "no answer from RealtimeKit (" + failure.why + ")";
    };
    auto bus = MessageBus::connect(MessageBus::Which::system, deadline, failure);
    if (!bus) return fail(failure.why);
    const auto most = kitProperty(*bus, "MaxRealtimePriority", deadline, failure);
    if (!most) return fail(kitSilent());
    const auto rttime = kitProperty(*bus, "RTTimeUSecMax", deadline, failure);
    if (!rttime) return fail(kitSilent());
    if (*rttime <= 0) return fail("RealtimeKit gives no real-time time");
    if (*most < 1) return fail("RealtimeKit grants no real-time priority");
    const auto asked = static_cast<uint32_t>(std::min<int64_t>(priority, *most));

    // RealtimeKit serves only a process whose real-time threads cannot run
    // away with a core: its hard limit must be within RealtimeKit's.
    std::string limitWhy;
    if (!keepMarginBelowKill(static_cast<rlim_t>(*rttime), limitWhy)) return fail(limitWhy);

    DBusMessage* call = dbus_message_new_method_call(kitName, kitPath, kitName, "MakeThreadRealtime");
    const dbus_uint64_t thread = static_cast<dbus_uint64_t>(::gettid());
    const dbus_uint32_t level = asked;
    if (call &&
        !dbus_message_append_args(call, DBUS_TYPE_UINT64, &thread, DBUS_TYPE_UINT32, &level, DBUS_TYPE_INVALID)) {
        dbus_message_unref(call);
        call = nullptr;
    }
    DBusMessage* reply = bus->ask(call, deadline, failure);
    if (!reply) return fail(failure.late ? kitSilent() : "RealtimeKit refused (" + failure.why + ")");
    dbus_message_unref(reply);
    return Outcome::granted;
}

}  // namespace

Granted raiseThisThread(int priority) {
    if (priority < 1 || priority > 99) return Granted::refused;
    handleTheWarning();
    sched_param param{};
    param.sched_priority = priority;
    // Nothing this thread starts inherits the priority, as with RealtimeKit's
    // grants: a program or thread begun from a sound thread would run at
    // real-time priority unasked, under the process's RLIMIT_RTTIME and
    // with no handler for the warning.
    const int direct = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO | SCHED_RESET_ON_FORK, &param);
    if (direct == 0) {
        // A limit set for the process by its starter counts for these threads too.
        keepLimitMargin();
        return Granted::kernel;
    }
    std::string why;
    switch (askRealtimeKit(priority, why)) {
        case Outcome::granted: return Granted::realtimeKit;
        case Outcome::quiet: return Granted::refused;
        case Outcome::late: {
            log::info("Mirola: sound threads run at normal priority for now, so a busy computer may make the sound "
                      "skip: " + why + "; RealtimeKit is asked again in " +
                      std::to_string(int(quietAfterLateSeconds)) + " s");
            return Granted::refused;
        }
        case Outcome::refused: break;
    }
    static std::once_flag said;
    std::call_once(said, [&] {
        log::info(std::string("Mirola: sound threads run at normal priority, so a busy computer may make the sound "
                              "skip: this account may not raise them (") +
                  std::strerror(direct) + ") and RealtimeKit did not: " + why);
    });
    return Granted::refused;
}

void keepLimitMargin() {
    std::string why;
    if (!keepMarginBelowKill(std::nullopt, why)) log::error("Mirola: " + why);
}

uint64_t dropsAtLimit() { return drops.load(std::memory_order_relaxed); }

}  // namespace mirola::realtime
