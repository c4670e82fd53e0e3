/*
 * Times how long blocks wait on a watched queue and appends the results to a text file. Two timers
 * on the probe's own queue drive it: one hands over a timed block, the other writes out what the
 * blocks have recorded. The blocks run on the watched queue, so the list they share with the
 * writer is kept under a lock.
 */
#include "Platform/Dispatch/LatenessProbe.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "Platform/Dispatch/SerialQueue.h"
#include "Platform/Log/Log.h"

namespace mirola {

namespace {

double secondsOn(clockid_t clock) {
    timespec t{};
    if (::clock_gettime(clock, &t) != 0) return -1;
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

}  // namespace

double LatenessProbe::now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::shared_ptr<LatenessProbe> LatenessProbe::start(std::shared_ptr<Queue> watched, const std::filesystem::path& file,
                                                    double interval) {
    // Appending keeps the lines of earlier runs, and the e flag closes the file in programs this
    // process starts.
    std::FILE* out = std::fopen(file.c_str(), "ae");
    if (!out) {
        log::error("Mirola: the lateness probe cannot write " + file.string() + ": " + std::strerror(errno));
        return nullptr;
    }
    auto probe = std::make_shared<LatenessProbe>(Pass{}, std::move(watched), out);
    std::weak_ptr<LatenessProbe> weak = probe;
    // A strong reference here would make a cycle, since the probe owns the timer that owns this
    // handler.
    probe->handing_ = probe->queue_->makeTimer([weak] {
        if (auto self = weak.lock()) self->handOver();
    });
    probe->writing_ = probe->queue_->makeTimer([weak] {
        if (auto self = weak.lock()) self->write();
    });
    probe->handing_->schedule(interval, interval);
    probe->writing_->schedule(writeInterval, writeInterval);
    return probe;
}

LatenessProbe::LatenessProbe(Pass, std::shared_ptr<Queue> watched, std::FILE* file)
    : watched_(std::move(watched)), queue_(SerialQueue::create("ex.mirola.probe")), file_(file) {}

LatenessProbe::~LatenessProbe() { stop(); }

void LatenessProbe::handOver() {
    const double handed = now();
    // The watched queue's thread's time on a processor as the block is
    // handed over; unknown until the first block ran there.
    const double before = hasThread_.load() ? secondsOn(thread_) : -1;
    std::weak_ptr<LatenessProbe> weak = weak_from_this();
    watched_->async([weak, handed, before] {
        // The time is taken first, so that neither the clock call below nor a wait for the lock
        // counts as lateness.
        const double late = now() - handed;
        const double after = secondsOn(CLOCK_THREAD_CPUTIME_ID);
        auto self = weak.lock();
        if (!self) return;
        if (!self->hasThread_.load()) {
            clockid_t clock{};
            if (::pthread_getcpuclockid(::pthread_self(), &clock) == 0) {
                // Stored before the flag is set, because handOver() reads it on the probe's queue
                // once it sees the flag.
                self->thread_ = clock;
                self->hasThread_.store(true);
            }
        }
        // 2.000 s before and 2.015 s after give 0.015, written as 15.000; an unknown or falling
        // reading gives -1.
        const double ran = before >= 0 && after >= before ? after - before : -1;
        std::lock_guard g(self->lock_);
        if (!self->stopped_) self->timed_.push_back({handed, late, ran});
    });
    ++handed_;
}

void LatenessProbe::write() {
    std::lock_guard g(lock_);
    writeLocked();
}

void LatenessProbe::writeLocked() {
    if (!file_) return;
    const auto ms = [](double seconds) { return seconds < 0 ? -1.0 : seconds * 1000; };
    for (const auto& t : timed_) std::fprintf(file_, "%.6f %.3f %.3f\n", t.handed, ms(t.late), ms(t.ran));
    timed_.clear();
    std::fflush(file_);
}

void LatenessProbe::stop() {
    if (handing_) handing_->cancel();
    if (writing_) writing_->cancel();
    if (queue_) queue_->end();
    std::lock_guard g(lock_);
    // The destructor calls stop() again after an explicit one; a block that comes later sees
    // stopped_ and adds nothing.
    if (stopped_) return;
    stopped_ = true;
    writeLocked();
    if (file_) std::fclose(file_);
    file_ = nullptr;
}

}  // namespace mirola
