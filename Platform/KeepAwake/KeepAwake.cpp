/*
 * Gets a sleep inhibitor from logind and wraps its descriptor in a hold whose destructor gives it
 * back. One deadline is worked out first and shared by connecting and asking, so a slow connection
 * leaves less time for the answer. Failures go through one helper that logs the cause and returns
 * null.
 */
#include "Platform/KeepAwake/KeepAwake.h"

#include <dbus/dbus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "Platform/Log/Log.h"
#include "Platform/MessageBus/MessageBus.h"

namespace mirola {

KeepAwake::Hold::~Hold() {
    // Closing our descriptor is what releases the lock.
    if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<KeepAwake::Hold> KeepAwake::begin(const std::string& why, const std::string& busAddress,
                                                  double timeoutSeconds) {
    // The floor of 0.05 s keeps a zero or negative timeout from giving a deadline that has already
    // passed: 0 becomes 50 ms, 1.0 stays one second.
    const auto deadline = MessageBus::Clock::now() + std::chrono::duration_cast<MessageBus::Clock::duration>(
                                                        std::chrono::duration<double>(std::max(0.05, timeoutSeconds)));
    auto fail = [&](const std::string& what) -> std::unique_ptr<Hold> {
        log::info("Mirola take: the computer may sleep while recording (" + what + ")");
        return nullptr;
    };
    MessageBus::Failure failure;
    auto bus = MessageBus::connect(MessageBus::Which::system, deadline, failure, busAddress);
    if (!bus) return fail(failure.why);
    DBusMessage* call = dbus_message_new_method_call("org.freedesktop.login1", "/org/freedesktop/login1",
                                                     "org.freedesktop.login1.Manager", "Inhibit");
    const char* what = "sleep:idle";
    const char* who = "Mirola";
    const char* reason = why.c_str();
    const char* mode = "block";
    // libdbus wants the address of each string pointer, hence the named locals above. A message
    // that could not be filled is dropped whole.
    if (call && !dbus_message_append_args(call, DBUS_TYPE_STRING, &what, DBUS_TYPE_STRING, &who, DBUS_TYPE_STRING,
                                          &reason, DBUS_TYPE_STRING, &mode, DBUS_TYPE_INVALID)) {
        dbus_message_unref(call);
        call = nullptr;
    }
    DBusMessage* reply = bus->ask(call, deadline, failure);
    if (!reply) {
        return fail(failure.late ? "logind did not answer " + MessageBus::within(timeoutSeconds)
                                 : "logind did not answer: " + failure.why);
    }
    int fd = -1;
    // libdbus hands received descriptors over close-on-exec.
    const bool ok = dbus_message_get_args(reply, nullptr, DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID);
    // The descriptor taken out is our own duplicate, so it outlives the reply.
    dbus_message_unref(reply);
    if (!ok || fd < 0) return fail("logind gave no lock");
    log::info("Mirola take: the computer stays awake while recording");
    return std::make_unique<Hold>(fd);
}

}  // namespace mirola
