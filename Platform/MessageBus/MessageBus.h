#pragma once
// A private connection to a D-Bus message bus whose every wait has an end.
// libdbus's own way in (dbus_bus_get_private, dbus_bus_register) waits for
// ever on a bus that takes the connection and never answers, a hung
// dbus-daemon: its time-outs start only once the connection has
// authenticated. Here the authentication, the bus's Hello and each call are
// driven by hand against one deadline, so a caller waits that long at most
// and learns which step did not answer.
//
// Connecting to a local socket does not wait for the daemon (the kernel
// takes the connection into the socket's queue), so the deadline covers
// everything the daemon itself must do.
#include <chrono>
#include <memory>
#include <string>

struct DBusConnection;
struct DBusMessage;

namespace mirola {

class MessageBus {
public:
    using Clock = std::chrono::steady_clock;

    enum class Which { system, session };

    // Why a step gave nothing: `late` when the deadline passed first (the
    // bus or the service it carries did not answer), else refused, gone or
    // never there.
    struct Failure {
        std::string why;
        bool late = false;
    };

    // The system bus (DBUS_SYSTEM_BUS_ADDRESS when set, else the standard
    // socket) or the session bus (DBUS_SESSION_BUS_ADDRESS), or the bus at
    // `address` in its place; authenticated and registered by `deadline`.
    // None with `failure` set.
    static std::unique_ptr<MessageBus> connect(Which which, Clock::time_point deadline, Failure& failure,
                                               const std::string& address = {});
    // The same within `seconds` from now, which a late answer's reason
    // names as given: a reason logged once stays one reason however late
    // the caller came to ask.
    static std::unique_ptr<MessageBus> connect(Which which, double seconds, Failure& failure,
                                               const std::string& address = {});
    ~MessageBus();
    MessageBus(const MessageBus&) = delete;
    MessageBus& operator=(const MessageBus&) = delete;

    // The reply to `call` (which it takes), received by `deadline`; the
    // caller unrefs it. None with `failure` set: an error reply gives its
    // name and text.
    DBusMessage* ask(DBusMessage* call, Clock::time_point deadline, Failure& failure);

    DBusConnection* get() const { return bus_; }

    // Whether the bus answers its Hello within `seconds`; `failure` says
    // why not. For a library that connects on its own with no bound: asked
    // first, it learns whether connecting would wait.
    static bool answers(Which which, double seconds, Failure& failure);

    // "within 1 s", "within 250 ms": how long a wait of `seconds` was, for log lines.
    static std::string within(double seconds);

private:
    // `bound`: the wait a late answer's reason names.
    static std::unique_ptr<MessageBus> connect(Which which, Clock::time_point deadline, double bound,
                                               Failure& failure, const std::string& address);
    explicit MessageBus(DBusConnection* bus) : bus_(bus) {}
    DBusConnection* bus_;
};

}  // namespace mirola
