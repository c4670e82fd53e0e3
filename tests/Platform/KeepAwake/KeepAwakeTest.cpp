// The inhibitor against a fake logind on a private bus of a real
// dbus-daemon: the lock is the descriptor logind hands out, released when
// the hold goes; with nobody answering, no hold and a log line.
#include "Platform/KeepAwake/KeepAwake.h"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "Platform/Log/Log.h"
#include "tests/Support/ChildProcess.h"
#include "tests/Support/HungBus.h"
#include "tests/Support/WaitFor.h"

namespace mirola {
namespace {

// Owns org.freedesktop.login1 on the bus and answers Inhibit with the write
// end of a pipe, keeping the read end to see when the lock is let go.
class FakeLogind {
public:
    explicit FakeLogind(const std::string& address) {
        // The connection is opened on the test's thread and then served on another, so libdbus
        // gets its locking before first use.
        dbus_threads_init_default();
        DBusError error;
        dbus_error_init(&error);
        // Private, because the destructor closes it; libdbus forbids closing a shared connection.
        bus_ = dbus_connection_open_private(address.c_str(), &error);
        if (!bus_ || !dbus_bus_register(bus_, &error) ||
            dbus_bus_request_name(bus_, "org.freedesktop.login1", DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
                DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
            dbus_error_free(&error);
            return;
        }
        ready_ = true;
        thread_ = std::thread([this] { serve(); });
    }
    // The thread is joined before the connection is closed, since serve() uses it until its loop
    // sees stop_. After a failed constructor there is no thread to join, but a connection may
    // still need closing.
    ~FakeLogind() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (bus_) {
            dbus_connection_close(bus_);
            dbus_connection_unref(bus_);
        }
        if (lockRead_ >= 0) ::close(lockRead_);
    }
    bool ready() const { return ready_; }
    int lockRead() const { return lockRead_; }
    std::string what() const { return what_; }

private:
    void serve() {
        while (!stop_) {
            // Waits at most 20 ms for traffic, so a set stop_ is noticed soon even on a silent
            // bus.
            dbus_connection_read_write(bus_, 20);
            while (DBusMessage* m = dbus_connection_pop_message(bus_)) {
                if (dbus_message_is_method_call(m, "org.freedesktop.login1.Manager", "Inhibit")) {
                    // libdbus points these into the message, so they are copied into what_ before
                    // the message is released.
                    const char *what = "", *who = "", *why = "", *mode = "";
                    dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &what, DBUS_TYPE_STRING, &who,
                                          DBUS_TYPE_STRING, &why, DBUS_TYPE_STRING, &mode, DBUS_TYPE_INVALID);
                    int fds[2];
                    if (::pipe2(fds, O_CLOEXEC) == 0) {
                        DBusMessage* reply = dbus_message_new_method_return(m);
                        // Appending duplicates the descriptor. The fake then closes its own write
                        // end, leaving the receiver's as the last one; otherwise the read end
                        // would never reach end of file.
                        dbus_message_append_args(reply, DBUS_TYPE_UNIX_FD, &fds[1], DBUS_TYPE_INVALID);
                        dbus_connection_send(bus_, reply, nullptr);
                        dbus_connection_flush(bus_);
                        dbus_message_unref(reply);
                        ::close(fds[1]);
                        what_ = std::string(what) + "|" + who + "|" + why + "|" + mode;
                        // Stored last: a test that sees lockRead() turn non-negative may then read
                        // what_, a plain string, without a lock.
                        lockRead_ = fds[0];
                    }
                }
                dbus_message_unref(m);
            }
        }
    }

    DBusConnection* bus_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    bool ready_ = false;
    std::atomic<int> lockRead_{-1};
    std::string what_;
};

// Each test gets its own daemon. The session configuration lets an ordinary user own logind's
// name, and --nofork keeps the daemon the very process that was started.
class KeepAwakeTest : public testing::Test {
protected:
    void SetUp() override {
        daemon_ = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"},
            test::ChildProcess::Talk{});
        address_ = daemon_->readLine();
        ASSERT_FALSE(address_.empty()) << "dbus-daemon did not start";
    }
    std::unique_ptr<test::ChildProcess> daemon_;
    std::string address_;
};

TEST_F(KeepAwakeTest, holdsLogindsLockUntilItGoes) {
    FakeLogind logind(address_);
    ASSERT_TRUE(logind.ready());
    auto hold = KeepAwake::begin("Recording a Vantry take", address_, 5.0);
    ASSERT_TRUE(hold);
    // begin() can return before the fake has stored the read end, because the reply is sent first.
    ASSERT_TRUE(test::waitFor([&] { return logind.lockRead() >= 0; }));
    EXPECT_EQ(logind.what(), "sleep:idle|Mirola|Recording a Vantry take|block");
    pollfd p{logind.lockRead(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);  // still held: no end of file
    // Dropping the hold must close the last write end: poll then reports the hang-up, and read
    // returns 0, meaning end of file and not data.
    hold.reset();
    p.revents = 0;
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    char byte;
    EXPECT_EQ(::read(logind.lockRead(), &byte, 1), 0);
}

// Three ways to get no hold: a bus where nobody owns logind's name, an address with no socket
// behind it, and a bus that stays silent.
TEST_F(KeepAwakeTest, noLogindMeansNoHoldAndALogLine) {
    log::CaptureLines lines;
    EXPECT_FALSE(KeepAwake::begin("Recording a Vantry take", address_, 2.0));
    EXPECT_TRUE(lines.contains("Mirola take: the computer may sleep while recording ("));
    EXPECT_FALSE(KeepAwake::begin("x", "unix:path=/nonexistent/bus", 0.5));
    // A bus that takes the connection and never answers holds the take's
    // start no longer than its wait.
    test::HungBus hung;
    ASSERT_FALSE(hung.address().empty());
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(KeepAwake::begin("x", hung.address(), 0.5));
    // The wait asked for is 0.5 s, logged as 500 ms. The limit of 5 s leaves room for a slow
    // machine, yet still catches a wait that ignores the argument.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
    EXPECT_TRUE(lines.contains("(the system bus took the connection but did not answer within 500 ms)"));
}

}  // namespace
}  // namespace mirola
