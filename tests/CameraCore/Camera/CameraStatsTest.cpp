/*
 * Pins the exact JSON text that CameraStats::json() writes. One test compares the whole text of a
 * default record; the other fills fields directly on one record and looks for fragments of its
 * text. That second record is shared by the steps of the test: the loop rewrites its timing
 * fields, and the later checks read what the first lines left in it.
 */
#include "CameraCore/Camera/CameraStats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace mirola {
namespace {

TEST(CameraStatsTest, DefaultsAreTheWholeSortedRecord) {
    // The keys stand in alphabetical order, so a new field has to be added here at its sorted
    // place too. An unset value is written as null, not left out.
    const std::string expected =
        R"({"activation":"unknown","activationError":null,"activity":"none","age":-1,)"
        R"("authorization":"notDetermined","bytes":0,"connected":false,"decodeFailures":0,"decodeMs":null,)"
        R"("decodeMsAvg":null,"decodes":0,"deviceListed":false,"devices":{},"dropped":0,"enqueued":0,)"
        R"("feed":"stopped","frames":0,"heartbeat":null,"idleDrops":0,"lastMount":null,"listenerStarts":0,)"
        R"("overwritten":0,"passThrough":false,"portraitDecodeFailures":0,"portraitDecodeMs":null,)"
        R"("portraitDecodeMsAvg":null,"portraitDecodes":0,"portraitDeviceListed":false,"portraitDropped":0,)"
        R"("portraitEnqueued":0,"portraitFeed":"stopped","portraitHeartbeat":null,"portraitSinkBinds":0,)"
        R"("portraitSinkBound":false,"portraitSinkDeviceID":null,"portraitSinkRunning":false,)"
        R"("portraitSinkStartStatus":null,"portraitSourceSize":null,"portraitWatcherState":"unreadable",)"
        R"("portraitWatchers":null,"pressure":null,"rejectedMalformed":0,"rejectedOversize":0,)"
        R"("rejectedUnpaired":0,"runningSomewhere":null,"sinkBinds":0,"sinkBound":false,"sinkDeviceID":null,)"
        R"("sinkRunning":false,"sinkStartStatus":null,"sourceSize":null,"thermal":null,"truncatedBodies":0,)"
        R"("vantry":false,"videoPath":"extension","watcherState":"unreadable","watchers":null})";
    EXPECT_EQ(CameraStats().json(), expected);
}

TEST(CameraStatsTest, ValuesNumbersAndDevices) {
    CameraStats s;
    s.frames = 12;
    s.lastMount.emplace("pu");
    s.runningSomewhere = true;
    // The largest int64 has to keep all its digits. A detour through double would round it to
    // 2^63, one more than the value set here.
    s.heartbeat = std::numeric_limits<int64_t>::max();
    s.sinkStartStatus = -50;
    s.sourceSize.emplace("1080x1920");
    s.thermal.emplace("say \"hot\"\n");
    // Set in the order b, a, yet written a, b. The pair is frames, then age, so {9, 0} reads
    // "age":0,"frames":9 in the text.
    s.devices["phone-b"] = {3, 3};
    s.devices["phone-a"] = {9, 0};

    struct Case {
        std::optional<double> ms;
        const char* written;
    };
    // JSON has no number for infinity or NaN, so both are written like an unset value. The comma
    // ending the fragment shows that 7.0 is written as 7, with no decimal part.
    const Case cases[] = {
        {12.5, R"("decodeMs":12.5,)"},
        {7.0, R"("decodeMs":7,)"},
        {std::numeric_limits<double>::infinity(), R"("decodeMs":null,)"},
        {-std::numeric_limits<double>::infinity(), R"("decodeMs":null,)"},
        {std::nan(""), R"("decodeMs":null,)"},
        {std::nullopt, R"("decodeMs":null,)"},
    };
    for (const auto& c : cases) {
        s.decodeMs = c.ms;
        s.portraitDecodeMsAvg = c.ms;
        const std::string json = s.json();
        EXPECT_NE(json.find(c.written), std::string::npos) << json;
        EXPECT_EQ(json, s.json());  // same record, same bytes
    }
    const std::string json = s.json();
    for (const char* part : {R"("devices":{"phone-a":{"age":0,"frames":9},"phone-b":{"age":3,"frames":3}})",
                             R"("lastMount":"pu")", R"("runningSomewhere":true)", R"("heartbeat":9223372036854775807)",
                             R"("sinkStartStatus":-50)", R"("sourceSize":"1080x1920")",
                             R"("thermal":"say \"hot\"\n")", R"("frames":12,)"}) {
        EXPECT_NE(json.find(part), std::string::npos) << part << " in " << json;
    }
    EXPECT_EQ(json.find(' '), json.find("say") + 3);  // the only space is inside a text
}

}  // namespace
}  // namespace mirola
