#include "CameraCore/Vantry/AutoSwitch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace mirola {
namespace {

using Levels = std::map<std::string, double>;
const auto layout = AutoDecision::layout();
AutoDecision solo(const char* id) { return AutoDecision::solo(id); }

// Feeds the switcher every 0.1 s, as the model's level timer does, and keeps
// each decision by its tenth of a second.
class Script {
public:
    explicit Script(std::set<std::string> counted = {"A", "B"}) : counted_(std::move(counted)) {}

    // Feeds at every tenth from the next one up to `to` (inclusive).
    void run(double to, const std::function<Levels(double)>& levels) {
        while (next_ <= std::lround(to * 10)) {
            const double t = static_cast<double>(next_) * 0.1;
            decisions_[next_] = engine.feed(levels(t), counted_, t);
            ++next_;
        }
    }
    void skipTo(double t) { next_ = std::lround(t * 10); }
    void setCounted(std::set<std::string> counted) { counted_ = std::move(counted); }
    AutoDecision at(double t) const { return decisions_.at(std::lround(t * 10)); }
    // The first tenth at which the decision was `d`, or -1.
    double firstAt(const AutoDecision& d) const {
        for (const auto& [k, decision] : decisions_) {
            if (decision == d) return static_cast<double>(k) * 0.1;
        }
        return -1;
    }

    AutoSwitch engine;

private:
    std::set<std::string> counted_;
    std::map<long, AutoDecision> decisions_;
    long next_ = 0;
};

Levels constant(Levels levels) { return levels; }

TEST(AutoSwitch, WhoIsAClearWinner) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        Levels levels;
        AutoDecision after2s;
    };
    const std::vector<Case> cases{
        {"a lone device", {{"A", -30}}, solo("A")},
        {"4 dB apart", {{"A", -20}, {"B", -24}}, layout},
        {"6 dB apart", {{"A", -20}, {"B", -26}}, solo("A")},
        {"below the floor", {{"A", -53}}, layout},
        {"at the floor", {{"A", -52}}, solo("A")},
        {"equal levels", {{"A", -20}, {"B", -20}}, layout},
        {"an uncounted device is ignored", {{"A", -20}, {"Z", -10}}, solo("A")},
        {"no level is silence", {{"B", -60}}, layout},
        {"NaN is no level", {{"A", nan}}, layout},
        {"infinity is no level", {{"A", inf}, {"B", -30}}, solo("B")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        script.run(2.0, [&](double) { return c.levels; });
        EXPECT_EQ(script.at(2.0), c.after2s);
    }
}

TEST(AutoSwitch, CutsAfterALeadOfOneAndAHalfSeconds) {
    Script script({"A"});
    script.run(3.0, [](double) { return constant({{"A", -30}}); });
    EXPECT_EQ(script.at(0.0), layout);
    EXPECT_EQ(script.engine.leader(), "A");
    EXPECT_EQ(script.at(1.4), layout);
    EXPECT_EQ(script.firstAt(solo("A")), 1.5);

    // Times summed feed by feed land a hair off the tenths: A starts talking
    // at feed 28 (2.800000000000001 s) and feed 43 (4.300000000000001 s) is
    // still 1.5 s later.
    AutoSwitch summed;
    double t = 0;
    int soloAt = -1;
    for (int feed = 0; feed < 60 && soloAt < 0; ++feed, t += 0.1) {
        const Levels levels = feed < 28 ? Levels{} : Levels{{"A", -30}};
        if (summed.feed(levels, {"A"}, t).isSolo()) soloAt = feed;
    }
    EXPECT_EQ(soloAt, 43);
}

TEST(AutoSwitch, HoldsEachCutForThreeSeconds) {
    Script script;
    script.run(1.5, [](double) { return constant({{"A", -20}, {"B", -60}}); });
    ASSERT_EQ(script.at(1.5), solo("A"));
    // B takes over at once; it has led 1.5 s by 3.1 s, but A's cut holds until 4.5 s.
    script.run(6.0, [](double) { return constant({{"A", -60}, {"B", -20}}); });
    EXPECT_EQ(script.at(3.1), solo("A"));
    EXPECT_EQ(script.at(4.4), solo("A"));
    EXPECT_EQ(script.firstAt(solo("B")), 4.5);
}

TEST(AutoSwitch, BackToTheLayoutAfterThreeSecondsWithoutAWinner) {
    struct Case {
        const char* name;
        Levels afterwards;
        double backAt;
    };
    const std::vector<Case> cases{
        {"silence", {}, 4.6},
        // The held peak keeps A above the floor at 1.6 s (-46.7 dB), not at 1.7 s.
        {"a quiet room", {{"A", -100}}, 4.7},
        {"two talking at once", {{"A", -20}, {"B", -21}}, 4.6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        script.run(1.5, [](double) { return constant({{"A", -20}}); });
        ASSERT_EQ(script.at(1.5), solo("A"));
        script.run(6.0, [&](double) { return c.afterwards; });
        EXPECT_EQ(script.at(c.backAt - 0.1), solo("A"));
        EXPECT_EQ(script.at(c.backAt), layout);
    }
}

TEST(AutoSwitch, HeldPeakFallsHalfwayInHalfTheRelease) {
    // After a cut to A (peak -20 dB at 1.5 s), one feed 0.15 s later decides
    // whether A still counts as a winner: halfway to -80 is -50 (above the
    // floor), halfway to -90 is -55 (below it).
    struct Case {
        double level;
        double backAt;
    };
    for (const auto& c : {Case{-80, 4.75}, Case{-90, 4.65}}) {
        SCOPED_TRACE(c.level);
        AutoSwitch engine;
        for (int k = 0; k <= 15; ++k) engine.feed({{"A", -20}}, {"A"}, k * 0.1);
        ASSERT_EQ(engine.decision(), solo("A"));
        std::map<double, AutoDecision> seen;
        for (double t : {1.65, 1.75, 2.5, 3.5, 4.5, 4.65, 4.75}) seen[t] = engine.feed({{"A", c.level}}, {"A"}, t);
        EXPECT_EQ(seen[4.5], solo("A"));
        EXPECT_EQ(seen[c.backAt], layout);
        if (c.backAt > 4.65) {
            EXPECT_EQ(seen[4.65], solo("A"));
        }
    }
}

TEST(AutoSwitch, ShortGapsKeepTheLead) {
    struct Case {
        const char* name;
        double silentFrom, silentTo;  // A is silent at the feeds in [from, to]
        double cutAt;
    };
    const std::vector<Case> cases{
        {"0.2 s gap keeps the lead time", 0.6, 0.7, 1.5},
        {"0.4 s gap starts the lead over", 0.6, 0.9, 2.5},
        {"a long gap drops the leader", 0.6, 1.5, 3.1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script script({"A"});
        script.run(4.0, [&](double t) {
            const bool silent = t > c.silentFrom - 0.05 && t < c.silentTo + 0.05;
            return silent ? Levels{} : Levels{{"A", -20}};
        });
        EXPECT_EQ(script.firstAt(solo("A")), c.cutAt);
    }

    Script dropped({"A"});
    dropped.run(1.0, [](double t) { return t < 0.55 ? Levels{{"A", -20}} : Levels{}; });
    EXPECT_EQ(dropped.engine.leader(), std::nullopt) << "dropped at the first feed more than 0.3 s after the loss";
}

TEST(AutoSwitch, StalledFeeds) {
    struct Case {
        const char* name;
        double resumeAt;
        Levels afterwards;
        double backAt;
    };
    const std::vector<Case> cases{
        // Silence from the last feed before the gap (2.0 s) counts.
        {"1.5 s gap, then silence", 3.5, {}, 5.0},
        {"3 s gap, still talking", 5.0, {{"A", -20}}, 5.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script script({"A"});
        script.run(2.0, [](double) { return constant({{"A", -20}}); });
        ASSERT_EQ(script.at(2.0), solo("A"));
        script.skipTo(c.resumeAt);
        script.run(7.0, [&](double) { return c.afterwards; });
        if (c.backAt > c.resumeAt) {
            EXPECT_EQ(script.at(c.backAt - 0.1), solo("A"));
        }
        EXPECT_EQ(script.at(c.backAt), layout);
    }
}

TEST(AutoSwitch, SoloDeviceNoLongerCounted) {
    for (const auto& counted : {std::set<std::string>{"B"}, std::set<std::string>{}}) {
        Script script;
        script.run(1.5, [](double) { return constant({{"A", -20}}); });
        ASSERT_EQ(script.at(1.5), solo("A"));
        script.setCounted(counted);
        script.run(1.6, [](double) { return constant({{"A", -20}, {"B", -20}}); });
        EXPECT_EQ(script.at(1.6), layout);
    }

    AutoSwitch engine;
    engine.feed({{"A", -20}}, {"A"}, 0);
    const AutoSwitch before = engine;
    EXPECT_EQ(engine.feed({{"A", -20}}, {"A"}, NAN), layout);
    EXPECT_EQ(engine, before) << "a time that is not a number changes nothing";
    engine.reset();
    EXPECT_EQ(engine, AutoSwitch());
}

}  // namespace
}  // namespace mirola
