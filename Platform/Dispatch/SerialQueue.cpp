#include "Platform/Dispatch/SerialQueue.h"

#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include "Platform/Dispatch/ThreadName.h"
#include "Platform/Log/Log.h"
#include "Platform/RealTime/RealTime.h"

namespace mirola {

namespace {
double steadySeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::chrono::steady_clock::time_point steadyPoint(double seconds) {
    using namespace std::chrono;
    return steady_clock::time_point(duration_cast<steady_clock::duration>(duration<double>(seconds)));
}

constexpr double never = std::numeric_limits<double>::infinity();

// Stops `io` once the work posted to it so far has run, including what the
// handler running now posts: that joins the queue only when the handler
// returns, behind anything posted meanwhile from other threads, so the stop
// goes round once more.
void stopBehindWork(asio::io_context& io) {
    asio::post(io, [&io] { asio::post(io, [&io] { io.stop(); }); });
}

// What a queue, its thread and the reaper share about the thread's life.
class QueueLife {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    explicit QueueLife(asio::io_context& io) : io_(&io) {}

    // The thread has left its io_context for good; called on it.
    void leave() {
        std::lock_guard lock(mutex_);
        io_ = nullptr;
    }
    // The thread's very last step.
    void end() {
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
    }
    bool hasEnded() {
        std::lock_guard lock(mutex_);
        return ended_;
    }
    // Stopped: work from other threads no longer runs.
    bool closed() const { return closed_.load(std::memory_order_acquire); }

    // Until when the thread, out of its loop, may run what the last rounds
    // handed on: the stop's deadline, or the same wait from now for a queue
    // dropped by its last owner.
    Deadline finishBy() {
        std::lock_guard lock(mutex_);
        if (stopped_) return deadline_;
        return std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   std::chrono::duration<double>(SerialQueue::exitWait));
    }

    // The queue ends (its owner's stop, or the process exits): the thread
    // stops once the work posted so far has run, nothing posted later runs
    // on it, and who waits for it waits until `deadline` at most. A second
    // stop keeps the first deadline.
    void stop(Deadline deadline) {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        closed_.store(true, std::memory_order_release);
        deadline_ = deadline;
        if (io_) stopBehindWork(*io_);
    }

    // Waits for the thread to end, until the stop's deadline; false when it
    // is still busy then (or the queue was never stopped).
    bool waitEndedAfterStop() {
        std::unique_lock lock(mutex_);
        if (!stopped_) return ended_;
        return changed_.wait_until(lock, deadline_, [&] { return ended_; });
    }

    // True the first time only: who lets a busy thread go says so once.
    bool markLetGo() {
        std::lock_guard lock(mutex_);
        return !std::exchange(letGo_, true);
    }

    // Posts `task` to the queue's `io` while the queue still runs work;
    // false once it was ended, after waiting for the thread to end (true in
    // `ended`) or for the end's deadline.
    bool postUnlessStopped(asio::io_context& io, Task task, bool& ended) {
        std::unique_lock lock(mutex_);
        if (!stopped_) {
            asio::post(io, std::move(task));
            return true;
        }
        ended = changed_.wait_until(lock, deadline_, [&] { return ended_; });
        return false;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    asio::io_context* io_;  // while the thread may still run it
    bool ended_ = false;
    bool stopped_ = false;
    bool letGo_ = false;
    std::atomic<bool> closed_{false};
    Deadline deadline_;
};

// What the queue's last rounds handed on, and what that hands on in turn:
// a cancelled watch posts its finish, whose aborted wait completes a round
// later, and only then are its captures (often the queue itself) let go.
// Runs what is ready, one handler at a time, until nothing is or `deadline`
// passes; a wait that is still pending (a socket nobody closed) is left.
// A stop posted meanwhile (an end or a drop after the first) stops only the
// handler it rode on.
void finishHandedOn(asio::io_context& io, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        io.restart();
        if (std::chrono::steady_clock::now() >= deadline) return;
        if (io.poll_one() == 0) return;
    }
}

std::chrono::steady_clock::time_point deadlineIn(double seconds) {
    using namespace std::chrono;
    return steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(seconds));
}

// Joins a stopped queue's thread once it has ended (the thread is none when
// someone else joins it), or lets it go at the stop's deadline, and says so:
// work still running on it may then use what its owner frees next.
void awaitEnd(QueueLife& life, std::optional<std::thread> thread, const std::string& label) {
    if (life.waitEndedAfterStop()) {
        if (thread) thread->join();
        return;
    }
    if (thread) thread->detach();
    if (life.markLetGo()) {
        log::error("Mirola: queue " + label + " still busy " + std::to_string(int(SerialQueue::exitWait)) +
                   " s after it was ended; its thread is let go");
    }
}

// Every queue's thread, from the queue's start. A queue ended or dropped on
// another thread takes its thread back and joins it there; one dropped on its
// own thread leaves it here, joined once it has finished by itself. The app
// ends its services' queues before main returns; this is the last guard for
// what is still alive then (a tool, a test, a service someone forgot). Made
// with the first queue, it is the first to run at exit of everything made
// ahead of that queue (Asio's error categories, which handlers compare with,
// are made here first): every queue still alive is stopped behind the work
// it already has and every thread is waited for, so no handler runs while
// those statics are destroyed. The wait has a bound: a thread still busy then
// is left to the kernel, and logged. The reaper itself never goes: queues of
// objects torn down during exit still end here.
class Reaper {
public:
    static Reaper& shared() {
        static Reaper* reaper = new Reaper;
        return *reaper;
    }

    uint64_t enrol(std::thread thread, std::shared_ptr<QueueLife> life, std::string label) {
        std::lock_guard lock(mutex_);
        const uint64_t key = nextKey_++;
        entries_.emplace(key, Entry{std::move(thread), std::move(life), std::move(label), false});
        return key;
    }

    // The thread of a queue ended or dropped on another thread, to join
    // there; none when exit (or an earlier end) has taken it already.
    std::optional<std::thread> release(uint64_t key) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end()) return std::nullopt;
        std::thread thread = std::move(it->second.thread);
        entries_.erase(it);
        return thread;
    }

    std::vector<std::string> running() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> labels;
        for (const auto& [key, entry] : entries_) {
            if (!entry.life->hasEnded()) labels.push_back(entry.label);
        }
        return labels;
    }

    // A queue dropped on its own thread: the thread finishes by itself.
    // Threads left here earlier that have finished are joined now.
    void orphan(uint64_t key) {
        std::vector<std::thread> done;
        {
            std::lock_guard lock(mutex_);
            auto it = entries_.find(key);
            if (it == entries_.end()) return;  // exit is waiting for it
            if (exiting_) {
                // A queue made during exit, after the others were ended.
                it->second.thread.detach();
                entries_.erase(it);
                return;
            }
            it->second.orphaned = true;
            for (auto e = entries_.begin(); e != entries_.end();) {
                if (e->second.orphaned && e->first != key && e->second.life->hasEnded()) {
                    done.push_back(std::move(e->second.thread));
                    e = entries_.erase(e);
                } else {
                    ++e;
                }
            }
        }
        for (auto& t : done) t.join();
    }

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<QueueLife> life;
        std::string label;
        bool orphaned = false;
    };

    Reaper() {
        (void)asio::system_category();
        (void)asio::error::get_misc_category();
        (void)asio::error::get_netdb_category();
        (void)asio::error::get_addrinfo_category();
        std::atexit([] { shared().endAll(); });
    }

    void endAll() {
        std::map<uint64_t, Entry> entries;
        {
            std::lock_guard lock(mutex_);
            exiting_ = true;
            entries.swap(entries_);
        }
        const auto deadline = deadlineIn(SerialQueue::exitWait);
        for (auto& [key, entry] : entries) entry.life->stop(deadline);
        for (auto& [key, entry] : entries) {
            // A thread cannot wait for itself (exit called from a queue's
            // thread); one still busy at the deadline is let go.
            if (entry.thread.get_id() == std::this_thread::get_id()) {
                entry.thread.detach();
            } else {
                awaitEnd(*entry.life, std::move(entry.thread), entry.label);
            }
        }
    }

    std::mutex mutex_;
    bool exiting_ = false;
    uint64_t nextKey_ = 0;
    std::map<uint64_t, Entry> entries_;
};
}  // namespace

struct SerialQueue::Core {
    explicit Core(std::string l) : label(std::move(l)) {}

    // Called on the queue's thread only, with mutex held.
    void rearmLocked() {
        rearmPosted = false;
        auto earliest = timed.earliest();
        double at = earliest ? *earliest : never;
        if (at == armedAt) return;
        armedAt = at;
        if (!earliest) {
            wake.cancel();
            return;
        }
        wake.expires_at(steadyPoint(at));
        wake.async_wait([this](const asio::error_code& ec) { onWake(ec); });
    }

    void onWake(const asio::error_code& ec) {
        // Timed work is dropped once the queue is out of its loop.
        if (ec == asio::error::operation_aborted || ending) return;
        {
            std::lock_guard lock(mutex);
            armedAt = never;
        }
        // Only what is due now: work that re-posts itself with no delay waits
        // for the next wake, so sockets and async() work are not starved.
        const double cutoff = steadySeconds();
        for (;;) {
            std::optional<std::pair<double, Task>> due;
            {
                std::lock_guard lock(mutex);
                due = timed.popDue(cutoff);
                if (!due) {
                    rearmLocked();
                    return;
                }
            }
            if (due->second) due->second();
        }
    }

    const std::string label;
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::mutex mutex;
    detail::TimedTasks timed;
    asio::steady_timer wake{io};
    double armedAt = never;
    bool rearmPosted = false;
    bool ending = false;  // queue thread only: out of its loop, finishing
    const std::shared_ptr<QueueLife> life = std::make_shared<QueueLife>(io);
    // Tasks of sync() run on callers' threads after exit ended the queue, one at a time.
    std::mutex lateRuns;
};

std::shared_ptr<SerialQueue> SerialQueue::create(std::string label) {
    return std::make_shared<SerialQueue>(Pass{}, std::move(label));
}

SerialQueue::SerialQueue(Pass, std::string label) : core_(std::make_shared<Core>(std::move(label))) {
    // Made before the first queue runs anything: see Reaper.
    Reaper& reaper = Reaper::shared();
    std::thread thread([core = core_, life = core_->life]() mutable {
        // Shows in debuggers and process lists.
        pthread_setname_np(pthread_self(), threadName(core->label).c_str());
        {
            detail::CurrentQueueScope scope(core.get());
            core->io.run();
            core->ending = true;
            finishHandedOn(core->io, life->finishBy());
            life->leave();
            // `core` (and with it the io_context and any work left) goes with this thread.
            core.reset();
        }
        life->end();
    });
    threadID_ = thread.get_id();
    reaperKey_ = reaper.enrol(std::move(thread), core_->life, core_->label);
}

SerialQueue::~SerialQueue() {
    Core* core = core_.get();
    stopBehindWork(core->io);
    core->work.reset();
    if (threadID_ == std::this_thread::get_id()) {
        Reaper::shared().orphan(reaperKey_);
    } else if (auto thread = Reaper::shared().release(reaperKey_)) {
        thread->join();
    } else {
        // Ended already, by its owner or by exit (dropped during exit, say
        // from another queue's handler): its thread may still be running
        // work handed to it before, which may use what the owner frees once
        // this returns. Waited for as long as that end waits.
        awaitEnd(*core->life, std::nullopt, core->label);
    }
}

void SerialQueue::end() {
    Core* core = core_.get();
    auto thread = threadID_ == std::this_thread::get_id() ? std::nullopt : Reaper::shared().release(reaperKey_);
    core->life->stop(deadlineIn(exitWait));
    core->work.reset();
    // From its own thread it ends once the running handler returns; the
    // reaper or the destructor joins it.
    if (threadID_ == std::this_thread::get_id()) return;
    awaitEnd(*core->life, std::move(thread), core->label);
}

std::vector<std::string> SerialQueue::running() { return Reaper::shared().running(); }

void SerialQueue::settle(const std::shared_ptr<SerialQueue>& queue) {
    if (!queue || queue->isCurrent()) return;
    for (int round = 0; round < 16 && queue.use_count() > 1; ++round) queue->sync([] {});
}

const std::string& SerialQueue::label() const { return core_->label; }

void SerialQueue::async(Task task) {
    // Ended: only what the queue hands itself still runs. Work from other
    // threads is let go on the queue's thread, as work it never reached.
    if (core_->life->closed() && !isCurrent()) {
        asio::post(core_->io, [dropped = std::move(task)] {});
        return;
    }
    asio::post(core_->io, std::move(task));
}

void SerialQueue::sync(const Task& task) {
    if (isCurrent()) {
        task();
        return;
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool ended = false;
    const bool posted = core_->life->postUnlessStopped(
        core_->io,
        [&] {
            task();
            std::lock_guard lock(m);
            done = true;
            cv.notify_one();
        },
        ended);
    if (!posted) {
        // Exit ended the queue. Its thread is gone, so the task runs here in
        // its place; a thread still busy is given up on.
        if (!ended) return;
        std::lock_guard one(core_->lateRuns);
        detail::CurrentQueueScope scope(core_.get());
        task();
        return;
    }
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
}

bool SerialQueue::isCurrent() const { return detail::CurrentQueueScope::current() == core_.get(); }

double SerialQueue::now() const { return steadySeconds(); }

bool SerialQueue::runRealTime(int priority) {
    // Asked on the queue's own thread: RealtimeKit raises a thread by its
    // kernel id, which only the thread knows for sure.
    bool raised = false;
    sync([&] { raised = realtime::raiseThisThread(priority) != realtime::Granted::refused; });
    return raised;
}

asio::io_context& SerialQueue::context() { return core_->io; }

asio::io_context::executor_type SerialQueue::executor() { return core_->io.get_executor(); }

TimedKey SerialQueue::scheduleAt(double deadline, Task task) {
    Core* core = core_.get();
    std::lock_guard lock(core->mutex);
    TimedKey key = core->timed.add(deadline, std::move(task));
    if (deadline < core->armedAt) {
        if (isCurrent()) {
            core->rearmLocked();
        } else if (!core->rearmPosted) {
            // The wake timer is only touched on the queue's thread.
            core->rearmPosted = true;
            asio::post(core->io, [core] {
                std::lock_guard l(core->mutex);
                core->rearmLocked();
            });
        }
    }
    return key;
}

void SerialQueue::unschedule(const TimedKey& key) {
    std::lock_guard lock(core_->mutex);
    core_->timed.remove(key);
    // A deadline moved later from the queue itself (a check pushed back by
    // every beat) would otherwise still wake the thread at the old one.
    if (key.deadline == core_->armedAt && isCurrent()) core_->rearmLocked();
}

// --- FdSource. The descriptor object is touched on the queue's thread only.

struct FdSource::State : std::enable_shared_from_this<State> {
    State(std::shared_ptr<SerialQueue> q, Kind k, Task h, Task c)
        : queue(std::move(q)), descriptor(queue->context()), kind(k), handler(std::move(h)), onCancel(std::move(c)) {}

    ~State() {
        if (descriptor.is_open()) descriptor.release();  // never close what we do not own
    }

    void wait() {
        auto type = kind == Kind::read ? asio::posix::descriptor_base::wait_read
                                       : asio::posix::descriptor_base::wait_write;
        descriptor.async_wait(type, [self = shared_from_this()](const asio::error_code& ec) { self->ready(ec); });
    }

    void ready(const asio::error_code& ec) {
        if (cancelled.load() || ec) {
            // An error other than our own cancel (descriptor closed under us)
            // ends the watch too: waiting again would only spin.
            finish();
            return;
        }
        if (handler) handler();
        if (cancelled.load()) {
            finish();
        } else {
            wait();
        }
    }

    void finish() {
        if (finished) return;
        finished = true;
        if (descriptor.is_open()) descriptor.release();
        Task done = std::move(onCancel);
        if (done) done();
    }

    const std::shared_ptr<SerialQueue> queue;
    asio::posix::stream_descriptor descriptor;
    const Kind kind;
    const Task handler;
    Task onCancel;
    std::atomic<bool> cancelled{false};
    bool finished = false;  // queue thread only
};

std::shared_ptr<FdSource> FdSource::create(std::shared_ptr<SerialQueue> queue, int fd, Kind kind, Task handler,
                                           Task onCancel) {
    if (!queue || fd < 0) return nullptr;
    // Regular files and closed descriptors cannot be polled; tell the caller now.
    pollfd probe{fd, 0, 0};
    if (::poll(&probe, 1, 0) < 0 || (probe.revents & POLLNVAL)) return nullptr;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return nullptr;
    auto state = std::make_shared<State>(queue, kind, std::move(handler), std::move(onCancel));
    asio::error_code ec;
    state->descriptor.assign(fd, ec);
    if (ec) return nullptr;
    queue->async([state] {
        if (state->cancelled.load()) {
            state->finish();
        } else {
            state->wait();
        }
    });
    return std::make_shared<FdSource>(Pass{}, std::move(state));
}

FdSource::FdSource(Pass, std::shared_ptr<State> state) : state_(std::move(state)) {}

FdSource::~FdSource() { cancel(); }

void FdSource::cancel() {
    if (state_->cancelled.exchange(true)) return;
    // Finished on the queue's next pass; a wait still pending completes as
    // aborted later and finds nothing left to do.
    state_->queue->async([state = state_] { state->finish(); });
}

}  // namespace mirola
