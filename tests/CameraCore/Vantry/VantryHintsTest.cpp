/*
 * Links the tile that shows a phone to the picture size the phone is told to send. maxEdge sorts a
 * rectangle into one of four edge lengths, and replyHeaders finds the tile of a device and returns
 * the result as a single header. No tile leads to the smallest size, unless full size is requested
 * for a phone in use.
 */
#include "CameraCore/Vantry/VantryHints.h"

#include <gtest/gtest.h>

#include <cmath>

namespace mirola {
namespace {

// The longer side is rounded up to 640, 960, 1280 or 1920, and larger tiles stay at 1920. A tile
// of 956 by 1080 counts as 1080 and gives 1280. A limit belongs to its own class, so 640 stays 640
// while 641 gives 960.
TEST(VantryHints, EdgeClassOfATile) {
    struct Case {
        std::optional<VantryRect> rect;
        int edge;
    };
    const std::vector<Case> cases{
        {std::nullopt, 640},
        {VantryRect{0, 0, 1920, 1080}, 1920},
        {VantryRect{0, 0, 956, 1080}, 1280},  // sideBySide
        {VantryRect{0, 0, 956, 536}, 960},    // grid
        {VantryRect{0, 0, 576, 324}, 640},    // picture-in-picture inset
        {VantryRect{0, 0, 480, 354}, 640},    // mainStrip slot
        {VantryRect{0, 0, 638, 536}, 640},    // mainTwo side tile
        {VantryRect{0, 0, 1000, 540}, 1280},
        {VantryRect{0, 0, 640, 360}, 640},
        {VantryRect{0, 0, 360, 641}, 960},
        {VantryRect{0, 0, 960, 10}, 960},
        {VantryRect{0, 0, 1280.5, 10}, 1920},
        {VantryRect{0, 0, 1921, 10}, 1920},
        {VantryRect{0, 0, 10, 5000}, 1920},
        {VantryRect{0, 0, NAN, NAN}, 640},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rect ? std::to_string(c.rect->width) + "x" + std::to_string(c.rect->height) : "no tile");
        EXPECT_EQ(VantryHints::maxEdge(c.rect), c.edge);
    }
}

TEST(VantryHints, ReplyHeaderForEachPhone) {
    // A on a small inset and on the big tile (first wins), B on a grid-sized
    // tile, C sending but on no tile, D neither.
    const std::vector<VantryTile> tiles{
        {"A", {1312, 724, 576, 324}, TileFit::fill},
        {std::nullopt, {0, 0, 1920, 1080}, TileFit::fill},
        {"B", {0, 0, 956, 536}, TileFit::fill},
        {"A", {0, 0, 1920, 1080}, TileFit::fill},
    };
    const std::set<std::string> seated{"A", "C"};
    struct Case {
        const char* device;
        bool fullSize;
        const char* value;
    };
    // Full size applies to a phone that is on a tile or seated: B has just a tile, C just a seat,
    // and both get 1920. D has neither and stays at 640.
    const std::vector<Case> cases{
        {"A", false, "640"}, {"B", false, "960"},  {"C", false, "640"}, {"D", false, "640"},
        {"A", true, "1920"}, {"B", true, "1920"}, {"C", true, "1920"}, {"D", true, "640"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.device) + (c.fullSize ? " full size" : ""));
        const auto headers = VantryHints::replyHeaders(c.device, tiles, c.fullSize, seated);
        ASSERT_EQ(headers.size(), 1u);
        EXPECT_EQ(headers[0].first, "X-Mirola-Max-Edge");
        EXPECT_EQ(headers[0].second, c.value);
    }
}

}  // namespace
}  // namespace mirola
