// What "Mirola Mic" lost on its way is told at most once a minute, with what
// was lost since the line before, the app's own stop, the server's part and
// the feed's apart.
#include "Sources/AppCore/FeedLossLog.h"

#include <gtest/gtest.h>

namespace mirola {
namespace {

TEST(FeedLossLog, OneLineAMinuteWhileItHappensWithWhatWasLostSince) {
    FeedLossLog log;
    FeedLosses totals;
    EXPECT_FALSE(log.look(totals, 100));  // recording starts: nothing lost
    totals.serverLate = 2;
    auto line = log.look(totals, 110);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "Mirola Mic: the sound skipped in the last 10 s: the sound server came late 2 times");
    // More within the minute waits for the next line; nothing new says nothing.
    totals.ranDry = 1;
    totals.dropped = 960;
    EXPECT_FALSE(log.look(totals, 120));
    EXPECT_FALSE(log.look(totals, 169));
    line = log.look(totals, 170);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "Mirola Mic: the sound skipped in the last 60 s: the feed ran dry 1 time and cut 20 ms to keep "
                     "its delay short");
    EXPECT_FALSE(log.look(totals, 400));
    // An hour of calm, then PulseAudio's pipe full for a moment: told at once.
    totals.serverMissed = 4800;
    totals.serverLate = 3;
    line = log.look(totals, 4000);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "Mirola Mic: the sound skipped in the last 3830 s: the sound server came late 1 time and did not "
                     "take 100 ms in time");
    // The app's own stop is its own, apart from the server's part.
    totals.appStops = 1;
    totals.appStoppedMs = 11540;
    totals.serverMissed += 960;
    line = log.look(totals, 4100);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "Mirola Mic: the sound skipped in the last 100 s: the app itself stood still 11.5 s; the sound "
                     "server did not take 20 ms in time");
}

}  // namespace
}  // namespace mirola
