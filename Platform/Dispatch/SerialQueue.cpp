#include "Platform/Dispatch/SerialQueue.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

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

// Threads of queues whose last reference went on their own thread. Each
// finishes by itself within a moment; the reaper joins the finished ones as
// new ones come, and all of them when the process exits, before the static
// objects made earlier go (Asio's error categories, which handlers compare
// with, are made first), so no handler still runs while they are destroyed.
// The reaper itself never goes: queues of objects torn down during exit
// still hand their threads over, and those are left to the kernel.
class Reaper {
public:
    static Reaper& shared() {
        static Reaper* reaper = new Reaper;
        return *reaper;
    }

    void adopt(std::thread thread, std::shared_ptr<std::atomic<bool>> ended) {
        std::vector<std::thread> done;
        {
            std::lock_guard lock(mutex_);
            if (exiting_) {
                thread.detach();
                return;
            }
            for (auto it = threads_.begin(); it != threads_.end();) {
                if (it->second->load()) {
                    done.push_back(std::move(it->first));
                    it = threads_.erase(it);
                } else {
                    ++it;
                }
            }
            threads_.emplace_back(std::move(thread), std::move(ended));
        }
        for (auto& t : done) t.join();
    }

private:
    Reaper() {
        (void)asio::system_category();
        (void)asio::error::get_misc_category();
        (void)asio::error::get_netdb_category();
        (void)asio::error::get_addrinfo_category();
        std::atexit([] { shared().joinAll(); });
    }

    void joinAll() {
        std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> threads;
        {
            std::lock_guard lock(mutex_);
            exiting_ = true;
            threads.swap(threads_);
        }
        for (auto& entry : threads) {
            // A thread cannot join itself (exit called from a queue's thread).
            if (entry.first.get_id() != std::this_thread::get_id()) {
                entry.first.join();
            } else {
                entry.first.detach();
            }
        }
    }

    std::mutex mutex_;
    bool exiting_ = false;
    std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> threads_;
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
        if (ec == asio::error::operation_aborted) return;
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
    // Set as the thread's very last step, so the reaper can join it at once.
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

std::shared_ptr<SerialQueue> SerialQueue::create(std::string label) {
    return std::make_shared<SerialQueue>(Pass{}, std::move(label));
}

SerialQueue::SerialQueue(Pass, std::string label) : core_(std::make_shared<Core>(std::move(label))) {
    thread_ = std::thread([core = core_]() mutable {
        // Shows in debuggers and top; the kernel keeps 15 characters.
        pthread_setname_np(pthread_self(), core->label.substr(0, 15).c_str());
        auto ended = core->ended;
        {
            detail::CurrentQueueScope scope(core.get());
            core->io.run();
            // `core` (and with it the io_context and any work left) goes with this thread.
            core.reset();
        }
        ended->store(true);
    });
}

SerialQueue::~SerialQueue() {
    Core* core = core_.get();
    asio::post(core->io, [core] { core->io.stop(); });
    core->work.reset();
    if (thread_.get_id() == std::this_thread::get_id()) {
        Reaper::shared().adopt(std::move(thread_), core->ended);
    } else {
        thread_.join();
    }
}

void SerialQueue::settle(const std::shared_ptr<SerialQueue>& queue) {
    if (!queue || queue->isCurrent()) return;
    for (int round = 0; round < 16 && queue.use_count() > 1; ++round) queue->sync([] {});
}

const std::string& SerialQueue::label() const { return core_->label; }

void SerialQueue::async(Task task) { asio::post(core_->io, std::move(task)); }

void SerialQueue::sync(const Task& task) {
    if (isCurrent()) {
        task();
        return;
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    asio::post(core_->io, [&] {
        task();
        std::lock_guard lock(m);
        done = true;
        cv.notify_one();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
}

bool SerialQueue::isCurrent() const { return detail::CurrentQueueScope::current() == core_.get(); }

double SerialQueue::now() const { return steadySeconds(); }

bool SerialQueue::runRealTime(int priority) {
    sched_param param{};
    param.sched_priority = priority;
    return pthread_setschedparam(thread_.native_handle(), SCHED_FIFO, &param) == 0;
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
