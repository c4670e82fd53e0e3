#pragma once
// A named serial queue: one thread running one asio::io_context. Sockets made
// on context() complete their work on the queue, next to its tasks and timers.
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

#include "Platform/Dispatch/Queue.h"

namespace mirola {

class SerialQueue final : public Queue {
    struct Pass {};

public:
    static std::shared_ptr<SerialQueue> create(std::string label);

    // An ended queue's thread is waited for this long at most (a thread
    // still busy then is let go, and logged). When the process exits, every
    // queue still alive is ended so, before the statics made ahead of the
    // first queue (Asio's error categories) are destroyed. From its end on,
    // async() work from other threads never runs, and sync() runs its task
    // on the calling thread once the queue's thread has ended, or returns
    // without running it when that thread is still busy at the end of this
    // wait.
    static constexpr double exitWait = 5.0;

    SerialQueue(Pass, std::string label);
    // Work already handed to async() still runs, and what it hands on (as
    // for end()); timed work is dropped. From
    // another thread it waits for the queue's thread: joined, or, once the
    // queue was ended (by end() or by exit), waited for as long as that end
    // waits. Safe when the last reference drops on the queue's own thread:
    // the thread then finishes by itself and is joined later, at the latest
    // at exit.
    ~SerialQueue() override;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const override;
    void async(Task task) override;
    void sync(const Task& task) override;
    bool isCurrent() const override;
    double now() const override;

    asio::io_context& context();
    asio::io_context::executor_type executor();

    // The queue's thread at real-time priority (1-99), as a sound server's
    // own threads are, for work that keeps audio time: from the kernel, or
    // from RealtimeKit where the kernel refuses (Platform/RealTime). False
    // where neither allows it (the queue then runs as before). Waits for
    // the queue to take it up.
    bool runRealTime(int priority);

    // Ends the queue for good, for a service that is stopped before the
    // process exits but whose queue others may still hold: the work already
    // handed to it runs, and what that work hands on to the queue (a
    // cancelled FdSource's finish, the aborted wait it completes), until
    // nothing is ready to run; then its thread ends and is joined here
    // (exitWait at most, for all of it). A wait still pending then (a socket
    // nobody closed) is dropped unrun, as timed work is. Called on the queue
    // itself, the thread ends once the running task returns and is joined
    // later.
    void end();

    // The labels of the queues whose threads still run, oldest first: what
    // is left once a program stopped what it started.
    static std::vector<std::string> running();

    // For an owner about to drop its reference from another thread: lets the
    // queue run what still holds it (completions of closed sockets, cancelled
    // timers), so the last reference goes with the owner and the thread is
    // joined there, not on its own thread while the process is exiting (where
    // libraries' exit handlers may already have torn down what it uses).
    // Gives up after a few rounds when someone else keeps the queue.
    static void settle(const std::shared_ptr<SerialQueue>& queue);

protected:
    TimedKey scheduleAt(double deadline, Task task) override;
    void unschedule(const TimedKey& key) override;

private:
    struct Core;
    std::shared_ptr<Core> core_;
    std::thread::id threadID_;
    uint64_t reaperKey_ = 0;  // its thread's place with the reaper
};

// Watches a file descriptor on a SerialQueue: the handler runs on the queue
// whenever the descriptor is readable (Kind::read) or writable (Kind::write),
// again and again while it stays so, until cancel(). The descriptor is not
// owned; onCancel runs once on the queue after the last handler run (the
// place to close it). Dropping the last reference cancels.
class FdSource {
    struct Pass {};

public:
    enum class Kind { read, write };

    // None when the descriptor cannot be watched (not pollable, closed).
    static std::shared_ptr<FdSource> create(std::shared_ptr<SerialQueue> queue, int fd, Kind kind, Task handler,
                                            Task onCancel = {});

    struct State;
    FdSource(Pass, std::shared_ptr<State> state);
    ~FdSource();
    FdSource(const FdSource&) = delete;
    FdSource& operator=(const FdSource&) = delete;

    void cancel();

private:
    std::shared_ptr<State> state_;
};

}  // namespace mirola
