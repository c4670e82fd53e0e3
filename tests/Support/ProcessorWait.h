#pragma once
// How long threads were held off the processors, measured on the machine,
// never taken from what the app logs or counts of itself (which it says as
// well for faults of its own). A timing test excuses a try on this alone:
// a fault that comes with the threads of its road held for longer than the
// road allows says nothing of the road, and one that comes while they ran
// when they asked is the road's.
//
// Two counts make it. The kernel's count of each thread's wait on a run
// queue (/proc/PID/task/TID/schedstat: nanoseconds run, nanoseconds
// waited). And a processor's stand-still, which no thread's count shows: a
// virtual machine's host that takes a processor away (here for 100 ms at a
// time once the machine is busy) stops whatever sleeps or runs there
// without any wait on a run queue. A probe on each processor, at real-time
// priority where allowed, finds it: it wakes late by more than the kernel
// counts it waited.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace mirola::test {

// One thread's count so far, in seconds.
struct ThreadTimes {
    double ran = 0;
    double waited = 0;
};

namespace processorwait {

inline bool readCounts(int fd, uint64_t& ranNs, uint64_t& waitedNs) {
    char text[96];
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return false;
    text[n] = 0;
    char* end = nullptr;
    ranNs = std::strtoull(text, &end, 10);
    if (end == text) return false;
    char* rest = end;
    waitedNs = std::strtoull(rest, &end, 10);
    return end != rest;
}

// A field of a thread's stat (3 on: the fields after its name); -1 unread.
inline long long statField(int fd, int wanted) {
    char text[1024];
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return -1;
    text[n] = 0;
    // The name (field 2) may hold spaces and brackets; the fields after
    // its closing bracket start at the state (field 3).
    const char* at = std::strrchr(text, ')');
    if (!at) return -1;
    ++at;
    for (int field = 3;; ++field) {
        while (*at == ' ') ++at;
        if (!*at) return -1;
        if (field == wanted) return std::atoll(at);
        while (*at && *at != ' ') ++at;
    }
}
// The processor it last ran on.
inline int lastProcessor(int fd) { return int(statField(fd, 39)); }
// Whether it runs at real-time priority (its policy SCHED_FIFO or SCHED_RR).
inline bool realTime(int fd) {
    const long long policy = statField(fd, 41);
    return policy == SCHED_FIFO || policy == SCHED_RR;
}

inline std::string taskPath(pid_t pid, pid_t tid, const char* file) {
    return "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/" + file;
}

}  // namespace processorwait

// A thread's count now; nothing once it is gone. A process's main thread
// is the task numbered as the process.
inline std::optional<ThreadTimes> threadTimes(pid_t pid, pid_t tid) {
    const int fd = ::open(processorwait::taskPath(pid, tid, "schedstat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    uint64_t ran = 0, waited = 0;
    const bool read = processorwait::readCounts(fd, ran, waited);
    ::close(fd);
    if (!read) return std::nullopt;
    return ThreadTimes{double(ran) / 1e9, double(waited) / 1e9};
}

// Watches the threads of the processes on a road, each process with what a
// report calls it, the longest hold its threads bear without harm to what the
// test judges, and, where only some of its threads are on the road, the
// starts of their names or only those at real-time priority (one process may
// be several parties, each of some of its threads). A thread of its own looks
// every 5 ms and keeps, for each party, the longest hold of one of its
// threads between two looks: the wait the kernel added to the thread's count
// (it adds a wait when the thread gets its processor, so a wait of 300 ms
// shows whole in the look after it ended), or the stand-still of a processor
// the thread was seen on in the last 20 ms, whichever is longer. Threads that
// start later are found within 100 ms; their waits count from their start.
class ProcessorWait {
public:
    using Clock = std::chrono::steady_clock;
    struct Party {
        Party(pid_t pid, std::string name, double bears, std::vector<std::string> threads = {}, bool realTime = false)
            : pid(pid), name(std::move(name)), bears(bears), threads(std::move(threads)), realTime(realTime) {}
        pid_t pid;                         // 0: this process (the test's own threads)
        std::string name;                  // "the app"
        double bears;                      // seconds
        std::vector<std::string> threads;  // starts of thread names; empty: every thread
        bool realTime;                     // only its threads at real-time priority (a sound server's graph)
    };
    // The longest hold of one thread of a party between two looks.
    struct Held {
        double seconds = 0;
        std::string who;          // "the sound server's data-loop.0"
        bool stoodStill = false;  // its processor stood still, rather than it waited for one
        double look = 0;          // seconds between the two looks it fell between
        Clock::time_point at{};
        size_t party = 0;
        double bears = 0;

        // "the sound server's data-loop.0 waited 41 ms for a processor"
        std::string told() const {
            const std::string ms = std::to_string(int(seconds * 1000)) + " ms";
            if (stoodStill) return who + "'s processor stood still " + ms + " (no wait the kernel counts)";
            std::string s = who + " waited " + ms + " for a processor";
            // A late look may have summed waits that ended one after another.
            if (look > 0.02) s += " (within " + std::to_string(int(look * 1000)) + " ms)";
            return s;
        }
    };

    explicit ProcessorWait(std::vector<Party> parties) {
        for (Party& p : parties) add(std::move(p));
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        sched_getaffinity(0, sizeof allowed, &allowed);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &allowed)) continue;
            if (probeOf_.size() <= size_t(cpu)) probeOf_.resize(size_t(cpu) + 1, -1);
            probeOf_[size_t(cpu)] = int(probes_.size());
            probes_.push_back(std::make_unique<Probe>());
            probes_.back()->thread = std::thread([this, cpu, probe = probes_.back().get()] { runProbe(cpu, *probe); });
        }
        // The probes are this watch's own, never threads of the road.
        for (auto& probe : probes_)
            while (probe->tid == 0) std::this_thread::yield();
        thread_ = std::thread([this] { run(); });
    }
    ~ProcessorWait() {
        stop_ = true;
        thread_.join();
        for (auto& probe : probes_) probe->thread.join();
        for (auto& [key, task] : tasks_) {
            ::close(task.fd);
            ::close(task.statFd);
        }
    }
    ProcessorWait(const ProcessorWait&) = delete;
    ProcessorWait& operator=(const ProcessorWait&) = delete;

    // A process that joins the road later.
    void add(Party party) {
        if (party.pid == 0) party.pid = ::getpid();
        std::lock_guard lock(lock_);
        names_.push_back(party.name);
        bears_.push_back(party.bears);
        joining_.push_back(std::move(party));
        rescan_ = true;
    }

    // The hold that went furthest past what its party bears, over looks
    // made from `from` to `to`; nothing when none went past.
    std::optional<Held> beyondBearing(Clock::time_point from = {},
                                      Clock::time_point to = Clock::time_point::max()) const {
        std::lock_guard lock(lock_);
        std::optional<Held> most;
        for (const Held& h : helds_) {
            if (h.at < from || h.at > to || h.seconds <= h.bears) continue;
            if (!most || h.seconds / std::max(h.bears, 1e-3) > most->seconds / std::max(most->bears, 1e-3)) most = h;
        }
        return most;
    }
    // The longest hold of each party's threads over those looks, and what
    // each bears: "the app's mirola.aud.sock waited 3 ms for a processor
    // (it bears 20 ms), no thread of the recorder was held (...)".
    std::string told(Clock::time_point from = {}, Clock::time_point to = Clock::time_point::max()) const {
        std::lock_guard lock(lock_);
        std::vector<const Held*> most(names_.size(), nullptr);
        for (const Held& h : helds_)
            if (h.at >= from && h.at <= to && (!most[h.party] || h.seconds > most[h.party]->seconds)) most[h.party] = &h;
        std::string s;
        for (size_t p = 0; p < names_.size(); ++p) {
            if (!s.empty()) s += ", ";
            s += most[p] ? most[p]->told() : "no thread of " + names_[p] + " was held";
            s += " (it bears " + std::to_string(int(bears_[p] * 1000)) + " ms)";
        }
        return s;
    }

private:
    struct Task {
        int fd = -1;      // schedstat
        int statFd = -1;  // stat: the processor it last ran on
        size_t party = 0;
        std::string name;
        uint64_t waitedNs = 0;
        bool realTime = false;
        std::array<int, 4> cpus{-1, -1, -1, -1};  // where the last looks found it, latest first
        bool seen = false;
    };
    struct Probe {
        std::atomic<int64_t> stoodNs{0};  // the longest stand-still since the watch last took it
        std::atomic<pid_t> tid{0};
        std::thread thread;
    };
    struct Watched : Party {
        explicit Watched(Party p) : Party(std::move(p)) {}
        bool scanned = false;
    };

    // Wakes every 2 ms on its processor; a wake later than the wait the
    // kernel counted for it is the processor's stand-still.
    void runProbe(int cpu, Probe& probe) {
        probe.tid = pid_t(::gettid());
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        sched_param param{};
        param.sched_priority = 1;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);  // where allowed
        const int fd = ::open(processorwait::taskPath(::getpid(), probe.tid, "schedstat").c_str(), O_RDONLY | O_CLOEXEC);
        uint64_t ran = 0, waitedBefore = 0, waited = 0;
        processorwait::readCounts(fd, ran, waitedBefore);
        auto next = Clock::now();
        while (!stop_) {
            next += std::chrono::milliseconds(2);
            std::this_thread::sleep_until(next);
            const auto now = Clock::now();
            const int64_t late = std::chrono::duration_cast<std::chrono::nanoseconds>(now - next).count();
            if (!processorwait::readCounts(fd, ran, waited)) waited = waitedBefore;
            const int64_t stood = late - int64_t(waited - std::min(waited, waitedBefore));
            waitedBefore = waited;
            int64_t most = probe.stoodNs.load();
            while (stood > most && !probe.stoodNs.compare_exchange_weak(most, stood)) {
            }
            if (now - next > std::chrono::milliseconds(2)) next = now;  // a late wake is not made up for
        }
        ::close(fd);
    }

    void run() {
        sched_param param{};
        param.sched_priority = 1;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);  // where allowed
        const pid_t self = pid_t(::gettid());
        int looks = 0;
        auto last = Clock::now();
        std::vector<int64_t> stood(probes_.size());
        while (!stop_) {
            bool rescan = looks++ % 20 == 0;
            {
                std::lock_guard lock(lock_);
                rescan = rescan || rescan_;
                rescan_ = false;
            }
            if (rescan) scan(self);
            const auto now = Clock::now();
            for (size_t i = 0; i < probes_.size(); ++i) stood[i] = probes_[i]->stoodNs.exchange(0);
            std::vector<Held> most(parties_.size());
            for (auto it = tasks_.begin(); it != tasks_.end();) {
                Task& task = it->second;
                uint64_t ran = 0, waited = 0;
                if (!processorwait::readCounts(task.fd, ran, waited)) {
                    ::close(task.fd);
                    ::close(task.statFd);
                    it = tasks_.erase(it);
                    continue;
                }
                const double wait = double(waited - std::min(waited, task.waitedNs)) / 1e9;
                task.waitedNs = waited;
                ++it;
                if (!onRoad(task)) continue;
                // A thread woken after its processor stood still may run on
                // another at once, and that processor's probe may tell of it
                // a look later: the processors it was seen on lately count.
                std::rotate(task.cpus.rbegin(), task.cpus.rbegin() + 1, task.cpus.rend());
                task.cpus[0] = processorwait::lastProcessor(task.statFd);
                double still = 0;
                for (int cpu : task.cpus) still = std::max(still, stoodOn(stood, cpu));
                const double held = std::max(wait, still);
                if (held <= most[task.party].seconds) continue;
                most[task.party] = {held,
                                    parties_[task.party].name + "'s " + task.name,
                                    still > wait,
                                    std::chrono::duration<double>(now - last).count(),
                                    now,
                                    task.party,
                                    parties_[task.party].bears};
            }
            {
                std::lock_guard lock(lock_);
                for (const Held& h : most)
                    if (h.seconds >= 0.001) helds_.push_back(h);
            }
            last = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Finds threads that started and forgets those that ended. The threads
    // a process has when it is first looked at count their waits from then;
    // one found later counts its waits from its start.
    void scan(pid_t self) {
        {
            std::lock_guard lock(lock_);
            for (Party& party : joining_) parties_.emplace_back(std::move(party));
            joining_.clear();
        }
        for (auto& [key, task] : tasks_) task.seen = false;
        for (size_t p = 0; p < parties_.size(); ++p) {
            const pid_t pid = parties_[p].pid;
            const bool first = !parties_[p].scanned;
            parties_[p].scanned = true;
            DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
            if (!dir) continue;
            while (const dirent* e = ::readdir(dir)) {
                const pid_t tid = pid_t(std::atoi(e->d_name));
                if (tid <= 0 || tid == self || isProbe(pid, tid)) continue;
                auto [it, fresh] = tasks_.try_emplace({p, tid});
                Task& task = it->second;
                task.seen = true;
                task.party = p;
                // Threads name themselves and raise their priority after
                // they start: read again.
                task.name = commOf(pid, tid);
                if (!fresh) {
                    task.realTime = processorwait::realTime(task.statFd);
                    continue;
                }
                task.fd = ::open(processorwait::taskPath(pid, tid, "schedstat").c_str(), O_RDONLY | O_CLOEXEC);
                task.statFd = ::open(processorwait::taskPath(pid, tid, "stat").c_str(), O_RDONLY | O_CLOEXEC);
                uint64_t ran = 0;
                if (task.fd < 0 || task.statFd < 0 || (first && !processorwait::readCounts(task.fd, ran, task.waitedNs))) {
                    if (task.fd >= 0) ::close(task.fd);
                    if (task.statFd >= 0) ::close(task.statFd);
                    tasks_.erase(it);
                    continue;
                }
                task.realTime = processorwait::realTime(task.statFd);
            }
            ::closedir(dir);
        }
        for (auto it = tasks_.begin(); it != tasks_.end();) {
            if (it->second.seen) {
                ++it;
                continue;
            }
            ::close(it->second.fd);
            ::close(it->second.statFd);
            it = tasks_.erase(it);
        }
    }

    double stoodOn(const std::vector<int64_t>& stood, int cpu) const {
        const int probe = cpu >= 0 && size_t(cpu) < probeOf_.size() ? probeOf_[size_t(cpu)] : -1;
        return probe >= 0 ? double(stood[size_t(probe)]) / 1e9 : 0;
    }

    bool isProbe(pid_t pid, pid_t tid) const {
        if (pid != ::getpid()) return false;
        return std::any_of(probes_.begin(), probes_.end(), [&](const auto& probe) { return probe->tid == tid; });
    }

    static std::string commOf(pid_t pid, pid_t tid) {
        std::string name;
        if (FILE* f = std::fopen(processorwait::taskPath(pid, tid, "comm").c_str(), "re")) {
            char line[64] = {};
            if (std::fgets(line, sizeof line, f)) name = line;
            std::fclose(f);
        }
        while (!name.empty() && name.back() == '\n') name.pop_back();
        return name;
    }

    bool onRoad(const Task& task) const {
        const Party& party = parties_[task.party];
        if (party.realTime && !task.realTime) return false;
        return party.threads.empty() || std::any_of(party.threads.begin(), party.threads.end(), [&](const std::string& s) {
                   return task.name.rfind(s, 0) == 0;
               });
    }

    mutable std::mutex lock_;
    std::vector<Party> joining_;      // lock_
    std::vector<std::string> names_;  // lock_: each party's, for reports
    std::vector<double> bears_;       // lock_
    bool rescan_ = false;             // lock_
    std::vector<Held> helds_;         // lock_
    // Made in the constructor, then read only.
    std::vector<std::unique_ptr<Probe>> probes_;
    std::vector<int> probeOf_;  // by processor
    // The watch's own thread only.
    std::vector<Watched> parties_;
    std::map<std::pair<size_t, pid_t>, Task> tasks_;  // by party and thread
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace mirola::test
