// Real-time priority on a desktop user's account: the kernel refuses it (no
// RLIMIT_RTPRIO), so a sound thread asks RealtimeKit on the system bus, as
// the sound servers do. The child raising its threads runs as "nobody" with
// RLIMIT_RTPRIO 0; its system bus is a dbus-daemon of the test's own, where
// a stand-in speaks RealtimeKit1's interface and does what rtkit-daemon does
// for a client it grants (rtkit-daemon itself asks polkit, which grants only
// a user at a logged-in seat; this machine has none).
#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "Platform/RealTime/RealTime.h"
#include "tests/Support/ChildProcess.h"
#include "tests/Support/HungBus.h"
#include "tests/Support/RealTime.h"

namespace mirola {
namespace {

namespace fs = std::filesystem;

constexpr const char* kitName = "org.freedesktop.RealtimeKit1";

// RealtimeKit1 on a bus: its properties, and MakeThreadRealtime checked as
// rtkit-daemon checks it (the thread is the caller's, the priority within
// its most, the caller's RLIMIT_RTTIME within its limit), then granted as it
// grants (SCHED_RR, not inherited by children).
class FakeRealtimeKit {
public:
    struct Rules {
        int32_t maxPriority = 20;
        int64_t rttimeMax = 200000;
        bool refuse = false;  // as polkit refusing the caller
    };

    FakeRealtimeKit(const std::string& address, Rules rules) : rules_(rules) {
        dbus_threads_init_default();
        DBusError error;
        dbus_error_init(&error);
        bus_ = dbus_connection_open_private(address.c_str(), &error);
        if (!bus_ || !dbus_bus_register(bus_, &error) ||
            dbus_bus_request_name(bus_, kitName, DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
                DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
            dbus_error_free(&error);
            return;
        }
        ready_ = true;
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeRealtimeKit() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (bus_) {
            dbus_connection_close(bus_);
            dbus_connection_unref(bus_);
        }
    }
    bool ready() const { return ready_; }
    int granted() const { return granted_; }

private:
    void serve() {
        while (!stop_) {
            dbus_connection_read_write(bus_, 20);
            while (DBusMessage* m = dbus_connection_pop_message(bus_)) {
                DBusMessage* reply = nullptr;
                if (dbus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "Get")) {
                    reply = property(m);
                } else if (dbus_message_is_method_call(m, kitName, "MakeThreadRealtime")) {
                    reply = makeRealtime(m);
                }
                if (reply) {
                    dbus_connection_send(bus_, reply, nullptr);
                    dbus_connection_flush(bus_);
                    dbus_message_unref(reply);
                }
                dbus_message_unref(m);
            }
        }
    }

    DBusMessage* property(DBusMessage* m) {
        const char *interface = "", *name = "";
        dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
        DBusMessage* reply = dbus_message_new_method_return(m);
        DBusMessageIter iter, variant;
        dbus_message_iter_init_append(reply, &iter);
        if (std::string(name) == "MaxRealtimePriority") {
            dbus_message_iter_open_container(&iter, DBUS_TYPE_VARIANT, "i", &variant);
            dbus_message_iter_append_basic(&variant, DBUS_TYPE_INT32, &rules_.maxPriority);
        } else if (std::string(name) == "RTTimeUSecMax") {
            dbus_message_iter_open_container(&iter, DBUS_TYPE_VARIANT, "x", &variant);
            dbus_message_iter_append_basic(&variant, DBUS_TYPE_INT64, &rules_.rttimeMax);
        } else {
            dbus_message_unref(reply);
            return dbus_message_new_error(m, DBUS_ERROR_UNKNOWN_PROPERTY, name);
        }
        dbus_message_iter_close_container(&iter, &variant);
        return reply;
    }

    DBusMessage* makeRealtime(DBusMessage* m) {
        dbus_uint64_t thread = 0;
        dbus_uint32_t priority = 0;
        if (!dbus_message_get_args(m, nullptr, DBUS_TYPE_UINT64, &thread, DBUS_TYPE_UINT32, &priority,
                                   DBUS_TYPE_INVALID))
            return dbus_message_new_error(m, DBUS_ERROR_INVALID_ARGS, "thread, priority");
        if (rules_.refuse) return dbus_message_new_error(m, DBUS_ERROR_ACCESS_DENIED, "not authorized");
        const auto pid = callerPid(m);
        if (!pid || !fs::exists("/proc/" + std::to_string(*pid) + "/task/" + std::to_string(thread)))
            return dbus_message_new_error(m, DBUS_ERROR_ACCESS_DENIED, "not the caller's thread");
        if (priority < 1 || int32_t(priority) > rules_.maxPriority)
            return dbus_message_new_error(m, DBUS_ERROR_ACCESS_DENIED, "priority out of range");
        const auto hardLimit = rttimeHardLimit(*pid);
        if (!hardLimit || *hardLimit > rules_.rttimeMax)
            return dbus_message_new_error(m, DBUS_ERROR_ACCESS_DENIED, "RLIMIT_RTTIME not set");
        sched_param param{};
        param.sched_priority = int(priority);
        if (::sched_setscheduler(pid_t(thread), SCHED_RR | SCHED_RESET_ON_FORK, &param) != 0)
            return dbus_message_new_error(m, DBUS_ERROR_FAILED, "sched_setscheduler");
        ++granted_;
        return dbus_message_new_method_return(m);
    }

    // The hard RLIMIT_RTTIME of a process (none: unlimited or unread), from
    // /proc, which anyone may read.
    static std::optional<int64_t> rttimeHardLimit(pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("Max realtime timeout", 0) != 0) continue;
            std::istringstream fields(line.substr(std::strlen("Max realtime timeout")));
            std::string soft, hard;
            fields >> soft >> hard;
            if (hard.empty() || hard == "unlimited") return std::nullopt;
            return std::stoll(hard);
        }
        return std::nullopt;
    }

    std::optional<pid_t> callerPid(DBusMessage* m) {
        DBusMessage* ask = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                        "org.freedesktop.DBus", "GetConnectionUnixProcessID");
        const char* sender = dbus_message_get_sender(m);
        dbus_message_append_args(ask, DBUS_TYPE_STRING, &sender, DBUS_TYPE_INVALID);
        DBusMessage* answer = dbus_connection_send_with_reply_and_block(bus_, ask, 2000, nullptr);
        dbus_message_unref(ask);
        if (!answer) return std::nullopt;
        dbus_uint32_t pid = 0;
        const bool read = dbus_message_get_args(answer, nullptr, DBUS_TYPE_UINT32, &pid, DBUS_TYPE_INVALID);
        dbus_message_unref(answer);
        if (!read) return std::nullopt;
        return pid_t(pid);
    }

    Rules rules_;
    DBusConnection* bus_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> granted_{0};
    bool ready_ = false;
};

// A message bus any user may join, standing in for the system bus.
class OpenBus {
public:
    OpenBus() {
        char tmpl[] = "/tmp/mirola-rtbus-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        std::ofstream(dir_ / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><listen>unix:path="
            << (dir_ / "bus").string()
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
               "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n";
        daemon_ = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(),
                                     "--nofork", "--print-address=1"},
            test::ChildProcess::Talk{});
        address_ = daemon_->readLine();
    }
    ~OpenBus() {
        daemon_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    const std::string& address() const { return address_; }

private:
    fs::path dir_;
    std::unique_ptr<test::ChildProcess> daemon_;
    std::string address_;
};

struct ChildRun {
    std::string line;      // how, policy, priority, soft and hard limit, lines said, late lines
    double firstMs = -1;   // the first raise took
    double secondMs = -1;  // the second
    std::string spun;      // "spun <drops> <soft> <hard> <policy>..." when asked to spin
};

struct ChildSetup {
    bool asDesktopUser = true;
    std::string rttime;  // a limit the child starts with, "soft:hard" in microseconds
    int spinMs = 0;
    int spinners = 1;       // threads that run spinMs
    bool together = false;  // all at once on one CPU, else one after another
};

ChildRun raiseInChild(const std::string& busAddress, const ChildSetup& setup) {
    std::vector<std::string> argv;
    if (setup.asDesktopUser)
        argv = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
    if (setup.asDesktopUser || !setup.rttime.empty()) {
        argv.push_back("/usr/bin/prlimit");
        if (setup.asDesktopUser) argv.push_back("--rtprio=0:0");
        if (!setup.rttime.empty()) argv.push_back("--rttime=" + setup.rttime);
    }
    argv.push_back(REALTIME_CHILD);
    if (setup.spinMs > 0) {
        argv.push_back("spin");
        argv.push_back(std::to_string(setup.spinMs));
        argv.push_back(std::to_string(setup.spinners));
        if (setup.together) argv.push_back("together");
    }
    test::ChildProcess child(argv, {"DBUS_SYSTEM_BUS_ADDRESS=" + busAddress}, test::ChildProcess::Talk{});
    ChildRun run;
    run.line = child.readLine();
    std::istringstream took(child.readLine());
    std::string word;
    took >> word >> run.firstMs >> run.secondMs;
    if (setup.spinMs > 0) run.spun = child.readLine();
    child.wait();
    return run;
}

TEST(RealTime, ADesktopUsersThreadsAreRaisedByRealtimeKitAndTheLogSaysOnceWhenNothingRaisesThem) {
    if (::geteuid() != 0) GTEST_SKIP() << "runs a child as another user, which needs root";
    OpenBus bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    const std::string rr = std::to_string(SCHED_RR), other = std::to_string(SCHED_OTHER);
    struct Case {
        const char* what;
        std::optional<FakeRealtimeKit::Rules> kit;
        std::string line;
    };
    // The soft limit is half the hard one RealtimeKit requires: the kernel
    // warns there, long before it kills.
    const Case cases[] = {
        {"RealtimeKit grants", FakeRealtimeKit::Rules{}, "realtimeKit " + rr + " 10 100000 200000 0 0"},
        {"RealtimeKit grants less than asked", FakeRealtimeKit::Rules{5, 50000, false},
         "realtimeKit " + rr + " 5 25000 50000 0 0"},
        {"RealtimeKit refuses", FakeRealtimeKit::Rules{20, 200000, true}, "refused " + other + " 0 100000 200000 1 0"},
        {"no RealtimeKit on the bus", std::nullopt, "refused " + other + " 0 -1 -1 1 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<FakeRealtimeKit> kit;
        if (c.kit) {
            kit.emplace(bus.address(), *c.kit);
            ASSERT_TRUE(kit->ready());
        }
        EXPECT_EQ(raiseInChild(bus.address(), {}).line, c.line);
        if (kit) {
            EXPECT_EQ(kit->granted(), c.kit->refuse ? 0 : 2) << "both threads asked it";
        }
    }
    // Where the kernel allows it, RealtimeKit is not asked.
    if (test::realTimeAllowed()) {
        FakeRealtimeKit kit(bus.address(), {});
        ASSERT_TRUE(kit.ready());
        EXPECT_EQ(raiseInChild(bus.address(), {false, "", 0}).line,
                  "kernel " + std::to_string(SCHED_FIFO) + " 10 -1 -1 0 0");
        EXPECT_EQ(kit.granted(), 0);
    }
}

// A system bus that takes the connection and never answers holds a raise
// for the bound and no longer, says so, and holds no thread that asks
// right after it.
TEST(RealTime, AHungSystemBusHoldsTheFirstRaiseForItsBoundAndTheNextNotAtAll) {
    if (::geteuid() != 0) GTEST_SKIP() << "runs a child as another user, which needs root";
    test::HungBus bus;
    ASSERT_FALSE(bus.address().empty());
    const ChildRun run = raiseInChild(bus.address(), {});
    EXPECT_EQ(run.line, "refused " + std::to_string(SCHED_OTHER) + " 0 -1 -1 1 1") << "one line, with its cause";
    const double bound = realtime::answerWithinSeconds * 1000;
    EXPECT_GE(run.firstMs, bound * 0.9);
    // Its own bound and what a loaded machine adds to ending the wait.
    EXPECT_LT(run.firstMs, bound + 4000);
    EXPECT_LT(run.secondMs, bound) << "the second asked while the bus was known to be silent";
}

// A real-time thread that runs without a pause reaches the soft limit, where
// it drops to normal priority, and the process lives on past the hard
// limit, where the kernel would have killed it. With each warning the kernel
// moves the soft limit a second on, past a hard limit of 200 ms: threads
// that overrun one after another each get their warning all the same, and
// so do threads that overrun together on one CPU, where the drop of one
// lets the next run at once. Whatever limit the process was started with
// (prlimit): soft equal to hard, soft already half the hard one, a soft one
// and no hard one (where the one warning is all, as nothing kills), and
// RealtimeKit's own.
TEST(RealTime, ThreadsThatRunOnPastTheWarningDropToNormalPriorityAndTheProcessLives) {
    if (::geteuid() != 0) GTEST_SKIP() << "runs a child as another user, which needs root";
    const std::string fifo = std::to_string(SCHED_FIFO), rr = std::to_string(SCHED_RR),
                      other = std::to_string(SCHED_OTHER);
    const std::string spunThree = "spun 3 100000 200000 " + other + " " + other + " " + other;
    struct Case {
        const char* startedWith;  // "" for none
        bool byRealtimeKit;
        int spinners;
        std::string line, spun;
    };
    const Case cases[] = {
        {"", true, 3, "realtimeKit " + rr + " 10 100000 200000 0 0", spunThree},
        {"100000:200000", true, 3, "realtimeKit " + rr + " 10 100000 200000 0 0", spunThree},
        {"200000:200000", false, 3, "kernel " + fifo + " 10 100000 200000 0 0", spunThree},
        {"100000:200000", false, 3, "kernel " + fifo + " 10 100000 200000 0 0", spunThree},
        {"100000:unlimited", false, 1, "kernel " + fifo + " 10 1100000 -1 0 0", "spun 1 1100000 -1 " + other},
    };
    for (const Case& c : cases) {
        if (!c.byRealtimeKit && !test::realTimeAllowed()) continue;
        for (const bool together : {false, true}) {
            if (together && c.spinners == 1) continue;
            SCOPED_TRACE(std::string(c.byRealtimeKit ? "granted by RealtimeKit" : "granted by the kernel") +
                         ", started with " + (*c.startedWith ? c.startedWith : "no limit") +
                         (together ? ", together on one CPU" : ", one after another"));
            std::optional<OpenBus> bus;
            std::optional<FakeRealtimeKit> kit;
            std::string address = "unix:path=/nonexistent";
            if (c.byRealtimeKit) {
                bus.emplace();
                ASSERT_FALSE(bus->address().empty()) << "dbus-daemon did not start";
                address = bus->address();
                kit.emplace(address, FakeRealtimeKit::Rules{20, 200000, false});
                ASSERT_TRUE(kit->ready());
            }
            const ChildRun run = raiseInChild(address, {c.byRealtimeKit, c.startedWith, 300, c.spinners, together});
            EXPECT_EQ(run.line, c.line);
            EXPECT_EQ(run.spun, c.spun) << "killed at the limit when empty";
        }
    }
}

// A thread the kernel raised keeps its priority to itself, as RealtimeKit's
// grants do: a program or thread started from a sound thread begins at
// normal priority, where the process's RLIMIT_RTTIME does not reach it and
// it needs no handler for the warning.
TEST(RealTime, WhatARaisedThreadStartsRunsAtNormalPriority) {
    if (!test::realTimeAllowed()) GTEST_SKIP() << "this process may not run threads at real-time priority";
    realtime::Granted granted = realtime::Granted::refused;
    int raised = -1, thread = -1;
    std::string program;
    std::thread sound([&] {
        granted = realtime::raiseThisThread(realtime::soundPriority);
        raised = test::policyHere();
        // Its policy, field 41 of its stat, as the kernel set it at the fork.
        test::ChildProcess child({"/usr/bin/cut", "-d", " ", "-f", "41", "/proc/self/stat"}, test::ChildProcess::Talk{});
        program = child.readLine();
        child.wait();
        std::thread([&] { thread = test::policyHere(); }).join();
    });
    sound.join();
    ASSERT_EQ(granted, realtime::Granted::kernel);
    EXPECT_EQ(raised, SCHED_FIFO);
    EXPECT_EQ(program, std::to_string(SCHED_OTHER));
    EXPECT_EQ(thread, SCHED_OTHER);
}

}  // namespace
}  // namespace mirola
