#include "Platform/Clock/Clock.h"

#include <time.h>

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

}  // namespace
}  // namespace mirola
