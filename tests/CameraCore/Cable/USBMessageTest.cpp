/*
 * Pins down the byte format of the cable messages from both directions: what a message encodes to,
 * what a single body decodes to, and how a decoder cuts a stream into messages. On the wire a
 * message is a four-byte big-endian length followed by a body whose first byte is the type. The
 * helpers build raw bytes by hand, so the tests can also feed input that encoded() is not asked
 * for. USBDecoder is the one type here that carries state from call to call, so tests that need a
 * clean start make a new one. The hello tests parse through USBMessage::fromBody and check writing
 * through make, cut and json.
 */
#include "CameraCore/Cable/USBMessage.h"

#include <gtest/gtest.h>

#include <string>

using namespace mirola;

namespace {

USBBytes bytesOf(std::string_view s) { return USBBytes(s.begin(), s.end()); }

// Puts the true length in front of a body without looking inside it, so broken or unknown bodies
// can be sent with a correct length. {3, 0} becomes 0 0 0 2 3 0.
USBBytes frameOf(const USBBytes& body) {
    USBBytes out;
    usbwire::appendBE32(out, static_cast<uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Type byte 1 and then the raw JSON text. There is no length in front because fromBody takes the
// body alone.
USBBytes helloBody(std::string_view json) {
    USBBytes b{1};
    b.insert(b.end(), json.begin(), json.end());
    return b;
}

// Counts copies, not bytes: 64 copies of a four-byte emoji are 256 bytes.
std::string repeat(std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

const std::string kKey(64, 'a');

}  // namespace

TEST(USBMessage, EveryMessageSurvivesTheWireInOrder) {
    // The sequence number has its top bit set and the image bytes include 0x00 and 0xFF, so signed
    // arithmetic or zero-terminated copying would break the comparison.
    USBFrame frame{0xDEADBEEF, "upright", "nominal", "none", {0xFF, 0xD8, 0x00, 0xFF, 0xD9}};
    // The order matters, since the decoded list is compared element by element. Status 413 is
    // 0x019D and needs both of its bytes, which 200 would not show.
    std::vector<USBMessage> all = {
        {USBMessage::Hello{USBHello::make("Kitchen Mac", "M-1", kKey, "mac")}},
        {USBMessage::Frame{frame}},
        {USBMessage::FrameAck{7, 413}},
        {USBMessage::Mic{{1, 2, 3}}},
        {USBMessage::Request{0x01020304, "GET", "/mount/next?x=ü"}},
        {USBMessage::Reply{9, 200, bytesOf("{\"ok\":true}")}},
        {USBMessage::Challenge{USBBytes(32, 0x5A)}},
        {USBMessage::Proof{USBBytes(64, 0xA5)}},
        {USBMessage::AskingOwner{}},
        {USBMessage::Declined{}},
        {USBMessage::Mic{{}}},  // empty rest is allowed
    };
    USBBytes stream;
    for (const auto& m : all) {
        auto e = m.encoded();
        stream.insert(stream.end(), e.begin(), e.end());
    }
    // Fed one byte at a time, the decoder waits for each whole body.
    USBDecoder decoder;
    std::vector<USBMessage> got;
    for (uint8_t b : stream) {
        // The span points at the loop's own copy of the byte, which changes on the next turn, so
        // the decoder has to keep the bytes itself.
        auto r = decoder.append(std::span<const uint8_t>(&b, 1));
        ASSERT_FALSE(r.error);
        got.insert(got.end(), r.messages.begin(), r.messages.end());
    }
    EXPECT_EQ(got, all);
    // Nothing may stay behind after the last message; a leftover byte would be read as the start
    // of the next length.
    EXPECT_EQ(decoder.bufferedBytes(), 0u);
}

TEST(USBMessage, ExactBytesOnTheWire) {
    struct Case {
        const char* name;
        USBMessage message;
        USBBytes wire;
    };
    // Written out by hand because a round trip would also pass if encoder and decoder shared the
    // same mistake. The frame's length 12 is type 1, sequence 4, "up" 3, the empty string 1, "x" 2
    // and image 1. The request's 11 is type 1, id 4, "GET" 4 and path 2; the path has no length
    // byte and runs to the end of the body.
    const Case cases[] = {
        {"beat", {USBMessage::Beat{}}, {0, 0, 0, 1, 7}},
        {"askingOwner", {USBMessage::AskingOwner{}}, {0, 0, 0, 1, 0x0A}},
        {"declined", {USBMessage::Declined{}}, {0, 0, 0, 1, 0x0B}},
        {"frameAck", {USBMessage::FrameAck{0x01020304, 0xC8}}, {0, 0, 0, 7, 3, 1, 2, 3, 4, 0, 0xC8}},
        {"frame",
         {USBMessage::Frame{{5, "up", "", "x", {0xAB}}}},
         {0, 0, 0, 12, 2, 0, 0, 0, 5, 2, 'u', 'p', 0, 1, 'x', 0xAB}},
        {"request", {USBMessage::Request{1, "GET", "/p"}}, {0, 0, 0, 11, 5, 0, 0, 0, 1, 3, 'G', 'E', 'T', '/', 'p'}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.message.encoded(), c.wire) << c.name;
}

TEST(USBMessage, ShortStringsStopAt255BytesOnWholeCodePoints) {
    struct Case {
        std::string text;
        size_t expected;
    };
    // The length of a short string is a single byte, hence the limit of 255. With 253 letters in
    // front, a two-byte é ends at exactly 255 and stays, while a four-byte emoji would end at 257
    // and is dropped whole.
    const Case cases[] = {
        {std::string(300, 'M'), 255},
        {std::string(255, 'M'), 255},
        {std::string(254, 'a') + "é", 254},          // é would straddle byte 255
        {std::string(253, 'a') + "é", 255},          // fits exactly
        {std::string(253, 'a') + "\xF0\x9F\x98\x80", 253},
        {std::string(300, '\x80'), 255},             // not UTF-8 at all: plain byte cut
    };
    for (const auto& c : cases) {
        // body() leaves out the four length bytes, so the type is at index 0, the id at 1 to 4 and
        // the method's length byte at 5.
        auto wire = USBMessage{USBMessage::Request{1, c.text, "/"}}.body();
        ASSERT_GE(wire.size(), 6u);
        EXPECT_EQ(wire[5], c.expected) << c.text.size();
    }
}

TEST(USBMessage, BodyDecodingRules) {
    struct Case {
        const char* name;
        USBBytes body;
        bool malformed;
        std::optional<USBMessage> message;
    };
    const std::string bad = "a\xC3(b";  // broken two-byte sequence
    // A frame with sequence 1 whose first short string holds the four bad bytes. The two zeros
    // added at the end are the empty second and third strings, and no image bytes follow.
    USBBytes badMount{2, 0, 0, 0, 1, static_cast<uint8_t>(bad.size())};
    badMount.insert(badMount.end(), bad.begin(), bad.end());
    badMount.insert(badMount.end(), {0, 0});
    // There are three outcomes: an error, a message, or neither, which is how an unknown type is
    // reported. Bytes beyond a fixed-size body are ignored, as with the 99 after the frameAck.
    // Ill-formed text is not an error either: the stray 0xC3 turns into U+FFFD (EF BF BD) and the
    // "(" after it is kept.
    const Case cases[] = {
        {"empty body", {}, true, std::nullopt},
        {"frameAck of 5 bytes", {3, 0, 0, 0, 1}, true, std::nullopt},
        {"frameAck of 8 bytes", {3, 0, 0, 0, 1, 0, 200, 99}, false, USBMessage{USBMessage::FrameAck{1, 200}}},
        {"frame short of seq", {2, 0, 0, 0}, true, std::nullopt},
        {"frame short string past end", {2, 0, 0, 0, 1, 5, 'a'}, true, std::nullopt},
        {"frame missing pressure", {2, 0, 0, 0, 1, 0, 0}, true, std::nullopt},
        {"frame ill-formed mount", badMount, false,
         USBMessage{USBMessage::Frame{{1, "a\xEF\xBF\xBD(b", "", "", {}}}}},
        {"request bad path", {5, 0, 0, 0, 2, 0, '/', 0xFF}, false,
         USBMessage{USBMessage::Request{2, "", "/\xEF\xBF\xBD"}}},
        {"reply short of status", {6, 0, 0, 0, 2, 0}, true, std::nullopt},
        {"beat with payload", {7, 1, 2}, false, USBMessage{USBMessage::Beat{}}},
        {"challenge empty", {8}, false, USBMessage{USBMessage::Challenge{}}},
        {"unknown type", {12, 1, 2, 3}, false, std::nullopt},
        {"type zero", {0}, false, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = USBMessage::fromBody(c.body);
        EXPECT_EQ(r.error.has_value(), c.malformed) << c.name;
        EXPECT_EQ(r.message, c.message) << c.name;
    }
}

TEST(USBDecoder, LengthLimitsSplitLengthsAndSkippedTypes) {
    // Each length gets a new decoder, because one that has failed keeps failing. Only the four
    // length bytes are sent, so the error has to come before any body arrives.
    auto badLength = [](uint32_t n) {
        USBDecoder d;
        USBBytes b;
        usbwire::appendBE32(b, n);
        return d.append(b).error;
    };
    EXPECT_EQ(badLength(0), USBWireError::badLength(0));
    EXPECT_EQ(badLength(USBWire::maxBodyBytes + 1), USBWireError::badLength(USBWire::maxBodyBytes + 1));
    EXPECT_EQ(badLength(0xFFFFFFFF), USBWireError::badLength(0xFFFFFFFF));

    // The largest body is taken.
    USBBytes biggest(USBWire::maxBodyBytes, 0);
    // Type 4 is a Mic message, which takes any bytes as its payload. The type byte counts towards
    // the limit, so the payload is one byte shorter than the body.
    biggest[0] = 4;
    USBDecoder d;
    auto r = d.append(frameOf(biggest));
    ASSERT_FALSE(r.error);
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0].as<USBMessage::Mic>()->bytes.size(), USBWire::maxBodyBytes - 1);

    // A length split 2 + rest, and an unknown type skipped in the same chunk
    // as the message after it.
    USBBytes wire = frameOf({12, 9, 9});
    auto ack = USBMessage{USBMessage::FrameAck{3, 200}}.encoded();
    wire.insert(wire.end(), ack.begin(), ack.end());
    USBDecoder split;
    // The length is 0 0 0 3, so the first two bytes are both zero and must not be mistaken for a
    // length of 0, which is an error.
    auto first = split.append(std::span<const uint8_t>(wire).first(2));
    EXPECT_TRUE(first.messages.empty());
    EXPECT_FALSE(first.error);
    auto rest = split.append(std::span<const uint8_t>(wire).subspan(2));
    ASSERT_FALSE(rest.error);
    ASSERT_EQ(rest.messages.size(), 1u);
    EXPECT_EQ(*rest.messages[0].as<USBMessage::FrameAck>(), (USBMessage::FrameAck{3, 200}));
}

TEST(USBDecoder, AFailureDropsTheWholeChunk) {
    USBBytes wire = USBMessage{USBMessage::AskingOwner{}}.encoded();
    // The length is right but the frameAck body has 2 of its 7 bytes, so it is the message that
    // fails and not the framing.
    auto bad = frameOf({3, 0});
    wire.insert(wire.end(), bad.begin(), bad.end());
    USBDecoder d;
    auto r = d.append(wire);
    EXPECT_EQ(r.error, USBWireError::malformed());
    EXPECT_TRUE(r.messages.empty());

    // However the bytes came, once a message fails every later call fails
    // the same way and delivers nothing, even a good message.
    const auto good = USBMessage{USBMessage::Declined{}}.encoded();
    // The stream is 5 + 6 = 11 bytes. Steps of 3 cut it into 3, 3, 3 and 2, so pieces straddle the
    // border between the two messages.
    for (size_t step : {size_t{1}, size_t{3}, wire.size()}) {
        USBDecoder pieces;
        std::optional<USBWireError> error;
        for (size_t at = 0; at < wire.size(); at += step) {
            auto part = pieces.append(std::span<const uint8_t>(wire).subspan(at, std::min(step, wire.size() - at)));
            if (part.error) error = part.error;
        }
        EXPECT_EQ(error, USBWireError::malformed()) << step;
        auto after = pieces.append(good);
        EXPECT_EQ(after.error, USBWireError::malformed()) << step;
        EXPECT_TRUE(after.messages.empty()) << step;
    }
}

TEST(USBHello, ParsingChecksMagicVersionAndSizes) {
    struct Case {
        const char* name;
        std::string json;
        std::optional<USBHello> hello;
    };
    const std::string emoji = "\xF0\x9F\x98\x80";  // one character, four bytes
    // Only id, magic, name and v are required; a key that is missing or not text reads as empty,
    // and such a kind as unset. The name has two limits: over 256 bytes the hello is refused,
    // otherwise it is cut to 64 characters. So 70 letters are cut, 64 emoji (256 bytes) pass, and
    // 65 emoji (260 bytes) are refused. The 100000 nested arrays can exhaust the stack of a parser
    // that recurses per level.
    const Case cases[] = {
        {"full", R"({"id":"P1","key":"ab","kind":"iPad","magic":"mirola-usb","name":"Pad","v":1})",
         USBHello{"Pad", "P1", "ab", "iPad"}},
        {"no key, no kind", R"({"id":"P1","magic":"mirola-usb","name":"Pad","v":1})", USBHello{"Pad", "P1", "", {}}},
        {"key and kind not texts", R"({"id":"P1","key":5,"kind":null,"magic":"mirola-usb","name":"Pad","v":1.0})",
         USBHello{"Pad", "P1", "", {}}},
        {"version 2", R"({"id":"P1","magic":"mirola-usb","name":"Pad","v":2})", std::nullopt},
        {"version true", R"({"id":"P1","magic":"mirola-usb","name":"Pad","v":true})", std::nullopt},
        {"version text", R"({"id":"P1","magic":"mirola-usb","name":"Pad","v":"1"})", std::nullopt},
        {"other product", R"({"id":"P1","magic":"other-usb","name":"Pad","v":1})", std::nullopt},
        {"no name", R"({"id":"P1","magic":"mirola-usb","v":1})", std::nullopt},
        {"id not text", R"({"id":1,"magic":"mirola-usb","name":"Pad","v":1})", std::nullopt},
        {"257-byte name", R"({"id":"P1","magic":"mirola-usb","name":")" + std::string(257, 'n') + R"(","v":1})",
         std::nullopt},
        {"70 characters", R"({"id":"P1","magic":"mirola-usb","name":")" + std::string(70, 'n') + R"(","v":1})",
         USBHello{std::string(64, 'n'), "P1", "", {}}},
        {"64 four-byte characters", R"({"id":"P1","magic":"mirola-usb","name":")" + repeat(emoji, 64) + R"(","v":1})",
         USBHello{repeat(emoji, 64), "P1", "", {}}},
        {"65 four-byte characters", R"({"id":"P1","magic":"mirola-usb","name":")" + repeat(emoji, 65) + R"(","v":1})",
         std::nullopt},
        {"nested members ignored",
         R"({"x":[[{"name":5,"v":2}]],"id":"P1","magic":"mirola-usb","name":"Pad","v":1})",
         USBHello{"Pad", "P1", "", {}}},
        {"deep nesting", R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') +
                             R"(,"id":"P1","magic":"mirola-usb","name":"Pad","v":1})",
         USBHello{"Pad", "P1", "", {}}},
        {"name as object", R"({"id":"P1","magic":"mirola-usb","name":{"a":"b"},"v":1})", std::nullopt},
        {"repeated key, last wins", R"({"v":2,"id":"P1","magic":"mirola-usb","name":"Pad","v":1})",
         USBHello{"Pad", "P1", "", {}}},
        {"text after the object", R"({"id":"P1","magic":"mirola-usb","name":"Pad","v":1} x)", std::nullopt},
        {"array", R"([1,2])", std::nullopt},
        {"broken JSON", R"({"id":"P1",)", std::nullopt},
        {"ill-formed UTF-8", "{\"id\":\"P\xFF\",\"magic\":\"mirola-usb\",\"name\":\"a\",\"v\":1}", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = USBMessage::fromBody(helloBody(c.json));
        if (c.hello) {
            ASSERT_TRUE(r.message) << c.name;
            EXPECT_EQ(r.message->as<USBMessage::Hello>()->hello, *c.hello) << c.name;
        } else {
            EXPECT_EQ(r.error, USBWireError::malformed()) << c.name;
        }
    }
}

TEST(USBHello, MakingCutsNamesAtWholeCharactersAndWritesSortedJSON) {
    const std::string emoji = "\xF0\x9F\x98\x80";
    EXPECT_EQ(USBHello::make(repeat(emoji, 65), "id", "").name, repeat(emoji, 64));
    // A base letter and its combining accent stay together: 63 letters plus
    // "é" as two code points is 64 characters and is kept whole; one more
    // letter in front pushes the accented one out entirely.
    const std::string accented = "e\xCC\x81";
    // The result is 64 characters but 66 bytes, since the accented letter takes three.
    EXPECT_EQ(USBHello::cut(std::string(63, 'a') + accented + "zz"), std::string(63, 'a') + accented);
    EXPECT_EQ(USBHello::cut(std::string(64, 'a') + accented), std::string(64, 'a'));
    // The byte limit cuts between whole characters too: a family emoji is one
    // character of 18 bytes; 14 are 252 bytes, and a code-point cut would
    // have kept 4 bytes of the 15th.
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    ASSERT_EQ(family.size(), 18u);
    EXPECT_EQ(USBHello::cut(repeat(family, 15)), repeat(family, 14));
    EXPECT_EQ(USBHello::cut("ok\xFF"), "ok\xEF\xBF\xBD");

    // The members come out in alphabetical order, which lets the test compare the text exactly. An
    // empty key or an unset kind is left out altogether, as the next check shows.
    EXPECT_EQ(USBHello::make("Desk \"Mac\"", "M1", "ab12", "mac").json(),
              R"({"id":"M1","key":"ab12","kind":"mac","magic":"mirola-usb","name":"Desk \"Mac\"","v":1})");
    EXPECT_EQ(USBHello::make("Desk", "M1", "").json(), R"({"id":"M1","magic":"mirola-usb","name":"Desk","v":1})");
    // Filled in directly instead of through make, so the ill-formed kind reaches json(), which
    // then gives an empty object.
    USBHello broken{"ok", "id", "", std::string("\xFF")};
    EXPECT_EQ(broken.json(), "{}");
}
