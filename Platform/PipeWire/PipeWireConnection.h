#pragma once
// A node's connection to the user's PipeWire daemon, kept whenever the daemon
// is there: its own loop thread and context; while the daemon is away a try
// at once when its socket appears, else every `reconnectInterval` (where the
// socket is watched, twice as long after each failed try, up to
// `maxWatchedPause`); a daemon that goes away or drops the node gets it
// again once it is back.
// The owner makes its node on each new core and lets it go before the core.
#include <pipewire/pipewire.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Platform/Dispatch/SerialQueue.h"
#include "Platform/PipeWire/PipeWireSocketWatch.h"

namespace mirola {

class PipeWireConnection {
public:
    struct Options {
        std::string name;        // the node's name, for the log
        std::string threadName;  // the loop thread's
        std::string watchName;   // the socket watch queue's
        // The daemon's socket (an absolute path); empty: libpipewire's own
        // choice ($PIPEWIRE_REMOTE, $PIPEWIRE_RUNTIME_DIR, $XDG_RUNTIME_DIR).
        std::string remote;
        std::string config;  // a client config file (e.g. "client-rt.conf"); empty: the default
        double reconnectInterval = 1.0;
    };
    static constexpr double maxWatchedPause = 32.0;
    // Each runs on the loop thread or with the loop locked.
    struct Node {
        // Makes the node on a new core; false, with the reason, when it cannot.
        std::function<bool(pw_core* core, std::string* why)> attach;
        // Lets the node go, before its core; also after a failed attach.
        std::function<void()> detach;
        // The connection was lost (before the next try); may be empty.
        std::function<void()> lost;
    };

    // None, with the reason in *why, when libpipewire cannot run. Nothing
    // is tried before start().
    static std::unique_ptr<PipeWireConnection> create(const Options& options, Node node, std::string* why);
    ~PipeWireConnection();
    PipeWireConnection(const PipeWireConnection&) = delete;
    PipeWireConnection& operator=(const PipeWireConnection&) = delete;

    pw_thread_loop* loop() const { return loop_; }

    // Loop locked: the first try.
    void start();
    // Loop locked: a core whose node the daemon has not dropped.
    bool connected() const { return connected_; }
    // Loop thread: the daemon took the node as `id`; logged once per connection.
    void published(uint32_t id);
    // Loop thread: the daemon dropped the node; a new connection is tried.
    void dropped(const std::string& what);
    // How often the node was published again after the daemon went away.
    uint64_t republished() const { return again_; }

private:
    PipeWireConnection() = default;
    void drop();
    void tryConnect();
    void retryIn(double seconds);
    static void retryNow(void* data, uint64_t);
    static void coreError(void* data, uint32_t id, int, int res, const char*);

    Options options_;
    Node node_;
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    spa_source* retry_ = nullptr;
    // Loop thread (or under the loop lock) only, from here to `publications_`.
    pw_core* core_ = nullptr;
    spa_hook coreListener_{};
    pw_core_events coreEvents_{};
    bool connected_ = false;
    bool announce_ = true;      // log the node id once it is published
    bool saidWaiting_ = false;  // the wait for the daemon is logged once per absence
    double pause_ = 0;          // before the next timed try; 0: reconnectInterval
    uint64_t publications_ = 0;
    std::atomic<uint64_t> again_{0};

    std::shared_ptr<SerialQueue> watchQueue_;
    std::unique_ptr<PipeWireSocketWatch> watch_;
    bool watched_ = false;  // set before the first try
};

}  // namespace mirola
