/*
 * Table tests for three decisions: which client feeds the sink, which frames a device takes, and
 * what a timer tick sends. Each call gets all its inputs from its row, so rows can be added or
 * moved freely.
 */
#include "Shared/ExtensionDecisions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace mirola {
namespace {

TEST(ExtensionDecisionsTest, PickerStaysWithTheConnectedClient) {
    using Ids = std::vector<std::string>;
    struct Case {
        std::optional<std::string> current;
        Ids clients;
        std::optional<std::string> expected;
    };
    // The current client is kept wherever it stands in the list. Otherwise the first entry wins in
    // list order, not sorted order: {"C", "B"} gives "C". An empty list gives none, even with a
    // current client.
    const Case cases[] = {
        {std::nullopt, {}, std::nullopt},
        {"A", {}, std::nullopt},
        {"A", {"B", "A"}, "A"},
        {"A", {"B", "C"}, "B"},
        {std::nullopt, {"C", "B"}, "C"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SinkClientPicker::pick(c.current, c.clients), c.expected) << c.current.value_or("none");
    }
}

TEST(ExtensionDecisionsTest, SinkFramesOfOtherSizesOrFormatsAreRefused) {
    const auto& land = CameraContract::landscapeDevice();
    const auto& port = CameraContract::portraitDevice();
    const uint32_t bgra = fourCC("BGRA");
    const uint32_t yuv = fourCC("2vuy");
    struct Case {
        int64_t w, h;
        uint32_t format;
        bool landscape, portrait;
    };
    // Width and height are matched as an ordered pair, so 1440x1080 is refused by both devices
    // although 1080x1440 suits both. A size that fits does not help a frame in the wrong format.
    const Case cases[] = {
        {1080, 1440, bgra, true, true},  {1920, 1080, bgra, true, false}, {1440, 1080, bgra, false, false},
        {1920, 1080, yuv, false, false}, {1080, 1440, yuv, false, false}, {0, 0, bgra, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SinkFrameFilter::accepts(land, c.w, c.h, c.format), c.landscape) << c.w << "x" << c.h;
        EXPECT_EQ(SinkFrameFilter::accepts(port, c.w, c.h, c.format), c.portrait) << c.w << "x" << c.h;
    }
}

TEST(ExtensionDecisionsTest, TickRepeatsOnlyAFreshLatestFrame) {
    struct Case {
        bool client, liveSent;
        std::optional<double> age;
        TickAction expected;
    };
    // The age limit is exclusive: 1.4999 still resends, 1.5 does not. NaN compares false with
    // everything, so a check written as "age >= 1.5" would wrongly take it for fresh. With no
    // client, or a live frame already sent, the age does not matter.
    const Case cases[] = {
        {true, false, 1.4999, TickAction::resendLatest},
        {true, false, 0.0, TickAction::resendLatest},
        {true, false, 1.5, TickAction::sendPlaceholder},
        {true, false, std::nullopt, TickAction::sendPlaceholder},
        {true, false, std::nan(""), TickAction::sendPlaceholder},
        {true, true, 0.1, TickAction::nothing},
        {false, false, 0.1, TickAction::nothing},
        {false, true, std::nullopt, TickAction::nothing},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TickPolicy::decide(c.client, c.liveSent, c.age), c.expected)
            << c.client << c.liveSent << c.age.value_or(-1);
    }
}

}  // namespace
}  // namespace mirola
