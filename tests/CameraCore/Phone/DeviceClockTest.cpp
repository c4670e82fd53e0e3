#include "CameraCore/Phone/DeviceClock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace mirola;

namespace {

// An arrival at `at` with the given offset, for a phone time that makes it so.
void arrive(DeviceClock& c, double at, double offset) {
    c.observe(static_cast<uint64_t>(std::llround((at - offset) * 1e6)), at);
}

}  // namespace

TEST(DeviceClock, ArrivalOffsetIsTheLeastDelayedWithinTheWindow) {
    DeviceClock c(10, std::nullopt);
    EXPECT_EQ(c.hostTime(5), std::nullopt);
    EXPECT_EQ(c.roundTrip(), std::nullopt);
    EXPECT_EQ(c.arrivalOffset(), std::nullopt);
    EXPECT_FALSE(c.isRoundTripTimed());

    arrive(c, 100, 1.000);
    arrive(c, 101, 0.990);
    arrive(c, 102, 1.010);
    EXPECT_NEAR(*c.arrivalOffset(), 0.990, 1e-9);
    EXPECT_NEAR(*c.hostTime(2'000'000), 2.990, 1e-9);
    arrive(c, 111.5, 1.005);  // the 0.990 sample is now older than the window
    EXPECT_NEAR(*c.arrivalOffset(), 1.005, 1e-9);

    // A jump of more than 5 s starts over: the new sample alone remains.
    c.observeRoundTrip(111'000'000, 112.0, 111'010'000);
    arrive(c, 112, 6.6);
    EXPECT_NEAR(*c.arrivalOffset(), 6.6, 1e-9);
    EXPECT_EQ(c.roundTrip(), std::nullopt);
    arrive(c, 113, 6.7);
    EXPECT_NEAR(*c.arrivalOffset(), 6.6, 1e-9);

    // A block is timed by its end; a sample rate that is no rate is ignored.
    DeviceClock b(10, std::nullopt);
    b.observe(1'000'000, 480, 48000, 51.020);
    EXPECT_NEAR(*b.arrivalOffset(), 50.010, 1e-9);
    b.observe(1'000'000, 480, 0, 40);
    b.observe(1'000'000, 480, std::numeric_limits<double>::quiet_NaN(), 40);
    b.observe(1'000'000, std::numeric_limits<double>::infinity());
    EXPECT_NEAR(*b.arrivalOffset(), 50.010, 1e-9);
}

TEST(DeviceClock, ClockRoundsAreTrustedNearTheArrivalOffset) {
    DeviceClock c(10, std::nullopt);
    arrive(c, 100, 1.0);
    struct Case {
        const char* name;
        uint64_t sent, answered;
        double host;
        bool kept;
    };
    // Offset = host - midpoint; midpoint 99.0 s for sent 98.99 s, answered 99.01 s.
    const Case cases[] = {
        {"trip longer than a second", 98'400'000, 99'600'000, 100.0, false},
        {"answered before sent", 99'010'000, 98'990'000, 100.0, false},
        {"0.3 s below the arrival offset", 98'990'000, 99'010'000, 99.7, false},
        {"0.01 s above it", 98'990'000, 99'010'000, 100.01, true},
    };
    for (const Case& k : cases) {
        DeviceClock d = c;
        d.observeRoundTrip(k.sent, k.host, k.answered);
        EXPECT_EQ(d.roundTrip().has_value(), k.kept) << k.name;
        EXPECT_EQ(d.isRoundTripTimed(), k.kept) << k.name;
    }
    // Equal trips: the earlier round's offset is used.
    c.observeRoundTrip(98'990'000, 100.005, 99'010'000);
    c.observeRoundTrip(99'990'000, 101.000, 100'010'000);
    EXPECT_NEAR(*c.roundTrip(), 0.020, 1e-9);
    EXPECT_NEAR(*c.hostTime(0), 1.005, 1e-9);
    // Stamps near the top of the clock: the midpoint does not overflow.
    DeviceClock top(10, std::nullopt);
    const uint64_t high = std::numeric_limits<uint64_t>::max() - 10'000;
    top.observeRoundTrip(high, 5.0, high + 10'000);
    ASSERT_TRUE(top.roundTrip());
    EXPECT_NEAR(*top.hostTime(high), 5.0 - 0.005, 1e-3 + 1e-9 * double(high) / 1e6);
}

TEST(DeviceClock, SlewMovesTheSmoothedOffsetAtMostByTheLimit) {
    struct Case {
        double since;
        double target;
        double smoothed;
    };
    const Case cases[] = {{0.5, 1.030, 1.001}, {3.0, 1.030, 1.002}, {0.5, 1.060, 1.060}, {0.5, 1.0005, 1.0005}};
    for (const Case& k : cases) {
        DeviceClock c(0.1, 0.002);
        arrive(c, 100, 1.000);
        ASSERT_NEAR(*c.smoothed(), 1.000, 1e-12);
        // The window of 0.1 s lets the new arrival stand alone as the target.
        arrive(c, 100 + k.since, k.target);
        EXPECT_NEAR(*c.smoothed(), k.smoothed, 1e-9) << k.since << " " << k.target;
        EXPECT_NEAR(*c.hostTime(0), k.smoothed, 1e-9);
    }
}

TEST(ClockRound, HeaderTextBothWays) {
    EXPECT_EQ((ClockRound{100, 5000, 300}).header(), "100,5000,300");
    struct Case {
        const char* text;
        std::optional<ClockRound> round;
    };
    const Case cases[] = {
        {"1,2,3", ClockRound{1, 2, 3}},         {" 1 , 2 , 3 ", ClockRound{1, 2, 3}},
        {"1,,2,3", ClockRound{1, 2, 3}},        {"+1,2,+3", ClockRound{1, 2, 3}},
        {"1,2", std::nullopt},                  {"1,2,3,4", std::nullopt},
        {"3,2,1", std::nullopt},                {"a,2,3", std::nullopt},
        {"1,2,3\n", std::nullopt},              {"-1,2,3", std::nullopt},
        {"1,2,18446744073709551616", std::nullopt}, {"+,2,3", std::nullopt},
        {"1, ,2,3", std::nullopt},              {"1,\t,2,3", std::nullopt},
    };
    for (const Case& k : cases) EXPECT_EQ(ClockRound::parse(k.text), k.round) << k.text;
}

TEST(ClockStamps, KeepRedeemOnceAndForget) {
    ClockStamps one(0);
    one.issued(1, "a");
    one.issued(2, "a");
    EXPECT_EQ(one.issued().at("a"), std::vector<uint64_t>{2});
    ClockStamps two(2);
    for (uint64_t s : {1, 2, 3}) two.issued(s, "a");
    EXPECT_EQ(two.issued().at("a"), (std::vector<uint64_t>{2, 3}));
    EXPECT_TRUE(two.redeem(2, "a"));
    EXPECT_FALSE(two.redeem(2, "a"));
    EXPECT_FALSE(two.redeem(3, "b"));
    two.forget("a");
    EXPECT_FALSE(two.redeem(3, "a"));
}
