/*
 * Checks the helpers behind the phone and panel commands: splitting request paths, reading
 * numbers, the pending mount and its expiry, and the JSON texts for audio statistics and name
 * lists. The JSON is parsed again before it is compared, so these tests fix members and values,
 * not layout.
 */
#include "CameraCore/Link/CommandRoutes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/CameraCore/Link/CommandTestSupport.h"

namespace mirola {
namespace {
using namespace commandtest;

TEST(CommandRoutesTest, PathsQueriesAndNumbers) {
    using Split = std::pair<std::string, std::string>;
    EXPECT_EQ(CommandRoutes::splitPath("/mount/next?x=1"), (Split{"/mount/next", "x=1"}));
    EXPECT_EQ(CommandRoutes::splitPath("/ping"), (Split{"/ping", ""}));
    // An empty path becomes "/", and only the first question mark splits.
    EXPECT_EQ(CommandRoutes::splitPath(""), (Split{"/", ""}));
    EXPECT_EQ(CommandRoutes::splitPath("?"), (Split{"/", ""}));
    EXPECT_EQ(CommandRoutes::splitPath("/a?b?c"), (Split{"/a", "b?c"}));

    EXPECT_EQ(CommandRoutes::lastPiece("mount=lr"), "lr");
    EXPECT_EQ(CommandRoutes::lastPiece("a=b=c"), "c");
    // Empty pieces between equals signs are skipped, so "ms=" yields the key itself and "=="
    // yields nothing.
    EXPECT_EQ(CommandRoutes::lastPiece("ms="), "ms");
    EXPECT_EQ(CommandRoutes::lastPiece("=="), std::nullopt);

    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string text;
        std::optional<double> value;  // NaN checked apart
    };
    // The whole text must be a number: blanks, units, a second sign and hex are refused. Too large
    // a value becomes infinity and too small a one 0, so callers must expect values that are not
    // finite.
    const std::vector<Case> cases = {
        {"120", 120},      {"-5", -5},       {"+7.25", 7.25}, {"1e2", 100}, {"2.5E-1", 0.25},
        {"inf", inf},      {"-Infinity", -inf}, {"1e999", inf}, {"1e-999", 0},
        {"", std::nullopt}, {" 5", std::nullopt}, {"5 ", std::nullopt}, {"5ms", std::nullopt},
        {"+-5", std::nullopt}, {"++5", std::nullopt}, {"abc", std::nullopt}, {"0x10", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(CommandRoutes::readNumber(c.text), c.value) << c.text;
    // NaN is not equal to itself, so the table's comparison would fail on it.
    auto nan = CommandRoutes::readNumber("NaN");
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(*nan));

    EXPECT_EQ(CommandRoutes::decimalText(0.5), "0.5");
    EXPECT_EQ(CommandRoutes::decimalText(8), "8.0");
    EXPECT_EQ(CommandRoutes::decimalText(33.5), "33.5");
}

TEST(CommandRoutesTest, PanelMountExpiry) {
    struct Step {
        std::string name;
        std::function<void(CommandState&)> run;
        std::string pending;
    };
    CommandState s;
    uint64_t lr = 0, pd = 0;
    // The steps share one state and must run in order, since later ones use the numbers that
    // requestMount stored in lr and pd. An expiry clears the mount only while its own request is
    // still the pending one, so a late timer cannot wipe a newer choice.
    const std::vector<Step> steps = {
        {"lr asked", [&](CommandState& st) { lr = st.requestMount("lr"); }, "lr"},
        {"pd asked before lr lapses", [&](CommandState& st) { pd = st.requestMount("pd"); }, "pd"},
        {"lr's expiry does nothing", [&](CommandState& st) { st.expireMount(lr, "lr"); }, "pd"},
        {"pd's expiry clears it", [&](CommandState& st) { st.expireMount(pd, "pd"); }, ""},
        {"ll asked", [&](CommandState& st) { lr = st.requestMount("ll"); }, "ll"},
        {"a phone's /mount/set replaces it", [&](CommandState& st) { st.pendingMount = "pu"; }, "pu"},
        {"ll's expiry leaves the phone's mount", [&](CommandState& st) { st.expireMount(lr, "ll"); }, "pu"},
    };
    for (const auto& step : steps) {
        step.run(s);
        EXPECT_EQ(s.pendingMount, step.pending) << step.name;
    }
    // The mount is taken when both sides are equal, two absent ones included; an absent one does
    // not stand for "B".
    EXPECT_TRUE(CommandRoutes::takesMount(std::nullopt, std::nullopt));
    EXPECT_TRUE(CommandRoutes::takesMount("B", "B"));
    EXPECT_FALSE(CommandRoutes::takesMount("A", "B"));
    EXPECT_FALSE(CommandRoutes::takesMount(std::nullopt, "B"));
}

TEST(CommandRoutesTest, AudioStatsMembersAndUnits) {
    HubStatsReading h;
    h.packets = 10;
    h.micActive = true;
    h.lastPeakDb = -12.9;
    h.lastPktBytes = 962;
    h.maxPktBytes = 1000;
    h.pktsPerSec = 50;
    h.lastSender = R"(phone "A")";
    h.lastSeq = 77;
    h.delayMs = 119.9;
    h.backlog = -4;
    h.currentDevice = 3;
    h.targetDevice = 4;
    h.playing = true;
    h.mixing = true;
    h.mics = {{"phone-A", -20.5, true, 12.5, false}};
    h.playout.running = true;
    h.playout.delay = 5760;        // 120 ms
    h.playout.pauseSamples = 24;   // 0.5 ms: rounds away from zero
    h.playout.repeats = 9;
    h.playout.tickLateMaxMs = 3.14159;
    // Filled by position, so the order of the fields matters. Times are in samples, 48 to the
    // millisecond: 4800 gives 100 ms, 96 gives 2, -24 is -0.5 and rounds to -1, and 48 gives 1.
    h.playout.devices = {{"phone-A", true, false, 4800, 96, 12.34, -24, 48, 2, 1}};

    auto j = nlohmann::json::parse(CommandRoutes::audioStats(h, true));
    EXPECT_EQ(j.size(), 31u);
    EXPECT_EQ(j["pkt_min"], 0);  // still the start value
    // The last packet's 962 bytes are 481 two-byte samples, times 50 packets a second.
    EXPECT_EQ(j["rate_in"], 50 * 481);
    // Top-level peak and delay are cut towards zero, -12.9 to -12 and 119.9 to 119, whereas the
    // device entries below round -20.5 to -21 and 12.5 to 13. A negative backlog is shown as 0.
    EXPECT_EQ(j["in_peak"], -12);
    EXPECT_EQ(j["delay"], 119);
    EXPECT_EQ(j["backlog"], 0);
    EXPECT_EQ(j["dropped"], 9);
    EXPECT_EQ(j["sender"], R"(phone "A")");
    EXPECT_EQ(j["playing"], j["running"]);
    EXPECT_EQ(j["stream_busy"], true);
    EXPECT_EQ(j["devices"][0], nlohmann::json({{"id", "phone-A"}, {"level_db", -21}, {"on", true},
                                               {"delay_ms", 13}, {"auto", false}}));
    const auto& p = j["playout"];
    EXPECT_EQ(p["delay_ms"], 120);
    EXPECT_EQ(p["pause_ms"], 1);
    EXPECT_EQ(p["expand_ms"], p["pause_ms"]);
    EXPECT_EQ(p["tick_late_max_ms"], 3.1);
    EXPECT_EQ(p["devices"][0], nlohmann::json({{"id", "phone-A"}, {"heard", true}, {"synced", false},
                                               {"p999_ms", 100}, {"peak_ms", 2}, {"ppm", 12.3},
                                               {"trim_ms", -1}, {"trim_wanted_ms", 1}, {"pauses", 2},
                                               {"drops", 1}}));
    h.minPktBytes = 480;
    h.lastPeakDb = -std::numeric_limits<double>::infinity();
    j = nlohmann::json::parse(CommandRoutes::audioStats(h, false));
    EXPECT_EQ(j["pkt_min"], 480);
    // Silence has a peak of minus infinity, which no integer can hold; it must come out as the
    // lowest int64 value, as a plain cast would be undefined.
    EXPECT_EQ(j["in_peak"], std::numeric_limits<int64_t>::min());
}

TEST(CommandRoutesTest, JsonArrayEscapesEveryText) {
    EXPECT_EQ(CommandRoutes::jsonArray({}), "[]");
    // A quote, a backslash and a tab would each break the JSON if written unescaped.
    const std::vector<std::string> names = {"plain", R"(a"b)", R"(back\slash)", "tab\there"};
    auto parsed = nlohmann::json::parse(CommandRoutes::jsonArray(names));
    EXPECT_EQ(parsed.get<std::vector<std::string>>(), names);
}

}  // namespace
}  // namespace mirola
