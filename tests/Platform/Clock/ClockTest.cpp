#include "Platform/Clock/Clock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace mirola {
namespace {

// Each clock must read the base it names: compare against the kernel's own
// reading taken just before and after.
TEST(Clock, ReadsTheNamedTimeBases) {
    auto read = [](clockid_t id) {
        timespec ts{};
        clock_gettime(id, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    };
    struct Case {
        const char* name;
        ClockFn clock;
        clockid_t id;
    };
    const Case cases[] = {
        {"camera", clocks::camera(), CLOCK_BOOTTIME},
        {"uptime", clocks::monotonic(), CLOCK_MONOTONIC},
        {"wall", clocks::wallClock(), CLOCK_REALTIME},
    };
    for (const auto& c : cases) {
        double before = read(c.id);
        double value = c.clock();
        double after = read(c.id);
        EXPECT_LE(before, value + 1e-6) << c.name;  // doubles of ~1.8e9 s carry ~0.2 us
        EXPECT_LE(value, after + 1e-6) << c.name;
    }
    // BOOTTIME includes time suspended, so it is never behind MONOTONIC.
    EXPECT_GE(CameraClock::now() + 1e-6, clocks::uptime());
    EXPECT_GT(clocks::wall(), 1.6e9);  // after 2020: a real calendar time, not uptime
}

// A process stopped and continued, as a debugger or Ctrl-Z and fg do, counts
// the continue once it is asked; a process never stopped counts none.
TEST(Clock, ContinuesAfterAStopAreCounted) {
    int ready[2], go[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const uint64_t before = clocks::timesContinued();
        char c = 0;
        if (::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) ::_exit(100);
        ::_exit(static_cast<int>(clocks::timesContinued() - before));
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(::kill(child, SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status));
    ASSERT_EQ(::kill(child, SIGCONT), 0);
    ASSERT_EQ(::write(go[1], &c, 1), 1);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
    EXPECT_EQ(clocks::timesContinued(), 0u);
}

}  // namespace
}  // namespace mirola
