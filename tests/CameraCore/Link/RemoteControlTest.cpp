/*
 * Checks the remote control's wire format and its rules. Acts are read from and written to query
 * strings, then judged against a state that lists the cameras and what is running, which yields a
 * reply and a flag saying whether to carry the act out. That same state travels as JSON, so its
 * exact text and its reading back are both fixed here. The last test covers the answer shown when
 * a request is relayed and the relay, the pairing or the reply goes wrong.
 */
#include "CameraCore/Link/RemoteControl.h"

#include <gtest/gtest.h>

namespace mirola {
namespace {

TEST(RemoteControlTest, ReadingActs) {
    // Key order does not matter, and a later act replaces an earlier one, so "act=all&act=stop" is
    // stop. A piece without a value is skipped, which leaves "act=live&act=" as live. A second
    // value, as in "act=all=x", spoils the piece. Names are case-sensitive and percent escapes are
    // not decoded. The cut number may have a sign and must fit a signed 64-bit integer:
    // 9223372036854775808 is one too large, while its negative just fits.
    const std::pair<std::string_view, std::optional<RemoteAct>> cases[] = {
        {"act=cut&n=2", RemoteAct::cut(2)},
        {"n=2&act=cut", RemoteAct::cut(2)},
        {"act=cut", std::nullopt},
        {"act=cut&n=x", std::nullopt},
        {"act=cut&n=", std::nullopt},
        {"act=cut&n=-1", RemoteAct::cut(-1)},
        {"act=cut&n=+4", RemoteAct::cut(4)},
        {"act=cut&n=-", std::nullopt},
        {"act=cut&n=9223372036854775808", std::nullopt},
        {"act=cut&n=-9223372036854775808", RemoteAct::cut(INT64_MIN)},
        {"act=CUT&n=1", std::nullopt},
        {"act=endLive", std::nullopt},
        {"act=endlive", RemoteAct::endLive()},
        {"act=all&act=stop", RemoteAct::stop()},
        {"act=stop&x", RemoteAct::stop()},
        {"&&==act=record&", RemoteAct::record()},
        {"act=live&act=", RemoteAct::live()},
        {"act=all=x", std::nullopt},
        {"act=%61ll", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [query, act] : cases) EXPECT_EQ(RemoteWire::act(query), act) << query;
}

TEST(RemoteControlTest, WritingActsReadsBack) {
    EXPECT_EQ(RemoteWire::path(RemoteAct::cut(3)), "/remote/do?act=cut&n=3");
    // Each kind of act is written and read back. The reader takes "endlive" but not "endLive", so
    // the writer must use the lower-case form.
    for (auto act : {RemoteAct::cut(3), RemoteAct::cut(-8), RemoteAct::all(), RemoteAct::record(), RemoteAct::stop(),
                     RemoteAct::live(), RemoteAct::endLive()}) {
        std::string path = RemoteWire::path(act);
        ASSERT_EQ(path.rfind("/remote/do?", 0), 0u);
        // The part after the question mark is what the reader expects; given the whole path, it
        // would not see a bare "act" key.
        EXPECT_EQ(RemoteWire::act(path.substr(path.find('?') + 1)), act) << path;
    }
}

TEST(RemoteControlTest, CameraNumbering) {
    // Numbers come from the place in the full first list, counting from 1. B is absent from the
    // second list and is left out, but Cy keeps 3 instead of moving up to 2. The order also
    // follows the first list, although C is named before A in the second.
    auto cameras = RemoteCameras::list({{"A", "Ann"}, {"B", "Bo"}, {"C", "Cy"}}, {"C", "A"});
    EXPECT_EQ(cameras, (std::vector<RemoteState::Camera>{{1, "Ann"}, {3, "Cy"}}));
}

TEST(RemoteControlTest, Decisions) {
    RemoteState base;
    base.host = "mac";
    // Number 2 is missing on purpose, so a cut has to look for the number itself and not compare
    // it with the list's size.
    base.cameras = {{1, "Ann"}, {3, "Cy"}};
    auto with = [&](bool recording, bool canRecord, bool live, bool canLive, bool noCameras = false) {
        RemoteState s = base;
        s.recording = recording;
        s.canRecord = canRecord;
        s.live = live;
        s.canLive = canLive;
        if (noCameras) s.cameras.clear();
        return s;
    };
    struct Case {
        RemoteAct act;
        RemoteState state;
        bool ok;
        std::optional<std::string> why;
        // Separate from ok: asking for something that is already so succeeds with nothing to carry
        // out.
        bool perform;
    };
    // An empty camera list is reported before a missing number, so cut(1) without cameras does not
    // answer "No camera 1". For record and live, already running is checked before being able to
    // start: record with recording true and canRecord false is still ok.
    const Case cases[] = {
        {RemoteAct::cut(3), base, true, std::nullopt, true},
        {RemoteAct::cut(2), base, false, "No camera 2", false},
        {RemoteAct::cut(-1), base, false, "No camera -1", false},
        {RemoteAct::cut(1), with(false, false, false, false, true), false, "Open the Vantry on your computer", false},
        {RemoteAct::all(), base, true, std::nullopt, true},
        {RemoteAct::all(), with(false, false, false, false, true), false, "Open the Vantry on your computer", false},
        {RemoteAct::record(), with(true, false, false, false), true, std::nullopt, false},
        {RemoteAct::record(), with(false, true, false, false), true, std::nullopt, true},
        {RemoteAct::record(), base, false, "Recording isn't available on this computer yet", false},
        {RemoteAct::stop(), base, true, std::nullopt, false},
        {RemoteAct::stop(), with(true, false, false, false), true, std::nullopt, true},
        {RemoteAct::live(), base, false, "Set up Go Live on the iPad first", false},
        {RemoteAct::live(), with(false, false, false, true), true, std::nullopt, true},
        {RemoteAct::live(), with(false, false, true, false), true, std::nullopt, false},
        {RemoteAct::endLive(), base, true, std::nullopt, false},
        {RemoteAct::endLive(), with(false, false, true, false), true, std::nullopt, true},
    };
    for (const auto& c : cases) {
        auto r = RemoteDecision::apply(c.act, c.state);
        // The reply is the given state with just ok and why filled in. Comparing whole states also
        // shows that recording and live are not switched in the reply before the act has been
        // performed.
        RemoteState expected = c.state;
        expected.ok = c.ok;
        expected.why = c.why;
        EXPECT_EQ(r.reply, expected) << RemoteWire::path(c.act);
        EXPECT_EQ(r.perform, c.perform) << RemoteWire::path(c.act);
    }
}

TEST(RemoteControlTest, StateJSON) {
    // Keys come out in alphabetical order and an unset recordingSince is left out altogether, not
    // written as null.
    EXPECT_EQ(RemoteState::failed("Computer not reachable").json(),
              R"({"cameras":[],"canLive":false,"canRecord":false,"host":"","live":false,"name":"","ok":false,)"
              R"("on":0,"recording":false,"why":"Computer not reachable"})");
    RemoteState s;
    s.host = "mac";
    // Holds a slash, quotes and a line break, which are the characters that the writer has to
    // escape.
    s.name = "Studio/2 \"A\"\n";
    s.cameras = {{1, "Cam/1"}};
    s.on = 1;
    s.recording = true;
    // A quarter is exact in binary, so the value can be compared for equality after the round
    // trip.
    s.recordingSince = 1700000000.25;
    EXPECT_EQ(s.json(),
              R"({"cameras":[{"n":1,"name":"Cam\/1"}],"canLive":false,"canRecord":false,"host":"mac","live":false,)"
              R"("name":"Studio\/2 \"A\"\n","on":1,"recording":true,"recordingSince":1700000000.25})");
    EXPECT_EQ(RemoteState::fromJSON(s.json()), s);
    auto failed = RemoteState::failed("x");
    EXPECT_EQ(RemoteState::fromJSON(failed.json()), failed);

    // JSON has no way to write infinity, so the whole state is replaced by a minimal failure
    // object.
    s.recordingSince = std::numeric_limits<double>::infinity();
    EXPECT_EQ(s.json(), R"({"ok":false})");

    // Reading is all or nothing. A missing field, a camera without a name, a fractional "on" or an
    // "ok" that is not a boolean rejects the text, with no default or rounding. Leaving out "ok"
    // alone is fine, as the round trip of s above shows.
    for (std::string_view bad : {"", "[]", "{}", R"({"cameras":[],"canLive":false})",
                                 R"({"cameras":[{"n":1}],"canLive":false,"canRecord":false,"host":"","live":false,"name":"","on":0,"recording":false})",
                                 R"({"cameras":[],"canLive":false,"canRecord":false,"host":"","live":false,"name":"","on":1.5,"recording":false})",
                                 R"({"cameras":[],"canLive":false,"canRecord":false,"host":"","live":false,"name":"","on":0,"recording":false,"ok":"yes"})"})
        EXPECT_EQ(RemoteState::fromJSON(bad), std::nullopt) << bad;
}

TEST(RemoteControlTest, RelayedAnswers) {
    const std::string good = RemoteState::failed("x").json();
    // The spans point into good and junk, which must therefore live until the loop below has
    // finished.
    const std::span<const uint8_t> body(reinterpret_cast<const uint8_t*>(good.data()), good.size());
    const std::string junk = "<html>";
    const std::span<const uint8_t> junkBody(reinterpret_cast<const uint8_t*>(junk.data()), junk.size());
    struct Case {
        bool paired;
        std::optional<std::span<const uint8_t>> body;
        std::optional<int> status;
        bool failed;
        std::string why;
    };
    // The order of the checks matters here. Not being paired wins even over a good body with
    // status 200, and a failed transfer wins over that same body. A 401 gives the same text as
    // being unpaired. A 404, an unreadable body or no body at all asks for an update. A readable
    // body without a status is passed through, so its own "x" appears.
    const Case cases[] = {
        {false, body, 200, false, "Pair this phone with your computer first"},
        {true, body, 200, true, "Computer not reachable"},
        {true, body, 404, false, "Update Mirola on your computer"},
        {true, body, 401, false, "Pair this phone with your computer first"},
        {true, junkBody, 200, false, "Update Mirola on your computer"},
        {true, std::nullopt, std::nullopt, false, "Update Mirola on your computer"},
        {true, body, std::nullopt, false, "x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RemoteRelayResult::state(c.paired, c.body, c.status, c.failed).why, c.why) << c.why;
}

}  // namespace
}  // namespace mirola
