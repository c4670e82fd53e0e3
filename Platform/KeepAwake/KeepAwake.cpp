#include "Platform/KeepAwake/KeepAwake.h"

#include <dbus/dbus.h>
#include <unistd.h>

#include <cmath>
#include <mutex>

#include "Platform/Log/Log.h"

namespace mirola {

KeepAwake::Hold::~Hold() {
    // Closing our descriptor is what releases the lock.
    if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<KeepAwake::Hold> KeepAwake::begin(const std::string& why, const std::string& busAddress,
                                                  double timeoutSeconds) {
    static std::once_flag threads;
    std::call_once(threads, [] { dbus_threads_init_default(); });
    DBusError error;
    dbus_error_init(&error);
    auto fail = [&](const std::string& what) -> std::unique_ptr<Hold> {
        log::info("Mirola take: the computer may sleep while recording (" + what +
                  (dbus_error_is_set(&error) ? std::string(": ") + error.message : std::string()) + ")");
        dbus_error_free(&error);
        return nullptr;
    };
    DBusConnection* bus = nullptr;
    if (busAddress.empty()) {
        bus = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
    } else {
        bus = dbus_connection_open_private(busAddress.c_str(), &error);
        if (bus && !dbus_bus_register(bus, &error)) {
            dbus_connection_close(bus);
            dbus_connection_unref(bus);
            bus = nullptr;
        }
    }
    if (!bus) return fail("no bus");
    dbus_connection_set_exit_on_disconnect(bus, false);
    auto closeBus = [bus] {
        dbus_connection_close(bus);
        dbus_connection_unref(bus);
    };
    DBusMessage* call = dbus_message_new_method_call("org.freedesktop.login1", "/org/freedesktop/login1",
                                                     "org.freedesktop.login1.Manager", "Inhibit");
    const char* what = "sleep:idle";
    const char* who = "Mirola";
    const char* reason = why.c_str();
    const char* mode = "block";
    if (!call || !dbus_message_append_args(call, DBUS_TYPE_STRING, &what, DBUS_TYPE_STRING, &who, DBUS_TYPE_STRING,
                                           &reason, DBUS_TYPE_STRING, &mode, DBUS_TYPE_INVALID)) {
        if (call) dbus_message_unref(call);
        closeBus();
        return fail("out of memory");
    }
    const int timeoutMs = int(std::lround(std::max(0.05, timeoutSeconds) * 1000));
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, call, timeoutMs, &error);
    dbus_message_unref(call);
    if (!reply) {
        closeBus();
        return fail("logind did not answer");
    }
    int fd = -1;
    // libdbus hands received descriptors over close-on-exec.
    const bool ok = dbus_message_get_args(reply, &error, DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID);
    dbus_message_unref(reply);
    closeBus();
    if (!ok || fd < 0) return fail("logind gave no lock");
    log::info("Mirola take: the computer stays awake while recording");
    return std::make_unique<Hold>(fd);
}

}  // namespace mirola
