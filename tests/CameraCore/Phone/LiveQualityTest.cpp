/*
 * Checks the choices behind a live stream: the picture shape for each destination, the quality
 * rung the connection and heat allow, and the moment sound and picture may start. A lower rung
 * number means a higher bitrate, so stepping down raises the index. Times are passed in with each
 * call, so seconds of streaming are played through at once. LiveQuality and StreamStart keep state
 * between calls, and most cases start from a fresh object.
 */
#include "CameraCore/Phone/LiveQuality.h"

#include <gtest/gtest.h>

#include "CameraCore/Phone/StreamStart.h"

using namespace mirola;

TEST(LiveDestination, TableAndShapes) {
    for (LiveDestination d : LiveDestinations::allCases)
        EXPECT_EQ(LiveDestinations::fromRawValue(LiveDestinations::rawValue(d)), d);
    EXPECT_EQ(LiveDestinations::fromRawValue("YouTube"), std::nullopt);
    EXPECT_EQ(LiveDestinations::name(LiveDestination::x), "X");
    EXPECT_FALSE(LiveDestinations::remembersKey(LiveDestination::instagram));
    EXPECT_TRUE(LiveDestinations::horizontalOnly(LiveDestination::facebook));
    EXPECT_EQ(LiveDestinations::ingest(LiveDestination::custom), std::nullopt);
    EXPECT_TRUE(LiveDestinations::ingest(LiveDestination::twitch)->starts_with("rtmps://"));
    EXPECT_EQ(LiveDestinations::help(LiveDestination::twitch), "Creator Dashboard, persistent key, 13+.");
    using S = ProgramShape;
    EXPECT_EQ(LiveDestinations::shape(LiveDestination::facebook, S::vertical, true, false), S::horizontal);
    EXPECT_EQ(LiveDestinations::shape(LiveDestination::instagram, S::vertical, true, false), S::vertical);
    EXPECT_EQ(LiveDestinations::shape(LiveDestination::instagram, S::horizontal, false, false), S::vertical);
    // With these two flags vertical holds for each destination, even Facebook, which was turned to
    // horizontal above.
    for (LiveDestination d : LiveDestinations::allCases)
        EXPECT_EQ(LiveDestinations::shape(d, S::vertical, false, true), S::vertical);
}

TEST(LiveQuality, StepsDownWhenSlowAndUpAfterLongHealth) {
    EXPECT_EQ(LiveQuality(-3).index(), 0);
    EXPECT_EQ(LiveQuality(9).index(), 5);
    EXPECT_EQ(LiveQuality::startRung(std::nullopt), 2);
    // With no measured rate the start is rung 2. 6e6 just reaches rung 1, and 5.9e6 falls back to
    // 2.
    EXPECT_EQ(LiveQuality::startRung(9e6), 0);
    EXPECT_EQ(LiveQuality::startRung(6e6), 1);
    EXPECT_EQ(LiveQuality::startRung(5.9e6), 2);

    LiveQuality q(2);
    // 2.5e6 is below this rung's 3.5e6. The six slow reports from 0 to 2.5 s change nothing; the
    // one at 3 s steps down. Steps of 0.5 are exact in a double, so the loop ends where meant.
    for (double t = 0; t < 3; t += 0.5) EXPECT_EQ(q.report(2.5e6, 0, t).bitrate, 3500000) << t;
    EXPECT_EQ(q.report(2.5e6, 0, 3).bitrate, 2500000);
    // Backlog over 2 s steps down at once, but not twice within 2 s.
    LiveQuality b(2);
    // Two seconds at 3.5e6 bits per second are 7e6 bits or 875'000 bytes, so a backlog of 875'001
    // is just over.
    EXPECT_EQ(b.report(3.5e6, 875001, 10).bitrate, 2500000);
    EXPECT_EQ(b.report(3.5e6, 10e6, 11).bitrate, 2500000);
    EXPECT_EQ(b.report(3.5e6, 10e6, 12).bitrate, 2000000);
    // At the bottom a due step stays at rung 5 but restarts the 2 s spacing.
    LiveQuality bottom(5);
    bottom.report(0, 1e9, 0);
    EXPECT_EQ(bottom.index(), 5);
    EXPECT_EQ(bottom.steppedAt(), 0.0);
    bottom.report(0, 1e9, 1.5);  // within 2 s of that step: no new step
    EXPECT_EQ(bottom.steppedAt(), 0.0);
    bottom.report(0, 1e9, 2);  // 2 s after it: a new step, the spacing starts again
    EXPECT_EQ(bottom.steppedAt(), 2.0);
    bottom.report(0, 1e9, 3.5);
    EXPECT_EQ(bottom.steppedAt(), 2.0);
    EXPECT_EQ(bottom.index(), 5);

    LiveQuality healthy(3);
    for (double t = 0; t < 30; t += 1) healthy.report(2.5e6, 0, t);
    EXPECT_EQ(healthy.index(), 3);
    // The reports up to 29 s are not enough; the one at 30 s completes the healthy stretch and
    // earns one rung.
    healthy.report(2.5e6, 0, 30);
    EXPECT_EQ(healthy.index(), 2);
    LiveQuality floored(3);
    floored.setFloor(3);
    for (double t = 0; t <= 31; t += 1) floored.report(2.5e6, 0, t);
    EXPECT_EQ(floored.index(), 3);

    LiveQuality hot(1);
    hot.setFloor(4);
    // Raising the floor moves the rung at once, from 1 to 4. Lowering it merely permits a climb,
    // which still takes 30 s of health and gains one rung, to 3.
    EXPECT_EQ(hot.index(), 4);
    hot.setFloor(0);
    hot.report(2e6, 0, 0);
    EXPECT_EQ(hot.index(), 4);
    hot.report(2e6, 0, 30);
    EXPECT_EQ(hot.index(), 3);

    EXPECT_EQ(HeatPolicy::cameraEdgeCap(1, false), std::nullopt);
    EXPECT_EQ(HeatPolicy::cameraEdgeCap(2, true), std::nullopt);
    // The second argument lifts the cap at level 2, but not at level 5.
    EXPECT_EQ(HeatPolicy::cameraEdgeCap(2, false), 960);
    EXPECT_EQ(HeatPolicy::cameraEdgeCap(5, true), 640);
    EXPECT_EQ(HeatPolicy::rungFloor(2), 2);
    EXPECT_EQ(HeatPolicy::rungFloor(3), 4);
}

TEST(StreamStart, FormatsHoldingLeadAndPictureWait) {
    using Start = StreamStart<int>;
    Start s(0.5, 2, 1, 48000);
    EXPECT_FALSE(s.isWaitingToStart());
    s.restart();
    // After a restart the first sound chunk and the first picture go straight out, and later ones
    // are held back. Of the 25 chunks of 0.1 s that follow, 20 are kept, which is the 2 s given as
    // the second argument.
    EXPECT_EQ(s.audio(1, 0, 4800).size(), 1u);
    EXPECT_TRUE(s.video(0.1).send);
    EXPECT_FALSE(s.video(0.2).send);
    for (int i = 0; i < 25; ++i) EXPECT_TRUE(s.audio(i, 1 + 0.1 * i, 4800).empty());
    EXPECT_EQ(s.heldCount(), 20u);

    // Published; chunks of 0.125 s from 9.0 to 9.875, a picture at 10.0.
    Start p(0.5, 2, 10, 48000);
    p.restart();
    p.audio(0, 0, 1);
    p.video(0);
    p.published();
    // 6000 samples at 48000 a second last 0.125 s. Sound has to begin 0.5 s before the picture at
    // 10.0, so chunks 4 to 7 come out, from 9.5 on. The picture wait of 10 s keeps the sound from
    // opening alone.
    for (int i = 0; i < 8; ++i) p.audio(i, 9.0 + 0.125 * i, 6000);
    auto answer = p.video(10.0);
    EXPECT_TRUE(answer.send);
    ASSERT_EQ(answer.sound.size(), 4u);
    EXPECT_EQ(answer.sound[0].chunk, 4);
    EXPECT_EQ(answer.sound[0].skip, 0);
    EXPECT_DOUBLE_EQ(answer.sound[0].start, 9.5);
    EXPECT_FALSE(p.isWaitingToStart());

    Start cut(0.5, 2, 10, 48000);
    cut.published();
    // This chunk runs from 9.4375 to 9.5625. Its first 0.0625 s, or 3000 samples, lie before 9.5
    // and are skipped.
    cut.audio(7, 9.4375, 6000);
    auto first = cut.video(10.0).sound;
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].skip, 3000);
    EXPECT_DOUBLE_EQ(first[0].start, 9.5);

    // Not enough sound held: sound starts at t - lead when it comes.
    Start late(0.5, 2, 10, 48000);
    late.published();
    late.audio(1, 9.0, 12000);  // ends at 9.25
    EXPECT_TRUE(late.video(10.0).sound.empty());
    EXPECT_TRUE(late.isWaitingToStart());
    EXPECT_TRUE(late.audio(2, 9.375, 6000).empty());  // ends at exactly 9.5
    auto opened = late.audio(3, 9.4375, 6000);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].skip, 3000);
    EXPECT_FALSE(late.isWaitingToStart());

    // No picture: a second of sound after publishing opens with sound alone.
    Start quiet(0.5, 2, 1, 48000);
    quiet.published();
    EXPECT_TRUE(quiet.audio(1, 0, 24000).empty());
    // The two chunks of 0.5 s fill the wait of 1 s, so the second call releases both, the held one
    // included.
    auto released = quiet.audio(2, 0.5, 24000);
    EXPECT_EQ(released.size(), 2u);
    EXPECT_FALSE(quiet.isWaitingToStart());
}
