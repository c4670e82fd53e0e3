/*
 * Checks PictureHold, a queue that delays pictures by a hold which moves slowly toward a target. A
 * push moves the hold and returns the time at which the picture is due; take hands out what is
 * due. Times are passed in, so the tests run without a clock.
 */
#include "CameraCore/Camera/PictureHold.h"

#include <cmath>

#include <gtest/gtest.h>

namespace mirola {
namespace {

TEST(PictureHold, FirstPictureTakesTheTargetThenTheHoldGlides) {
    PictureHold<int> hold;
    hold.setTarget(0.25);
    EXPECT_DOUBLE_EQ(hold.push(0, 10.0), 10.25) << "the first push takes the target at once";

    // A steady 30 pictures a second after the target drops to 0: 1/3000 s less per picture.
    hold.setTarget(0);
    double t = 10.0;
    int pictures = 0;
    // 0.25 s at 1/3000 s per picture takes 750 pictures, or 25 seconds. The limit of 10000 ends
    // the loop if the hold never reaches 0.
    while (hold.hold() > 0 && pictures < 10000) {
        t += 1.0 / 30;
        hold.push(++pictures, t);
    }
    EXPECT_NEAR(t - 10.0, 25.0, 0.1) << "0.25 s at 0.01 s per second";
    EXPECT_EQ(hold.hold(), 0);
}

TEST(PictureHold, GapsTargetsAndDueOrder) {
    struct Case {
        const char* name;
        double startTarget;
        double newTarget;
        double gap;
        double wantHold;
    } cases[] = {
        {"a gap over 1 s jumps to the target", 0.4, 0.0, 1.5, 0.0},
        {"a 1 s gap glides 0.01 s", 0.3, 0.0, 1.0, 0.29},
        {"gliding up stops at the target", 0.0, 0.005, 1.0, 0.005},
        {"a clock that went back glides nothing", 0.2, 0.0, -3.0, 0.2},
        {"a target over the range is cut to 0.4", 0.4, 9.0, 0.5, 0.4},
        {"a NaN target reads as none", 0.0, NAN, 2.0, 0.0},
    };
    for (const auto& c : cases) {
        PictureHold<int> hold;
        hold.setTarget(c.startTarget);
        hold.push(1, 100.0);
        hold.setTarget(c.newTarget);
        hold.push(2, 100.0 + c.gap);
        EXPECT_NEAR(hold.hold(), c.wantHold, 1e-9) << c.name;
    }
}

TEST(PictureHold, TakeGivesTheNewestDuePictureAndCountsTheSkipped) {
    PictureHold<int> hold;
    hold.setTarget(0.1);
    hold.push(1, 0.0);
    hold.push(2, 0.033);
    hold.push(3, 0.066);
    // With a hold of 0.1 the pictures are due at 0.1, 0.133, 0.166 and 0.6, so the last is still
    // waiting at 0.2.
    hold.push(4, 0.5);
    EXPECT_FALSE(hold.take(0.09).has_value());
    EXPECT_EQ(hold.nextDue(), 0.1);
    EXPECT_EQ(hold.take(0.2), 3) << "three were due: the newest goes out";
    EXPECT_EQ(hold.skipped(), 2);
    EXPECT_FALSE(hold.take(0.2).has_value()) << "the steps of the skipped ones find nothing";
    EXPECT_EQ(hold.waitingCount(), 1u);
    EXPECT_FALSE(hold.isIdle());
    EXPECT_EQ(hold.take(10.0), 4);
    EXPECT_TRUE(hold.isEmpty());
    hold.setTarget(0);
    // No push follows to bring the hold down from 0.1 to the new target, so settle is called
    // before asking for idleness.
    hold.settle();
    EXPECT_TRUE(hold.isIdle());
}

TEST(PictureHold, TargetFromThePlayoutDelay) {
    EXPECT_EQ(PictureHold<int>::target(0.12, false), 0) << "no call uses the phone's microphone";
    // The target is the playout delay plus 0.1 s. A negative delay counts as 0, and 2.1 is cut to
    // 0.4.
    EXPECT_NEAR(PictureHold<int>::target(0.12, true), 0.22, 1e-12);
    EXPECT_NEAR(PictureHold<int>::target(-1, true), 0.1, 1e-12);
    EXPECT_EQ(PictureHold<int>::target(2, true), 0.4);
}

}  // namespace
}  // namespace mirola
