/*
 * Pins down the JSON text of a camera test report: which keys it writes and in what order, which
 * documents are accepted back, and when no document is produced at all. A nearly empty report
 * shows the nulls, while one filled-in report is the starting point for the round trip, for a
 * table of small edits to its parsed JSON and for the non-finite numbers. fullReport builds a new
 * value on each call, so one test's changes can't reach another.
 */
#include "CameraCore/TestKit/CamTestReport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

namespace mirola {
namespace {

using Json = nlohmann::json;

// Gives optional fields values so that the round trip has something to lose in them; the nullopt
// among the attachments keeps a null inside a filled object too. The numbers need not agree with
// each other, only survive writing and reading.
CamTestReport fullReport() {
    CamTestReport r;
    r.seconds = 120;
    r.error = "none \"quoted\"";
    r.authorization = "authorized";
    r.device = CamTestDevice{"Mirola Camera", "13678FAA", true};
    r.formats = std::vector<CamTestFormat>{{1920, 1080, "BGRA", 1, 30}, {1920, 1080, "2vuy", 1, 30.5}};
    r.size = CamTestSize{1920, 1080};
    r.pixelFormat = "BGRA";
    r.attachments = CamTestAttachments{"ITU_R_709_2", std::nullopt, "ITU_R_709_2"};
    r.deliveredFrames = 3600;
    r.deliveredFps = 29.97;
    r.largestGapMs = 120.5;
    r.gapsOver100ms = 2;
    r.ptsBackwardsCount = 1;
    r.distinctFrames = 3500;
    r.distinctBy = "sequence";
    r.distinctFps = 29.1;
    r.distinctFpsWindows60s = std::vector<double>{29.5, 28.25};
    r.distinctFpsMinWindow60s = 28.25;
    r.sequenceGaps = 4;
    r.stripFrames = 3550;
    r.stripMismatches = 1;
    r.patchErrorMax = 9;
    r.patchErrorMean = 3.5;
    r.endToEndMs = CamTestEndToEnd{40, 75, 140};
    r.quadrants = CamTestQuadrants{"fail", 3550, 2};
    r.firstFrameMs = 350;
    r.firstLiveMs = 900;
    r.firstStripAgeMs = 66;
    r.placeholderMatch = 0.25;
    r.blockIndicesSeen = std::vector<int64_t>{0, 3};
    r.blockMaxFreezeMs = 500;
    r.classes = CamTestClasses{3550, 0, 20, 10, 20, 0};
    r.timeline = std::vector<CamTestTimelineEntry>{{1.5e12, FrameClass::card}, {1.5e12 + 900, FrameClass::strip}};
    // The heartbeat is the top of the unsigned 64-bit range, which neither a signed 64-bit integer
    // nor a double can hold exactly.
    r.state = std::vector<CamTestStateEntry>{{1.5e12, "v=1;b=7;w=2;s=1;h=18446744073709551615", true, 2, 1,
                                              std::numeric_limits<uint64_t>::max()}};
    r.snapshots = std::vector<std::string>{"/tmp/a.png"};
    r.contentRects = {{"0,0,1920,1080", 3000}, {"555,0,810,1080", 550}};
    return r;
}

// Collects the top-level keys by walking the characters once, counting brackets for the depth and
// stepping over quoted strings whole. A string is taken to end at the next quote mark, so the text
// must hold no escaped quotes: the empty report qualifies, fullReport with its quoted error does
// not.
std::vector<std::string> keysInOrder(const std::string& text) {
    // Read from the text: a parsed object would come back sorted anyway.
    std::vector<std::string> keys;
    size_t depth = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') --depth;
        if (c == '"') {
            const size_t end = text.find('"', i + 1);
            // A string at depth 1 may be a key or a value, and only a key is followed directly by
            // a colon. In {"schema":1} the name schema is pushed, while the keys inside quadrants
            // sit at depth 2 and are passed over.
            if (depth == 1 && text[end + 1] == ':') keys.push_back(text.substr(i + 1, end - i - 1));
            // Lands on the closing quote, which the loop then steps past; otherwise that quote
            // would open a new string, and brackets inside strings would shift the depth.
            i = end;
        }
    }
    return keys;
}

TEST(CamTestReportTest, EmptyReportWritesEveryKeySorted) {
    CamTestReport r;
    r.quadrants.result = "na";
    const std::string text = r.json();
    const auto j = Json::parse(text);
    ASSERT_EQ(j.size(), CamTestReport::keyCount);
    int nulls = 0;
    for (const auto& v : j) nulls += v.is_null() ? 1 : 0;
    // Unset values are written as null, not left out, so the key count stays complete even when
    // nothing was measured.
    EXPECT_EQ(nulls, 25);
    EXPECT_TRUE(j["quadrants"].is_object());
    EXPECT_TRUE(j["classes"].is_object());
    EXPECT_EQ(j["contentRects"], Json::object());
    EXPECT_EQ(j["schema"], 1);

    const auto keys = keysInOrder(text);
    // In the text a key written twice would be counted twice, whereas parsing merges the two and
    // the size check above would still pass.
    ASSERT_EQ(keys.size(), 37u);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(keys.front(), "attachments");
    EXPECT_EQ(keys.back(), "timeline");
    const auto pts = std::find(keys.begin(), keys.end(), "pts_backwards_count");
    ASSERT_NE(pts, keys.end());
    EXPECT_EQ(*(pts - 1), "placeholderMatch");
    EXPECT_EQ(*(pts + 1), "quadrants");
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.find(' '), std::string::npos);
}

TEST(CamTestReportTest, UnreadableStateEntryKeepsAllSixKeys) {
    EXPECT_EQ(toJSON(CamTestStateEntry{12.5, std::nullopt, false, std::nullopt, std::nullopt, std::nullopt}).dump(),
              R"({"epochMs":12.5,"heartbeat":null,"raw":null,"readable":false,"sinkClients":null,"watchers":null})");
    EXPECT_EQ(toJSON(CamTestDevice{}).dump(), R"({"found":false,"name":null,"uniqueID":null})");
}

TEST(CamTestReportTest, FullReportRoundTrips) {
    const std::string text = fullReport().json();
    ASSERT_FALSE(text.empty());
    const auto decoded = CamTestReport::decode(text);
    ASSERT_TRUE(decoded);
    // Comparing the whole text also covers the fields that get no comparison of their own below.
    EXPECT_EQ(decoded->json(), text);
    EXPECT_EQ(decoded->state, fullReport().state);
    EXPECT_EQ(decoded->timeline, fullReport().timeline);
    EXPECT_EQ(decoded->formats, fullReport().formats);
    // The digits must stand in the text itself; a detour through a double would have rounded them
    // up to 18446744073709551616.
    EXPECT_NE(text.find(R"("heartbeat":18446744073709551615)"), std::string::npos);
    EXPECT_NE(text.find(R"("frameClass":"card")"), std::string::npos);
    EXPECT_NE(text.find(R"("p50":40,)"), std::string::npos);  // whole floats without ".0"
}

TEST(CamTestReportTest, DecodingIsStrict) {
    const Json full = Json::parse(fullReport().json());
    struct Case {
        const char* name;
        bool accepted;
        std::function<void(Json&)> change;
    };
    const Case cases[] = {
        {"as written", true, [](Json&) {}},
        {"nulls removed", true,
         [](Json& j) {
             // erase returns the element after the removed one, so the iterator moves on in either
             // branch but never twice.
             for (auto it = j.begin(); it != j.end();) it = it->is_null() ? j.erase(it) : std::next(it);
             // The error holds a string in this report, so the loop leaves it; removing it here
             // shows that this key may be absent as well.
             j.erase("error");
         }},
        {"unknown key", true, [](Json& j) { j["extra"] = 1; }},
        {"camelCase pts key", false,
         [](Json& j) {
             // The value is copied before the old key goes, so only the spelling differs. Unknown
             // keys are accepted, so the refusal comes from the missing pts_backwards_count.
             j["ptsBackwardsCount"] = j["pts_backwards_count"];
             j.erase("pts_backwards_count");
         }},
        {"no classes", false, [](Json& j) { j.erase("classes"); }},
        {"null contentRects", false, [](Json& j) { j["contentRects"] = nullptr; }},
        {"unknown frame class", false, [](Json& j) { j["timeline"][0]["frameClass"] = "purple"; }},
        {"text for a count", false, [](Json& j) { j["deliveredFrames"] = "3600"; }},
        {"fraction for a count", false, [](Json& j) { j["sequenceGaps"] = 1.5; }},
        {"count beyond 64 bits", false, [](Json& j) { j["stripFrames"] = 18446744073709551615u; }},
        {"negative heartbeat", false, [](Json& j) { j["state"][0]["heartbeat"] = -1; }},
        {"device without found", false, [](Json& j) { j["device"].erase("found"); }},
        {"format without fourcc", false, [](Json& j) { j["formats"][1].erase("fourcc"); }},
        {"quadrants not an object", false, [](Json& j) { j["quadrants"] = "pass"; }},
    };
    for (const auto& c : cases) {
        // Each edit starts from an untouched copy, so a refusal is due to that row's change alone.
        Json j = full;
        c.change(j);
        EXPECT_EQ(CamTestReport::decode(j.dump()).has_value(), c.accepted) << c.name;
    }

    // Covers no text, a wrong top-level type, cut-off JSON, a bare null and an object that lacks
    // required keys.
    for (const char* text : {"", "[]", "{", "null", "{\"schema\":1}"})
        EXPECT_FALSE(CamTestReport::decode(text)) << text;
}

TEST(CamTestReportTest, NonFiniteNumbersGiveNoDocument) {
    CamTestReport r = fullReport();
    r.deliveredFps = std::numeric_limits<double>::infinity();
    EXPECT_EQ(r.json(), "");
    r = fullReport();
    // Here the bad number sits inside a list entry instead of a top-level field. JSON has no form
    // for NaN, and the library would write null in its place, so the whole document is withheld as
    // an empty string.
    r.timeline->push_back({std::nan(""), FrameClass::other});
    EXPECT_EQ(r.json(), "");
}

}  // namespace
}  // namespace mirola
