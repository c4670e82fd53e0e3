/*
 * Checks how raw request bytes become a parsed head, and the small pieces around it: the length
 * check for pictures and the text of a reply head. Most tests hand a complete request to parse()
 * and look at the kind of result first, because the head's fields count only when the kind is
 * head. Tables fix which odd inputs are refused and which are merely ignored. The split test feeds
 * growing prefixes to one HTTPHeadParser and demands the same answer as the one-shot call.
 */
#include "CameraCore/Link/HTTPHead.h"
#include "CameraCore/Link/WireText.h"

#include <gtest/gtest.h>

#include <random>

namespace mirola {
namespace {

using Kind = HTTPHeadResult::Kind;
constexpr size_t kLimit = 16384;

HTTPHeadResult parse(std::string_view data) { return HTTPHeadParser::parseAll(data, kLimit); }

TEST(HTTPHeadTest, GetWithoutHeaders) {
    auto r = parse("GET /stats HTTP/1.1\r\n\r\n");
    ASSERT_EQ(r.kind, Kind::head);
    // Fields that were not sent come back as nullopt, not as empty text.
    EXPECT_EQ(r.head, HTTPHead("GET", "/stats", std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}, std::nullopt));
    // The request line has 19 characters and the two CRLFs add 4, so the body would start at 23.
    EXPECT_EQ(r.bodyStart, 23u);
}

TEST(HTTPHeadTest, PostWithBodyAndFields) {
    std::string data =
        "POST /frame HTTP/1.1\r\nContent-Length: 5\r\nX-Mount:  lr\t\r\nX-Thermal: fair\r\nX-Pressure: nominal\r\n"
        "Content-Type: image/jpeg\r\nX-Mirola-Token: abc\r\n\r\nHELLO";
    auto r = parse(data);
    ASSERT_EQ(r.kind, Kind::head);
    EXPECT_EQ(r.head.contentLength, 5);
    // The two spaces before the value and the tab after it are trimmed.
    EXPECT_EQ(r.head.mount, "lr");
    EXPECT_EQ(r.head.thermal, "fair");
    EXPECT_EQ(r.head.pressure, "nominal");
    EXPECT_EQ(r.head.contentType, "image/jpeg");
    EXPECT_EQ(r.head.pairingField("X-Mirola-Token"), "abc");
    EXPECT_EQ(data.substr(r.bodyStart), "HELLO");
}

TEST(HTTPHeadTest, HeadLimit) {
    EXPECT_EQ(parse(std::string(16383, 'a')).kind, Kind::needMore);
    EXPECT_EQ(parse(std::string(16384, 'a')).kind, Kind::tooLarge);
    // A blank line ending exactly at the limit is found; one byte later is too large.
    std::string line = "GET / HTTP/1.1\r\nX-Pad: ";
    // 23 bytes of line, 16357 of padding and 4 for the two CRLFs make exactly 16384.
    std::string exact = line + std::string(kLimit - line.size() - 4, 'p') + "\r\n\r\n";
    ASSERT_EQ(exact.size(), kLimit);
    EXPECT_EQ(parse(exact).kind, Kind::head);
    std::string over = line + std::string(kLimit - line.size() - 3, 'p') + "\r\n\r\n";
    EXPECT_EQ(parse(over).kind, Kind::tooLarge);
}

TEST(HTTPHeadTest, RequestLineAndLengthRules) {
    struct Case {
        std::string head;  // the part after the request line
        Kind kind;
        std::optional<int64_t> length;
    };
    const std::string get = "GET / HTTP/1.1\r\n";
    // The request line needs three parts with single spaces and an upper-case "HTTP/", but the
    // case of the method and the version number are left open. Repeated lengths must agree as
    // numbers, so 7 and 007 pass while 7 and 8 do not. Transfer-Encoding removes a valid length,
    // yet a bad length is still malformed. A space before the colon makes it another field, which
    // is ignored.
    const Case cases[] = {
        {"GET  / HTTP/1.1\r\n", Kind::malformed, {}},
        {"GET / HTTP/1.1 x\r\n", Kind::malformed, {}},
        {"get / HTTP/1.1\r\n", Kind::head, {}},
        {"GET / http/1.1\r\n", Kind::malformed, {}},
        {"GET / HTTP/9\r\n", Kind::head, {}},
        {"\r\n", Kind::malformed, {}},
        {get + "Content-Length: +5\r\n", Kind::malformed, {}},
        {get + "Content-Length: 5 5\r\n", Kind::malformed, {}},
        {get + "Content-Length:\r\n", Kind::malformed, {}},
        {get + "Content-Length: 99999999999999999999\r\n", Kind::malformed, {}},
        {get + "Content-Length: 9223372036854775807\r\n", Kind::head, INT64_MAX},
        {get + "Content-Length: 9223372036854775808\r\n", Kind::malformed, {}},
        {get + "Content-Length: \t 7 \t\r\n", Kind::head, 7},
        {get + "Content-Length: 7\r\ncontent-length: 007\r\n", Kind::head, 7},
        {get + "Content-Length: 7\r\nContent-Length: 8\r\n", Kind::malformed, {}},
        {get + "Content-Length: 7\r\nTransfer-Encoding: chunked\r\n", Kind::head, {}},
        {get + "Transfer-Encoding: x\r\nContent-Length: x\r\n", Kind::malformed, {}},
        {get + "Content-Length : 7\r\n", Kind::head, {}},
        {get + "no colon here\r\nanother\r\n", Kind::head, {}},
        {get + "Content-Length: \xEF\xBC\x95\r\n", Kind::malformed, {}},  // a full-width digit is not a digit
    };
    for (const auto& c : cases) {
        // Each row brings its own request line. Its last CRLF is swapped for two, so the row
        // "\r\n" becomes a head with an empty request line.
        std::string data = c.head.substr(0, c.head.size() - 2) + "\r\n\r\n";
        auto r = parse(data);
        EXPECT_EQ(r.kind, c.kind) << c.head;
        // Refused rows carry an empty length that is not compared.
        if (r.kind == Kind::head) {
            EXPECT_EQ(r.head.contentLength, c.length) << c.head;
        }
    }
}

TEST(HTTPHeadTest, HeaderValueRules) {
    struct Case {
        std::string headers;
        std::optional<std::string> mount;
        std::optional<std::string> token;
    };
    // The last of several equal names wins, and its value is judged afterwards: "pu" then "up"
    // gives no mount because "up" is not accepted, while "up" then "lr" gives "lr". The Kelvin
    // row's literal is split because \xAA would otherwise take the following "e" as another hex
    // digit.
    const Case cases[] = {
        {"X-Mount: LR\r\n", std::nullopt, std::nullopt},
        {"X-Mount: pu\r\nX-Mount: up\r\n", std::nullopt, std::nullopt},
        {"X-Mount: up\r\nx-mount: lr\r\n", "lr", std::nullopt},
        {"X-Mirola-Token: one\r\nx-mirola-token: two\r\n", std::nullopt, "two"},
        {"X-MIROLA-TOKEN:  a b \r\n", std::nullopt, "a b"},
        // Only ASCII letters fold: a Kelvin sign is not a "k".
        {"X-Mirola-To\xE2\x84\xAA" "en: no\r\n", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = parse("POST /frame HTTP/1.1\r\n" + c.headers + "\r\n");
        ASSERT_EQ(r.kind, Kind::head) << c.headers;
        EXPECT_EQ(r.head.mount, c.mount) << c.headers;
        EXPECT_EQ(r.head.pairingField("X-Mirola-Token"), c.token) << c.headers;
    }
    auto twice = parse("GET / HTTP/1.1\r\nX-Mirola-Token: one\r\nx-mirola-token: two\r\n\r\n");
    // Names are stored in lower case, so both spellings share one entry.
    EXPECT_EQ(twice.head.pairing, (std::map<std::string, std::string>{{"x-mirola-token", "two"}}));
}

TEST(HTTPHeadTest, InvalidUtf8IsReplacedNotRefused) {
    auto r = parse("GET /\xFF\xC3 HTTP/1.1\r\nX-Thermal: \xE0\x80x\r\n\r\n");
    ASSERT_EQ(r.kind, Kind::head);
    // \xFF can start no sequence and \xC3 is cut off by the space, so each becomes its own U+FFFD.
    EXPECT_EQ(r.head.path, "/\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(r.head.thermal, "\xEF\xBF\xBD\xEF\xBF\xBDx");

    // Cut sequences just before the bytes that split a head (colon, space,
    // tab, CR) are replaced where they stand, in names and values alike.
    r = parse("GET / HTTP/1.1\r\nX-Mirola-N\xC3: \xF0\x9F\x98 \t\r\nContent-Type:\xE2\x82\r\n\xC3: x\r\n\r\n");
    ASSERT_EQ(r.kind, Kind::head);
    // The three bytes of the cut four-byte sequence become a single U+FFFD, and the space and tab
    // after it are still trimmed. The field named by a lone \xC3 is accepted but does not join the
    // pairing fields.
    EXPECT_EQ(r.head.pairing, (std::map<std::string, std::string>{{"x-mirola-n\xEF\xBF\xBD", "\xEF\xBF\xBD"}}));
    EXPECT_EQ(r.head.contentType, "\xEF\xBF\xBD");
}

// Any split of the same bytes gives the one-shot answer, and trickled input
// is searched once, not again on every call.
TEST(HTTPHeadTest, AnySplitGivesTheSameResultInLinearWork) {
    // One head with a body, one with stray CRs and LFs around its blank line, one malformed
    // request line and one that passes the limit without a blank line.
    const std::string samples[] = {
        "POST /frame HTTP/1.1\r\nContent-Length: 3\r\nX-Mirola-Device: a\r\n\r\nabc",
        "GET / HTTP/1.1\r\n\r\r\n\n\r\n\r\n",
        "GET  / HTTP/1.1\r\n\r\nrest",
        std::string("GET / HTTP/1.1\r\nX-Pad: ") + std::string(kLimit, 'x'),
    };
    // A fixed seed gives the same splits on every run.
    std::mt19937 random(7);
    for (const auto& data : samples) {
        auto expected = parse(data);
        for (int round = 0; round < 20; ++round) {
            HTTPHeadParser parser;
            HTTPHeadResult last;
            size_t end = 0, calls = 0;
            while (end < data.size()) {
                ++calls;
                // Round 0 goes byte by byte; later rounds step by 1 to 40 bytes. The parser is
                // shown the whole prefix each time, not just the new part.
                end = round == 0 ? end + 1 : std::min(data.size(), end + 1 + random() % 40);
                // take() hands the final result over instead of copying it.
                const auto seen = wiretext::bytesOf(std::string_view(data).substr(0, end));
                last = round % 2 ? parser.take(seen, kLimit) : parser.parse(seen, kLimit);
                if (last.kind != Kind::needMore) break;
            }
            EXPECT_EQ(last, expected) << data.substr(0, 40) << " round " << round;
            // Each call may look again at the three bytes before the old end, no more.
            if (round % 2 == 0) {
                // A four-byte blank line can have at most three bytes before the old end, hence
                // the 3 per call. Byte by byte up to the limit that allows 16384 + 3 * 16384 =
                // 65536, where searching afresh each time would take over 134 million.
                EXPECT_LE(parser.bytesExamined(), std::min(end, kLimit) + 3 * calls) << round;
            }
        }
    }
}

TEST(HTTPHeadTest, FrameRejection) {
    const ReceiverLimits limits = ReceiverLimits::standard();
    auto withLength = [](std::optional<int64_t> n) {
        HTTPHead h;
        h.contentLength = n;
        return h;
    };
    // The result is the status to refuse with, and nullopt lets the picture in; a declared length
    // of 0 passes.
    EXPECT_EQ(RequestGate::frameRejection(withLength(std::nullopt), limits), 411);
    EXPECT_EQ(RequestGate::frameRejection(withLength(8388609), limits), 413);
    EXPECT_EQ(RequestGate::frameRejection(withLength(8388608), limits), std::nullopt);
    EXPECT_EQ(RequestGate::frameRejection(withLength(0), limits), std::nullopt);
}

TEST(HTTPHeadTest, ReplyHead) {
    EXPECT_EQ(HeartbeatReply::head(200, "OK", 11),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\nConnection: close\r\n\r\n");
    // Extra fields keep the order given and stand before Connection.
    EXPECT_EQ(HeartbeatReply::head(401, "Unauthorized", 0, {{"X-Mirola-Record", "go"}, {"X-Mirola-Host-Time", "5"}}),
              "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 0\r\n"
              "X-Mirola-Record: go\r\nX-Mirola-Host-Time: 5\r\nConnection: close\r\n\r\n");
}

}  // namespace
}  // namespace mirola
