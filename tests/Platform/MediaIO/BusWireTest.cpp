/*
 * Checks the bus's packet format by turning messages into bytes and back. A table of sample
 * messages goes through encode, decode and encode again; each packet is then cut short at every
 * length and padded by one byte, and decode must refuse those copies. The second test spoils one
 * field of an otherwise valid packet at a time, so each refusal has a single cause. No socket or
 * server is involved.
 */
#include "Platform/MediaIO/BusWire.h"

#include <gtest/gtest.h>

namespace mirola::mediaio::wire {
namespace {

// The round-trip test covers just what is listed here, so a new message type or value kind needs
// its own sample.
std::vector<Message> samples() {
    DeviceInfo device{7, "Cam", "UID-1", {PropertyAddress{code4("plst")}},
                      {StreamInfo{8, "Cam.Video", "S1", Direction::source, 1},
                       StreamInfo{9, "Cam.Sink", "S2", Direction::sink, 1}}};
    Frame frame{9, 42, 1001, SampleTiming{1, 30, 123456789}, FrameMeta{code4("BGRA"), 1920, 1080, 7680}};
    return {ListDevices{3},
            GetProperty{4, 7, PropertyAddress{code4("plst")}},
            SetProperty{5, 0, PropertyAddress{code4("dIn ")}, int64_t(7)},
            SetProperty{6, 7, PropertyAddress{code4("plst")}, std::string("v=1")},
            StartStream{7, 9},
            StopStream{8, 9},
            frame,
            Release{1001},
            DeviceList{3, {device, device}},
            PropertyReply{4, 0, std::vector<uint32_t>{7, 8}},
            PropertyReply{4, 0, 0.5},
            PropertyReply{4, status::unknownProperty, std::monostate{}},
            StatusReply{7, status::notAuthorized},
            PropertiesChanged{7, {PropertyAddress{code4("plst")}}, {}},
            PropertiesChanged{7,
                              {PropertyAddress{code4("plst")}, PropertyAddress{code4("dIn ")}},
                              {std::string("v=1;h=3"), int64_t(5)}},
            DevicesChanged{},
            SinkTaken{9}};
}

TEST(BusWire, EveryMessageRoundTripsAndNoCutOrPaddedCopyDecodes) {
    for (const auto& m : samples()) {
        const auto bytes = encode(m);
        auto back = decode(bytes);
        ASSERT_TRUE(back.has_value()) << "type " << m.index();
        // Bytes are compared, not messages: a field that was decoded wrongly comes out different
        // when it is encoded again.
        EXPECT_EQ(encode(*back), bytes) << "type " << m.index();
        for (size_t cut = 0; cut < bytes.size(); ++cut) {
            EXPECT_FALSE(decode(std::span(bytes.data(), cut)).has_value()) << "type " << m.index() << " cut " << cut;
        }
        auto padded = bytes;
        padded.push_back(0);
        EXPECT_FALSE(decode(padded).has_value()) << "type " << m.index();
    }
}

TEST(BusWire, RefusesForeignOrOverlongInput) {
    auto bytes = encode(ListDevices{1});
    bytes[0] ^= 0xFF;  // another magic
    EXPECT_FALSE(decode(bytes).has_value());

    auto unknown = encode(DevicesChanged{});
    unknown[4] = 0xEE;  // unknown type
    EXPECT_FALSE(decode(unknown).has_value());

    // A list count far beyond what the packet holds is refused before any
    // allocation is made for it.
    auto list = encode(PropertiesChanged{1, {}, {}});
    // With both lists empty the packet ends in counts, so overwriting two of these bytes announces
    // entries that do not follow.
    list[list.size() - 4] = 0xFF;
    list[list.size() - 3] = 0xFF;
    EXPECT_FALSE(decode(list).has_value());

    // A text longer than the limit.
    auto text = encode(SetProperty{1, 2, PropertyAddress{code4("plst")}, std::string(maxText + 1, 'x')});
    EXPECT_FALSE(decode(text).has_value());
    // An unknown value kind.
    auto value = encode(PropertyReply{1, 0, int64_t(1)});
    // Four bytes of magic, two of type, four of request ID and four of status come first, so the
    // value's kind is at offset 14.
    value[4 + 2 + 4 + 4] = 9;
    EXPECT_FALSE(decode(value).has_value());
}

}  // namespace
}  // namespace mirola::mediaio::wire
