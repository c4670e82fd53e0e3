/*
 * Opens a private libdbus connection to the system or session bus and makes blocking calls on it,
 * each bounded by a deadline. The connect overloads and answers all end in one connect, which
 * picks the address, opens the connection and sends Hello through ask. The loop in ask does the
 * reading and writing, so authentication and Hello advance only while a caller waits inside it.
 * Failure is a null result, or false from answers, plus a Failure whose late flag is set only when
 * time ran out.
 */
#include "Platform/MessageBus/MessageBus.h"

#include <dbus/dbus.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>

namespace mirola {

namespace {

// libdbus's own default for the system bus on this system; it keeps it out
// of its public headers.
constexpr const char* standardAddress = "unix:path=/var/run/dbus/system_bus_socket";

std::string errorText(const DBusError& error) {
    if (!dbus_error_is_set(&error)) return "no reason given";
    std::string text = error.name ? error.name : "";
    if (error.message && *error.message) text += (text.empty() ? "" : ": ") + std::string(error.message);
    return text;
}

}  // namespace

// The unit is chosen after rounding to milliseconds: 0.25 gives "within 250 ms", 0.9996 rounds to
// 1000 and gives "within 1 s", 2.5 gives "within 2.5 s".
std::string MessageBus::within(double seconds) {
    const long ms = std::lround(seconds * 1000);
    if (ms < 1000) return "within " + std::to_string(ms) + " ms";
    const long tenths = std::lround(seconds * 10);
    return "within " + std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "") + " s";
}

std::unique_ptr<MessageBus> MessageBus::connect(Which which, Clock::time_point deadline, Failure& failure,
                                                const std::string& address) {
    return connect(which, deadline, std::chrono::duration<double>(deadline - Clock::now()).count(), failure, address);
}

std::unique_ptr<MessageBus> MessageBus::connect(Which which, double seconds, Failure& failure,
                                                const std::string& address) {
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    return connect(which, deadline, seconds, failure, address);
}

// The deadline alone limits the wait; bound only words the message about a late Hello.
std::unique_ptr<MessageBus> MessageBus::connect(Which which, Clock::time_point deadline, double bound,
                                                Failure& failure, const std::string& address) {
    static std::once_flag threads;
    std::call_once(threads, [] { dbus_threads_init_default(); });
    const std::string bus = which == Which::system ? "the system bus" : "the session bus";
    std::string where = address;
    if (where.empty()) {
        const char* given =
            std::getenv(which == Which::system ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS");
        where = given && *given ? given : which == Which::system ? standardAddress : "";
    }
    // Only the session bus can get here, as the system bus falls back to standardAddress.
    if (where.empty()) {
        // substr(4) drops the leading "the ", leaving "no session bus".
        failure = {"no " + bus.substr(4) + " (DBUS_SESSION_BUS_ADDRESS is not set)", false};
        return nullptr;
    }
    DBusError error;
    dbus_error_init(&error);
    // Only connects: the authentication runs as the connection is driven below.
    DBusConnection* connection = dbus_connection_open_private(where.c_str(), &error);
    if (!connection) {
        failure = {"no " + bus.substr(4) + " (" + errorText(error) + ")", false};
        dbus_error_free(&error);
        return nullptr;
    }
    // A lost bus has to come back as a failure from ask, not end the process.
    dbus_connection_set_exit_on_disconnect(connection, false);
    // Owned from here on, so the early return below also closes the connection.
    std::unique_ptr<MessageBus> made(new MessageBus(connection));

    // The bus serves nothing before its Hello.
    DBusMessage* hello = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello");
    DBusMessage* reply = made->ask(hello, deadline, failure);
    if (!reply) {
        if (failure.late) {
            failure.why = bus + " took the connection but did not answer " + within(bound);
        } else {
            failure.why = bus + " did not let us in (" + failure.why + ")";
        }
        return nullptr;
    }
    const char* name = nullptr;
    // The name points into the reply, which is therefore released only afterwards.
    if (dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID) && name)
        dbus_bus_set_unique_name(connection, name);
    dbus_message_unref(reply);
    return made;
}

bool MessageBus::answers(Which which, double seconds, Failure& failure) {
    return connect(which, seconds, failure) != nullptr;
}

MessageBus::~MessageBus() {
    dbus_connection_close(bus_);
    dbus_connection_unref(bus_);
}

// Takes over the caller's reference to call on every path; a returned reply is the caller's to
// unref. Calls must not overlap on one connection, since the loop discards replies with another
// serial.
DBusMessage* MessageBus::ask(DBusMessage* call, Clock::time_point deadline, Failure& failure) {
    if (!call) {
        failure = {"out of memory", false};
        return nullptr;
    }
    dbus_uint32_t serial = 0;
    // Sending queues the message with a reference of its own and fills in the serial that its
    // reply will carry.
    const bool sent = dbus_connection_send(bus_, call, &serial);
    dbus_message_unref(call);
    if (!sent) {
        failure = {"out of memory", false};
        return nullptr;
    }
    for (;;) {
        // Only our replies matter here; signals (NameAcquired) and anything
        // else that comes are dropped.
        while (DBusMessage* message = dbus_connection_pop_message(bus_)) {
            const int type = dbus_message_get_type(message);
            if ((type == DBUS_MESSAGE_TYPE_METHOD_RETURN || type == DBUS_MESSAGE_TYPE_ERROR) &&
                dbus_message_get_reply_serial(message) == serial) {
                if (type == DBUS_MESSAGE_TYPE_METHOD_RETURN) return message;
                DBusError error;
                dbus_error_init(&error);
                dbus_set_error_from_message(&error, message);
                failure = {errorText(error), false};
                dbus_error_free(&error);
                dbus_message_unref(message);
                return nullptr;
            }
            dbus_message_unref(message);
        }
        // Rounded up, so 0.4 ms left still waits 1 ms instead of counting as expired. Queued
        // messages were looked through first, so a reply already here wins over a passed deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            failure = {"no answer", true};
            return nullptr;
        }
        // One round of reading and writing, the authentication's included;
        // it returns once something moved or the time is up.
        if (!dbus_connection_read_write(bus_, int(std::min<long long>(left, 60000)))) {
            failure = {"the bus closed the connection", false};
            return nullptr;
        }
    }
}

}  // namespace mirola
