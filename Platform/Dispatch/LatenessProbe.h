#pragma once
// How late a queue takes up what is handed to it. Every `interval` a block is
// handed to the watched queue from a queue of the probe's own, whatever the
// blocks before it did, and timed from the hand-off to its start: a queue
// that stood still a second is late by the whole second for the block handed
// over first, as a phone's request that came then would have been. Each
// block is one line of the file, "HANDED LATE RAN": the hand-off on the
// steady clock (seconds, CLOCK_MONOTONIC, which other processes read alike),
// the lateness, and how much of it the queue's thread ran (its own work; -1
// before the first block told which thread that is), in milliseconds; the
// rest it waited for a processor, or on something it called. So a whole-app
// bench can cut them by what it did meanwhile and tell what the app held up
// itself from what the machine held back (bench_main_lateness).
// The app runs one on its main queue only when MIROLA_MAIN_PROBE names the
// file; nothing of it runs otherwise.
#include <time.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/Dispatch/Queue.h"

namespace mirola {

class SerialQueue;

class LatenessProbe : public std::enable_shared_from_this<LatenessProbe> {
    struct Pass {};

public:
    static constexpr double defaultInterval = 0.02;
    // What was timed is written out this often.
    static constexpr double writeInterval = 1.0;

    // None (and logged) when the file cannot be opened for appending.
    static std::shared_ptr<LatenessProbe> start(std::shared_ptr<Queue> watched, const std::filesystem::path& file,
                                                double interval = defaultInterval);
    LatenessProbe(Pass, std::shared_ptr<Queue> watched, std::FILE* file);
    ~LatenessProbe();
    LatenessProbe(const LatenessProbe&) = delete;
    LatenessProbe& operator=(const LatenessProbe&) = delete;

    // Hands nothing more over, writes what was timed and ends the probe's
    // queue. A block still waiting on the watched queue is not counted.
    void stop();

    // The steady clock the lines are in.
    static double now();
    // Blocks handed over so far.
    size_t handed() const { return handed_.load(); }

private:
    void handOver();
    void write();
    void writeLocked();

    const std::shared_ptr<Queue> watched_;
    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<TimerSource> handing_, writing_;  // the probe's queue
    struct Timed {
        double handed = 0, late = 0, ran = 0;  // seconds; ran -1 when unknown
    };

    std::atomic<size_t> handed_{0};
    // The CPU clock of the watched queue's thread, once a block ran there.
    clockid_t thread_{};
    std::atomic<bool> hasThread_{false};
    std::mutex lock_;
    std::FILE* file_ = nullptr;   // guarded by lock_
    std::vector<Timed> timed_;    // guarded by lock_
    bool stopped_ = false;                           // guarded by lock_
};

}  // namespace mirola
