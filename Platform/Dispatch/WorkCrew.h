#pragma once
// A few threads that help one caller at a time through a batch of independent
// jobs (the caller works too and returns when every job has run), or run
// tasks handed over without waiting for them. The threads sleep on a
// condition between work, so an idle crew costs nothing.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mirola {

class WorkCrew {
public:
    // `helpers` threads besides the caller's, named `label`.
    WorkCrew(int helpers, std::string label);
    ~WorkCrew();
    WorkCrew(const WorkCrew&) = delete;
    WorkCrew& operator=(const WorkCrew&) = delete;

    // Runs job(0) ... job(count - 1), each once, on the caller's thread and
    // the helpers'; returns when all have finished. Batches from several
    // callers run one after the other.
    void run(size_t count, const std::function<void(size_t)>& job);
    // Runs task on a helper, in the order posted, and returns at once. Tasks
    // still waiting when the crew ends are dropped unrun.
    void post(std::function<void()> task);

    int helpers() const { return static_cast<int>(threads_.size()); }

private:
    void help();
    // Takes and runs jobs of the current batch until none is left to take.
    void work(std::unique_lock<std::mutex>& lock);

    std::mutex runLock_;  // one batch at a time
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::function<void(size_t)>* job_ = nullptr;
    size_t next_ = 0;
    size_t count_ = 0;
    size_t finished_ = 0;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace mirola
