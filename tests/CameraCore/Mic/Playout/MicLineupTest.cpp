/*
 * Exercises how live phones are ordered, aligned and expired, using synthetic audio at 48 samples
 * per ms. MicLineup keeps who was heard, who is on and the delay of each phone, while MicAligner
 * works from fed audio and reports the lag between two phones in samples. The two meet only
 * through the callback given to realignIfDue, so some tests pass canned lags and one passes real
 * measurements. Times are plain arguments in seconds, so no test waits on a clock.
 */
#include "CameraCore/Mic/Playout/MicLineup.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace mirola {
namespace {

// Loud syllables at pseudo-random times, silence between: clear onsets.
std::vector<float> speech(int ms, int shiftMs) {
    std::vector<float> s(static_cast<size_t>(ms) * 48, 0.0f);
    for (int m = 0; m < ms; ++m) {
        // The pattern depends only on m - shiftMs, so a positive shift yields the same syllables
        // later. Adding 100000 keeps the sum positive before the unsigned cast: at m = 0 with a
        // shift of 40 it is 99960, syllable 4998.
        const uint32_t src = static_cast<uint32_t>(m - shiftMs + 100000) / 20;  // 20 ms syllables
        const bool on = ((src * 2654435761u) >> 13) % 3 == 0;
        for (int k = 0; k < 48; ++k) s[static_cast<size_t>(m * 48 + k)] = on ? 0.5f : 0.0f;
    }
    return s;
}

TEST(MicLineup, LivePhonesAndTheOnOrder) {
    MicLineup lineup;
    EXPECT_TRUE(lineup.heard("a", 1.0));
    EXPECT_FALSE(lineup.heard("a", 1.5));
    // Switching c off before it is first heard must stick: c then counts as live but stays out of
    // liveOn.
    lineup.setOn("c", false);
    EXPECT_TRUE(lineup.heard("b", 1.0));
    EXPECT_TRUE(lineup.heard("c", 1.0));
    EXPECT_EQ(lineup.live(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(lineup.liveOn(), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(lineup.isHeard("c"));
    EXPECT_TRUE(lineup.usesMixer());

    lineup.setOn("a", false);
    EXPECT_EQ(lineup.reference(), "b");
    lineup.setOn("a", true);
    // Switching a back on puts it at the end of the on order, so b remains the reference.
    EXPECT_EQ(lineup.liveOn(), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(*lineup.lastHeard("a"), 1.5);
    EXPECT_FALSE(lineup.lastHeard("z"));
}

TEST(MicLineup, QuietPhonesExpireAndLoseTheirAutomaticDelay) {
    MicLineup lineup;
    lineup.heard("a", 0.0);
    lineup.heard("b", 0.0);
    lineup.heard("c", 0.0);
    lineup.setManualDelay("b", 480);
    // Give c an automatic delay through a realign.
    lineup.realignIfDue(10.0, [](auto&, auto&) { return std::optional<int>(); });
    // The call at 10.0 only started the clock, so this one, five seconds later, is the first that
    // can apply a lag.
    lineup.realignIfDue(15.0, [](const std::string& id, auto&) { return id == "c" ? std::optional<int>(-960) : std::nullopt; });
    ASSERT_EQ(lineup.delay("c"), 960);  // c leads the reference by 20 ms
    ASSERT_EQ(lineup.delay("a"), 0);
    lineup.heard("a", 1.0);  // a speaks later than the others
    EXPECT_TRUE(lineup.expire(3.0).empty());
    // A phone silent for exactly 3 s is kept and one silent for 3.01 s goes; a, heard at 1.0, has
    // been silent for only 2.01 s.
    const std::vector<std::string> gone = lineup.expire(3.01);
    EXPECT_EQ(gone, (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(lineup.live(), std::vector<std::string>{"a"});
    EXPECT_EQ(lineup.delay("b"), 480);  // the manual delay stays
    EXPECT_FALSE(lineup.isAuto("b"));
    EXPECT_EQ(lineup.delay("c"), 0);
}

TEST(MicLineup, ManualDelayIsClamped) {
    const struct {
        std::optional<int> samples;
        int delay;
        bool isAuto;
    } cases[] = {{20000, 14400, false}, {-5, 0, false}, {960, 960, false}, {std::nullopt, 0, true}};
    for (const auto& c : cases) {
        MicLineup lineup;
        // Starting from 100 shows that nullopt clears an earlier manual delay rather than merely
        // leaving a default in place.
        lineup.setManualDelay("a", 100);
        lineup.setManualDelay("a", c.samples);
        EXPECT_EQ(lineup.delay("a"), c.delay);
        EXPECT_EQ(lineup.isAuto("a"), c.isAuto);
    }
}

TEST(MicAligner, LagOfALaterPhone) {
    MicAligner aligner;
    aligner.feed("ref", speech(2500, 0));
    aligner.feed("late", speech(2500, 40));
    aligner.feed("early", speech(2500, -25));
    // 40 ms * 48 = 1920 samples; a phone ahead of the reference gets a negative lag, -25 * 48 =
    // -1200.
    EXPECT_EQ(aligner.lag("late", "ref"), 1920);
    EXPECT_EQ(aligner.lag("early", "ref"), -1200);
    EXPECT_FALSE(aligner.lag("late", "nobody"));
    aligner.remove("late");
    EXPECT_FALSE(aligner.lag("late", "ref"));
    EXPECT_LE(aligner.track("ref")->envelope.size(), 4000u);
}

TEST(MicAligner, NoLagWithoutEnoughOrClearSound) {
    const struct {
        const char* what;
        std::vector<float> ref;
        std::vector<float> phone;
    } cases[] = {
        {"999 ms", speech(999, 0), speech(999, 10)},
        {"flat", std::vector<float>(48 * 2000, 0.3f), std::vector<float>(48 * 2000, 0.3f)},
        {"silence", std::vector<float>(48 * 2000, 0.0f), speech(2000, 0)},
    };
    for (const auto& c : cases) {
        MicAligner aligner;
        aligner.feed("ref", c.ref);
        aligner.feed("phone", c.phone);
        EXPECT_FALSE(aligner.lag("phone", "ref")) << c.what;
    }
    // Constant input has no variance to normalise by. The exact comparison with 0 would also fail
    // on NaN.
    const std::vector<double> flat(1999, 0.0);
    for (double v : MicAligner::correlations(flat, flat)) ASSERT_EQ(v, 0.0);
}

// The earlier phone is delayed to line up with the later one; changes under
// 5 ms are not applied.
TEST(MicLineup, RealignDelaysTheEarlierPhones) {
    MicAligner aligner;
    aligner.feed("a", speech(2500, 0));
    aligner.feed("b", speech(2500, 40));
    MicLineup lineup;
    lineup.heard("a", 0.0);
    lineup.heard("b", 0.0);
    auto measured = [&](const std::string& id, const std::string& ref) { return aligner.lag(id, ref); };
    EXPECT_FALSE(lineup.realignIfDue(0.0, measured));  // starts the clock
    EXPECT_FALSE(lineup.realignIfDue(4.9, measured));
    EXPECT_TRUE(lineup.realignIfDue(5.0, measured));
    // The lags against a are 0 and 1920, so a waits 1920 - 0 and b, the latest, waits 1920 - 1920
    // = 0.
    EXPECT_EQ(lineup.delay("a"), 1920);
    EXPECT_EQ(lineup.delay("b"), 0);
    EXPECT_TRUE(lineup.isAuto("a"));

    // With a's delay in force b now seems 100 samples early: too small a change.
    auto inForce = [](const std::string& id) { return id == "a" ? 1920 : 0; };
    auto residual = [](const std::string&, const std::string&) { return std::optional<int>(-100); };
    // A round is due again at 10.0, so the refusal comes from the size of the change: 100 samples
    // is about 2 ms, under the 240 samples that make 5 ms.
    EXPECT_FALSE(lineup.realignIfDue(10.0, residual, inForce));
    EXPECT_EQ(lineup.delay("a"), 1920);
    // A lag measured against a reference that has since changed is ignored.
    MicLineup three;
    for (const char* id : {"a", "b", "c"}) three.heard(id, 0.0);
    auto noLag = [](auto&, auto&) { return std::optional<int>(); };
    three.realignIfDue(0.0, noLag);
    // This lag for c is taken while a, heard first, is the reference. If it still counted at 5.0,
    // when b has taken over, b would be delayed by 2400.
    three.realignIfDue(1.0, [](const std::string& id, auto&) { return id == "c" ? std::optional<int>(2400) : std::nullopt; });
    three.setOn("a", false);
    EXPECT_FALSE(three.realignIfDue(5.0, noLag));
    EXPECT_EQ(three.delay("b"), 0);
}

}  // namespace
}  // namespace mirola
