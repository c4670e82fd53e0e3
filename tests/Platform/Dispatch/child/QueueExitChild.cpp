// A process that ends while its queues still have work, for QueueExitTest.
// Each scenario prints what ran, one line each, and exits through main's
// return (so through every exit handler) unless something ran too late.
//
//   last-reference-during-exit  A queue's last reference drops on its own
//       thread while the process exits, with handlers still queued behind
//       it (a connection forgetting itself in a server dropped meanwhile).
//       The window is held open until exit has destroyed every static
//       object, or for a while.
//   late-sync   Work queued before exit runs; a static object's destructor
//       syncs on the queue after that.
//   stuck       A queue's task never returns; exit still ends, and a late
//       sync on that queue returns without running.
//   dropped-during-exit  While exit ends the queues, one queue's handler
//       drops the owner of another whose thread still runs work handed to
//       it before: that work uses its owner through a raw pointer (as a
//       watch handler does) and must finish before the owner is freed.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Platform/Dispatch/SerialQueue.h"
#include "tests/Support/WaitFor.h"

using namespace mirola;
using mirola::test::waitFor;

namespace {

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

std::atomic<bool> staticsGone{false};
std::atomic<bool> probePosted{false};
std::atomic<bool> probeRan{false};
std::atomic<bool> probeLate{false};

// Runs at the very end of exit, once every static object is destroyed
// (Asio's error categories among them).
[[gnu::destructor]] void afterStatics() {
    staticsGone = true;
    if (probePosted) waitFor([] { return probeRan.load(); }, 10);
    if (probeLate) {
        say("a queue handler ran after exit destroyed statics");
        std::_Exit(3);
    }
}

struct Server {
    std::shared_ptr<SerialQueue> queue = SerialQueue::create("exit.server");
};

int lastReferenceDuringExit() {
    auto server = std::make_shared<Server>();
    // An armed wake, as a connection's idle timer gives its queue.
    auto idle = server->queue->makeTimer([] {});
    idle->schedule(3600);
    std::atomic<bool> locked{false};
    server->queue->async([weak = std::weak_ptr<Server>(server), idle, &locked]() mutable {
        // Its cancel queues the aborted wake, whose handler compares with
        // Asio's error category.
        idle->cancel();
        idle.reset();
        auto self = weak.lock();
        self->queue->async([] {
            probeLate = staticsGone.load();
            probeRan = true;
        });
        probePosted = true;
        locked = true;
        waitFor([] { return staticsGone.load(); }, SerialQueue::exitWait / 5);
        // `self` goes here: the server's last reference, and its queue's.
    });
    waitFor([&] { return locked.load(); }, 30);
    server.reset();
    return 0;
}

// Syncs on its queue from the static destructors, after exit ended the queue.
struct LateUser {
    ~LateUser() {
        if (!queue) return;
        bool ran = false;
        queue->sync([&] { ran = queue->isCurrent(); });
        say(ran ? "late sync ran on the queue" : "late sync returned without running");
    }
    std::shared_ptr<SerialQueue> queue;
};
LateUser lateUser;

std::atomic<bool> exitBegan{false};

int lateSync() {
    lateUser.queue = SerialQueue::create("exit.late");
    // Registered after the queue: runs before the queues are ended.
    std::atexit([] { exitBegan = true; });
    lateUser.queue->async([] { waitFor([] { return exitBegan.load(); }, 30); });
    lateUser.queue->async([] { say("queued work ran"); });
    return 0;
}

int stuck() {
    lateUser.queue = SerialQueue::create("exit.stuck");
    // Never destroyed: the task still waits on them while the process ends.
    auto* mutex = new std::mutex;
    auto* never = new std::condition_variable;
    lateUser.queue->async([mutex, never] {
        std::unique_lock lock(*mutex);
        never->wait(lock, [] { return false; });
    });
    return 0;
}

// The owner of a queue whose work uses the owner's state directly. The
// queue is its last member, so it goes first: the state outlives the work.
std::atomic<bool> watcherStateGone{false};
std::atomic<bool> watchRunning{false};
std::atomic<bool> watchSawStateGone{false};
std::atomic<bool> watcherDropping{false};
struct WatcherState {
    ~WatcherState() { watcherStateGone = true; }
};
struct Watcher {
    WatcherState state;
    std::shared_ptr<SerialQueue> queue = SerialQueue::create("exit.watch");
};

// True once exit has ended `probe`: a sync on it then runs on the caller.
bool exitEnded(const std::shared_ptr<SerialQueue>& probe) {
    bool inline_ = false;
    const auto caller = std::this_thread::get_id();
    probe->sync([&] { inline_ = std::this_thread::get_id() == caller; });
    return inline_;
}

// Made empty ahead of the first queue: they go after exit ended the queues.
std::shared_ptr<SerialQueue> dropper, probe;

int droppedDuringExit() {
    auto owner = std::make_shared<Watcher>();
    dropper = SerialQueue::create("exit.dropper");
    probe = SerialQueue::create("exit.probe");
    // Registered after the queues: runs before exit ends them.
    std::atexit([] { exitBegan = true; });
    owner->queue->async([] {
        watchRunning = true;
        // Runs on until its owner is being dropped, and a while after: the
        // owner must not be freed meanwhile.
        waitFor([] { return watcherDropping.load(); }, 30);
        waitFor([] { return watcherStateGone.load(); }, 1.0);
        watchSawStateGone = watcherStateGone.load();
        watchRunning = false;
    });
    dropper->async([owner = std::move(owner)]() mutable {
        waitFor([] { return exitBegan.load(); }, 30);
        waitFor([] { return exitEnded(probe); }, 30);
        watcherDropping = true;
        owner.reset();
        if (watchSawStateGone || watchRunning) say("a handler ran on after its owner was freed");
    });
    waitFor([] { return watchRunning.load(); }, 30);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string scenario = argc > 1 ? argv[1] : "";
    if (scenario == "last-reference-during-exit") return lastReferenceDuringExit();
    if (scenario == "late-sync") return lateSync();
    if (scenario == "stuck") return stuck();
    if (scenario == "dropped-during-exit") return droppedDuringExit();
    return 2;
}
