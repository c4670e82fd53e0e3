/*
 * Pins the times a program tap gives the pictures handed through it. A tap is first set with
 * restart, which fixes the earliest time it may give; time is then called once per hand, in order,
 * because each answer depends on the picture, moment and time of the hand before.
 */
#include "CameraCore/Camera/ProgramTapTimes.h"

#include <gtest/gtest.h>

#include <vector>

namespace mirola {
namespace {

TEST(ProgramTapTimes, APictureCarriesWhenItsNewestInputCameIn) {
    // One call to time, with the answer expected in want; newerComing tells that a later picture
    // is already being decoded.
    struct Hand {
        uint64_t composition;
        double madeFrom, now, want;
        bool newerComing = false;
    };
    struct Case {
        const char* name;
        std::vector<Hand> hands;
    };
    // The smallest step is 1 ms. A repeat normally gives 10.020 + (10.083 - 10.050) = 10.053,
    // while an input at 10.100 after a last time of 10.170 gives 10.171.
    const Case cases[] = {
        {"each new picture at its input's time, however late it is handed",
         {{1, 10.020, 10.050, 10.020}, {2, 10.053, 10.150, 10.053}, {3, 10.086, 10.183, 10.086}}},
        {"a picture handed again moves on by the time since it was handed",
         {{1, 10.020, 10.050, 10.020}, {1, 10.020, 10.083, 10.053}, {1, 10.020, 10.116, 10.086}}},
        {"a picture of inputs older than the last time handed comes just after it",
         {{1, 10.020, 10.050, 10.020}, {1, 10.020, 10.200, 10.170}, {2, 10.100, 10.230, 10.171}}},
        {"a picture handed again while a newer one is decoded stays just after its last time",
         {{1, 10.020, 10.050, 10.020},
          {1, 10.020, 10.083, 10.021, true},
          {1, 10.020, 10.116, 10.022, true},
          {2, 10.040, 10.150, 10.040}}},
        {"two hands at one moment still step on", {{1, 10.020, 10.050, 10.020}, {1, 10.020, 10.050, 10.021}}},
        {"nothing lies before the tap was set", {{1, 9.000, 10.030, 10.000}, {2, 9.500, 10.063, 10.001}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramTapTimes times;
        times.restart(10.0);
        for (const Hand& h : c.hands)
            EXPECT_NEAR(times.time(h.composition, h.madeFrom, h.now, h.newerComing), h.want, 1e-9);
    }
}

// A tap set anew (the next take) starts from its own time, even with the
// picture it was handed last.
TEST(ProgramTapTimes, ARestartBeginsAfresh) {
    ProgramTapTimes times;
    times.restart(10.0);
    EXPECT_DOUBLE_EQ(times.time(1, 10.5, 10.6), 10.5);
    // The input time 10.5 now lies before the new start, so the answer is raised to 20.0.
    times.restart(20.0);
    EXPECT_DOUBLE_EQ(times.time(1, 10.5, 20.05), 20.0);
}

}  // namespace
}  // namespace mirola
