/*
 * Pins down how VantryGeometry::tiles divides a canvas among the cameras of a scene. The
 * rectangles in workedRects are compared directly with four cameras, and their landscape rows then
 * serve again as the expected result for two to five. Further tests look at which camera lands in
 * which tile when main or cut is set, and at canvases that have no usable size. Helper functions
 * reduce the tiles to their devices or their rectangles, so that one aspect can be compared at a
 * time.
 */
#include "CameraCore/Vantry/VantryGeometry.h"

#include <gtest/gtest.h>

#include <cmath>

#include <string>
#include <vector>

namespace mirola {
namespace {

// Portrait is landscape with the sides exchanged, so most portrait rows below are the landscape
// ones with x and y swapped. Grid differs in its order: its second tile is to the right of the
// first on both canvases.
const VantrySize landscape{1920, 1080};
const VantrySize portrait{1080, 1920};
const std::vector<std::string> ids{"A", "B", "C", "D", "E"};

// Takes the first ids in order. The count must not exceed the five in ids, or the end iterator
// would lie past the vector.
VantryScene scene(LayoutKind layout, size_t count, Corner corner = Corner::bottomRight) {
    VantryScene s;
    s.layout = layout;
    s.corner = corner;
    s.cameras.assign(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(count));
    return s;
}

// "-" marks a slot without a device.
std::vector<std::string> devicesOf(const std::vector<VantryTile>& tiles) {
    std::vector<std::string> out;
    for (const auto& t : tiles) out.push_back(t.device.value_or("-"));
    return out;
}

std::vector<VantryRect> rectsOf(const std::vector<VantryTile>& tiles) {
    std::vector<VantryRect> out;
    for (const auto& t : tiles) out.push_back(t.rect);
    return out;
}

// One expected result: the rectangles are listed in the order of the tiles, so where there is a
// big one it comes first.
struct LayoutRects {
    LayoutKind layout;
    Corner corner;
    VantrySize canvas;
    std::vector<VantryRect> rects;  // with four or more cameras
};

// Neighbouring tiles are 8 apart. Side by side gives (1920 - 8) / 2 = 956, with the second tile at
// 964. The strip is a quarter of the width, 480, which leaves 1432 for the big tile. Its three
// slots share 1080 - 16 = 1064: two are rounded down to 354 and the last takes the remaining 356,
// so the strip ends exactly at 1080. In mainTwo the big tile gets two thirds of 1912, rounded down
// to 1274, and the side tiles get 638.
const std::vector<LayoutRects> workedRects{
    {LayoutKind::sideBySide, Corner::bottomRight, landscape, {{0, 0, 956, 1080}, {964, 0, 956, 1080}}},
    {LayoutKind::pictureInPicture, Corner::bottomRight, landscape,
     {{0, 0, 1920, 1080}, {1312, 724, 576, 324}, {1312, 392, 576, 324}, {1312, 60, 576, 324}}},
    {LayoutKind::pictureInPicture, Corner::topLeft, landscape,
     {{0, 0, 1920, 1080}, {32, 32, 576, 324}, {32, 364, 576, 324}, {32, 696, 576, 324}}},
    {LayoutKind::pictureInPicture, Corner::topRight, landscape,
     {{0, 0, 1920, 1080}, {1312, 32, 576, 324}, {1312, 364, 576, 324}, {1312, 696, 576, 324}}},
    {LayoutKind::pictureInPicture, Corner::bottomLeft, landscape,
     {{0, 0, 1920, 1080}, {32, 724, 576, 324}, {32, 392, 576, 324}, {32, 60, 576, 324}}},
    {LayoutKind::grid, Corner::bottomRight, landscape,
     {{0, 0, 956, 536}, {964, 0, 956, 536}, {0, 544, 956, 536}, {964, 544, 956, 536}}},
    {LayoutKind::mainStrip, Corner::bottomRight, landscape,
     {{0, 0, 1432, 1080}, {1440, 0, 480, 354}, {1440, 362, 480, 354}, {1440, 724, 480, 356}}},
    {LayoutKind::mainTwo, Corner::bottomRight, landscape,
     {{0, 0, 1274, 1080}, {1282, 0, 638, 536}, {1282, 544, 638, 536}}},
    {LayoutKind::full, Corner::bottomRight, landscape, {{0, 0, 1920, 1080}}},
    {LayoutKind::sideBySide, Corner::bottomRight, portrait, {{0, 0, 1080, 956}, {0, 964, 1080, 956}}},
    {LayoutKind::pictureInPicture, Corner::bottomRight, portrait,
     {{0, 0, 1080, 1920}, {724, 1312, 324, 576}, {724, 728, 324, 576}, {724, 144, 324, 576}}},
    {LayoutKind::grid, Corner::bottomRight, portrait,
     {{0, 0, 536, 956}, {544, 0, 536, 956}, {0, 964, 536, 956}, {544, 964, 536, 956}}},
    {LayoutKind::mainStrip, Corner::bottomRight, portrait,
     {{0, 0, 1080, 1432}, {0, 1440, 354, 480}, {362, 1440, 354, 480}, {724, 1440, 356, 480}}},
    {LayoutKind::mainTwo, Corner::bottomRight, portrait,
     {{0, 0, 1080, 1274}, {0, 1282, 536, 638}, {544, 1282, 536, 638}}},
    // A square canvas is laid out as landscape.
    {LayoutKind::sideBySide, Corner::bottomRight, {1000, 1000}, {{0, 0, 496, 1000}, {504, 0, 496, 1000}}},
};

// The insets are 30% of the canvas, 576 by 324 in landscape, and sit 32 from the edges. At
// bottomRight the first is at x = 1920 - 32 - 576 = 1312 and y = 1080 - 32 - 324 = 724. The next
// ones stack away from the corner in steps of 324 + 8, at 392 and 60. From a top corner they run
// downwards instead: 32, 364, 696.
TEST(VantryGeometry, WorkedRectanglesOfEveryLayout) {
    for (const auto& c : workedRects) {
        SCOPED_TRACE(std::string(rawValue(c.layout)) + " " + std::string(rawValue(c.corner)) + " " +
                     std::to_string(c.canvas.width));
        EXPECT_EQ(rectsOf(VantryGeometry::tiles(scene(c.layout, 4, c.corner), c.canvas)), c.rects);
    }
}

// One layout with the expected device of each tile. Index 0 stands for two cameras, as a single
// camera is checked apart from the table.
struct CountCase {
    LayoutKind layout;
    std::vector<std::vector<std::string>> devicesByCount;  // for 2, 3, 4 and 5 cameras
};

TEST(VantryGeometry, EveryLayoutAtOneToFiveCameras) {
    const std::vector<CountCase> cases{
        {LayoutKind::full, {{"A"}, {"A"}, {"A"}, {"A"}}},
        {LayoutKind::sideBySide, {{"A", "B"}, {"A", "B"}, {"A", "B"}, {"A", "B"}}},
        {LayoutKind::pictureInPicture, {{"A", "B"}, {"A", "B", "C"}, {"A", "B", "C", "D"}, {"A", "B", "C", "D"}}},
        {LayoutKind::grid,
         {{"A", "B", "-", "-"}, {"A", "B", "C", "-"}, {"A", "B", "C", "D"}, {"A", "B", "C", "D"}}},
        {LayoutKind::mainStrip,
         {{"A", "B", "-", "-"}, {"A", "B", "C", "-"}, {"A", "B", "C", "D"}, {"A", "B", "C", "D"}}},
        {LayoutKind::mainTwo, {{"A", "B", "-"}, {"A", "B", "C"}, {"A", "B", "C"}, {"A", "B", "C"}}},
    };
    for (const auto& c : cases) {
        // Finds the landscape row of this layout. The corner has to be bottomRight because scene()
        // uses that one when none is given.
        const auto* worked = [&]() -> const LayoutRects* {
            for (const auto& w : workedRects) {
                if (w.layout == c.layout && w.corner == Corner::bottomRight && w.canvas == landscape) return &w;
            }
            return nullptr;
        }();
        // The pointer is dereferenced further down, so a layout without a row must end the test
        // here.
        ASSERT_NE(worked, nullptr);
        for (const auto& canvas : {landscape, portrait}) {
            SCOPED_TRACE(std::string(rawValue(c.layout)) + " on " + std::to_string(canvas.width));
            // One camera: a single fit tile over the whole canvas, whatever the layout.
            EXPECT_EQ(VantryGeometry::tiles(scene(c.layout, 1), canvas),
                      (std::vector<VantryTile>{{"A", {0, 0, canvas.width, canvas.height}, TileFit::fit}}));
            // Five is one more than the largest layout can show: E gets no tile and the result
            // equals that for four.
            for (size_t n = 2; n <= 5; ++n) {
                SCOPED_TRACE(std::to_string(n) + " cameras");
                const auto tiles = VantryGeometry::tiles(scene(c.layout, n), canvas);
                EXPECT_EQ(devicesOf(tiles), c.devicesByCount[n - 2]);
                for (const auto& t : tiles) {
                    // Full shows whole pictures even when more cameras exist, while the shared
                    // layouts fill their tiles.
                    EXPECT_EQ(t.fit, c.layout == LayoutKind::full ? TileFit::fit : TileFit::fill);
                }
                if (canvas == landscape) {
                    // Fewer cameras don't make the tiles larger. Picture-in-picture with two
                    // cameras returns the first two of its four rectangles, while grid returns all
                    // four and leaves the spare slots without a device.
                    const std::vector<VantryRect> prefix(worked->rects.begin(),
                                                         worked->rects.begin() + static_cast<std::ptrdiff_t>(tiles.size()));
                    EXPECT_EQ(rectsOf(tiles), prefix);
                }
            }
        }
    }
}

// In a layout with a big spot, main comes first and the rest keep their order, so C out of A, B, C
// gives C, A, B. This differs from a tap in VantryControl, which swaps two cameras. Ids that are
// not among the cameras change nothing.
TEST(VantryGeometry, BigCameraCutAndStrayIds) {
    struct Case {
        const char* name;
        LayoutKind layout;
        std::vector<std::string> cameras;
        std::optional<std::string> main;
        std::optional<std::string> cut;
        std::vector<std::string> devices;
    };
    const std::vector<Case> cases{
        {"sideBySide ignores the big camera", LayoutKind::sideBySide, {"A", "B", "C"}, "C", {}, {"A", "B"}},
        {"big camera fills, insets keep camera order", LayoutKind::pictureInPicture, {"A", "B", "C"}, "B", {}, {"B", "A", "C"}},
        {"mainStrip big camera first", LayoutKind::mainStrip, {"A", "B", "C"}, "C", {}, {"C", "A", "B", "-"}},
        {"mainTwo big camera first", LayoutKind::mainTwo, {"A", "B", "C"}, "B", {}, {"B", "A", "C"}},
        {"a main that is not a camera is ignored", LayoutKind::mainTwo, {"A", "B"}, "Z", {}, {"A", "B", "-"}},
        {"grid ignores the big camera", LayoutKind::grid, {"A", "B", "C"}, "C", {}, {"A", "B", "C", "-"}},
        {"a cut that is not a camera is ignored", LayoutKind::sideBySide, {"A", "B"}, {}, "Z", {"A", "B"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VantryScene s;
        s.layout = c.layout;
        s.cameras = c.cameras;
        s.main = c.main;
        s.cut = c.cut;
        EXPECT_EQ(devicesOf(VantryGeometry::tiles(s, landscape)), c.devices);
    }

    // A cut gives the same result as a scene with one camera: a single fit tile, without the empty
    // slot that grid has at three cameras.
    VantryScene cut = scene(LayoutKind::grid, 3);
    cut.cut = "B";
    EXPECT_EQ(VantryGeometry::tiles(cut, landscape),
              (std::vector<VantryTile>{{"B", {0, 0, 1920, 1080}, TileFit::fit}}));
}

TEST(VantryGeometry, DegenerateCanvases) {
    EXPECT_TRUE(VantryGeometry::tiles(VantryScene(), landscape).empty());
    // NAN compares false with every number, so a check for width <= 0 alone would let it through.
    // Infinity passes such a check as well.
    for (const VantrySize canvas : {VantrySize{0, 0}, VantrySize{-5, 100}, VantrySize{NAN, 100}, VantrySize{100, INFINITY}}) {
        EXPECT_TRUE(VantryGeometry::tiles(scene(LayoutKind::grid, 3), canvas).empty());
    }
    // A miniature smaller than the gaps gets empty tiles, never negative sizes.
    for (auto layout : allLayoutKinds) {
        // With a gap of 8, half of a canvas 6 wide would come to (6 - 8) / 2 = -1, so sizes have
        // to stop at 0.
        for (const auto& t : VantryGeometry::tiles(scene(layout, 4), {6, 4})) {
            EXPECT_GE(t.rect.width, 0);
            EXPECT_GE(t.rect.height, 0);
        }
    }
}

}  // namespace
}  // namespace mirola
