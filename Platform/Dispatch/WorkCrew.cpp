/*
 * Shares batches and posted tasks among helper threads that sleep on one condition. Batch
 * counters, task queue and stop flag change only under lock_, which is released while a helper
 * runs a job or task. run() publishes a batch, works on it through work() like the helpers, then
 * waits for the rest.
 */
#include "Platform/Dispatch/WorkCrew.h"

#include <pthread.h>

#include "Platform/Dispatch/ThreadName.h"

namespace mirola {

WorkCrew::WorkCrew(int helpers, std::string label) {
    for (int i = 0; i < helpers; ++i) {
        threads_.emplace_back([this] { help(); });
        ::pthread_setname_np(threads_.back().native_handle(), threadName(label).c_str());
    }
}

WorkCrew::~WorkCrew() {
    {
        std::lock_guard lock(lock_);
        // Set under the lock, so no helper can miss it between its check and its sleep.
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

void WorkCrew::run(size_t count, const std::function<void(size_t)>& job) {
    if (count == 0) return;
    if (count == 1 || threads_.empty()) {
        for (size_t i = 0; i < count; ++i) job(i);
        return;
    }
    std::lock_guard batch(runLock_);
    std::unique_lock lock(lock_);
    job_ = &job;
    next_ = 0;
    count_ = count;
    finished_ = 0;
    wake_.notify_all();
    work(lock);
    // Indexes run out before jobs do: helpers may still be inside theirs, using the caller's job,
    // so finished_ is awaited and not next_.
    done_.wait(lock, [&] { return finished_ == count_; });
    job_ = nullptr;
}

void WorkCrew::post(std::function<void()> task) {
    if (threads_.empty()) {
        task();
        return;
    }
    {
        std::lock_guard lock(lock_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void WorkCrew::work(std::unique_lock<std::mutex>& lock) {
    while (job_ && next_ < count_) {
        const size_t index = next_++;
        const auto* job = job_;
        lock.unlock();
        (*job)(index);
        lock.lock();
        if (++finished_ == count_) done_.notify_all();
    }
}

void WorkCrew::help() {
    std::unique_lock lock(lock_);
    while (true) {
        wake_.wait(lock, [&] { return stopping_ || (job_ && next_ < count_) || !tasks_.empty(); });
        if (stopping_) return;
        // A batch goes before posted tasks, as its caller is waiting.
        if (job_ && next_ < count_) {
            work(lock);
            continue;
        }
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        // Whatever the task held goes before the lock is taken again.
        task = nullptr;
        lock.lock();
    }
}

}  // namespace mirola
