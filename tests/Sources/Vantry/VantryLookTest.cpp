/*
 * Calls the functions that turn a scene, its control and a device list into what the Vantry window
 * shows: spots, menus, hints, tile texts, miniatures and tip cards. The tests open no window: each
 * builds small values, passes them in and compares the words or numbers that come back. Where a
 * layout's seating matters, withPhones makes the control and its program() gives the scene;
 * previewSpots and arrangeMenu take both. The tests share no state, so their order does not
 * matter.
 */
#include "Sources/Vantry/VantryLook.h"

#include <gtest/gtest.h>

#include <limits>

#include "CameraCore/Vantry/ComputerCamera.h"

namespace mirola {
namespace {

using namespace VantryLook;
using Ids = std::vector<std::string>;

// Sets the layout, then hands the phones to refresh, after which they hold the spots in list
// order: with a and b, a has spot 0 and b spot 1.
VantryControl withPhones(const Ids& phones, LayoutKind layout) {
    VantryControl control;
    control.setLayout(layout);
    control.refresh(phones, [](const std::string&) { return false; }, {});
    return control;
}

// An empty name falls back to the id. No picture is set, which is why such a phone reads "Not
// sending".
VantryDevice phone(std::string id, std::string name = {}) {
    VantryDevice d;
    d.id = id;
    d.name = name.empty() ? id : name;
    d.route = "Wi-Fi";
    return d;
}

VantryDevice computer() {
    VantryDevice d;
    d.id = std::string(ComputerCamera::id);
    d.name = "This computer";
    d.isComputer = true;
    return d;
}

TEST(VantryLook, SpotsFollowTheLayoutAndVanishWhenOffOrCut) {
    auto control = withPhones({"a", "b"}, LayoutKind::pictureInPicture);
    const auto scene = control.program();
    auto spots = previewSpots(true, scene, control, {phone("a", "Ann")});
    ASSERT_EQ(spots.size(), 2u);
    EXPECT_EQ(spots[0].device, "a");
    EXPECT_EQ(spots[0].name, "Ann");
    EXPECT_EQ(spots[1].name, "b");  // no device entry: the id
    // This counts the spots of the layout, not the ones filled: two phones give two entries, yet
    // the first says 4.
    EXPECT_EQ(spots[0].of, 4);
    // Widths are fractions of the whole picture: the big camera spans all of it, 1.0, and the
    // inset less than half.
    EXPECT_DOUBLE_EQ(spots[0].rect.width, 1.0);
    EXPECT_LT(spots[1].rect.width, 0.5);

    EXPECT_TRUE(previewSpots(false, scene, control, {}).empty());
    // Cutting to camera 1 shows it alone, so no layout spot is left to offer.
    control.cut(1);
    EXPECT_TRUE(previewSpots(true, control.program(), control, {}).empty());
}

TEST(VantryLook, DropsAcceptOnlyKnownOtherDevicesAndUseTheFirstItem) {
    const PreviewSpot spot{"a", "A", 0, 2, {}};
    const Ids known{"a", "b"};
    struct Case {
        Ids items;
        std::optional<std::string> moved;
    };
    // The first item decides. With b then z the drop moves b; with a then b it is refused, since a
    // already sits on this spot and the list is not searched further.
    for (const auto& c : std::vector<Case>{{{}, std::nullopt},
                                           {{"a"}, std::nullopt},
                                           {{"z"}, std::nullopt},
                                           {{"b"}, "b"},
                                           {{"b", "z"}, "b"},
                                           {{"a", "b"}, std::nullopt}})
        EXPECT_EQ(acceptDrop(c.items, spot, known), c.moved) << c.items.size();
}

TEST(VantryLook, SpotActionsAndLabels) {
    const PreviewSpot second{"b", "Bea", 1, 4, {}};
    EXPECT_EQ(spotLabel(second), "Bea, spot 2 of 4");
    const auto actions = spotActions(second, true);
    // Indexes count from zero and the words from one, so index 1 is spot 2. It is offered the
    // other three spots, and Make big, aimed at spot 0, comes before them when asked for: four
    // entries, or three without it.
    ASSERT_EQ(actions.size(), 4u);
    EXPECT_EQ(actions[0], (SpotAction{"Make big", 0}));
    EXPECT_EQ(actions[1].title, "Move to spot 1");
    EXPECT_EQ(actions[2].title, "Move to spot 3");
    EXPECT_EQ(actions[3], (SpotAction{"Move to spot 4", 3}));
    EXPECT_EQ(spotActions(second, false).size(), 3u);
    EXPECT_TRUE(spotActions({"a", "A", 0, 1, {}}, true).empty());  // full layout
}

// The menu lists the layout's spots with the device's own disabled. With three phones in the
// strip, spot 4 is empty and still open to a move. Make big is there for a but disabled, since a
// already has the big spot; the last argument decides whether that entry exists at all.
TEST(VantryLook, ArrangeMenu) {
    auto strip = withPhones({"a", "b", "c"}, LayoutKind::mainStrip);
    auto menu = arrangeMenu("a", false, strip.program(), strip, true);
    ASSERT_TRUE(menu.makeBig);
    EXPECT_FALSE(menu.makeBig->enabled);
    ASSERT_EQ(menu.moveTo.size(), 4u);
    EXPECT_FALSE(menu.moveTo[0].enabled);
    EXPECT_TRUE(menu.moveTo[1].enabled && menu.moveTo[3].enabled);

    auto side = withPhones({"a", "b"}, LayoutKind::sideBySide);
    menu = arrangeMenu("b", false, side.program(), side, false);
    EXPECT_FALSE(menu.makeBig);
    ASSERT_EQ(menu.moveTo.size(), 2u);
    EXPECT_EQ(menu.moveTo[0].title, "Spot 1");
    EXPECT_FALSE(menu.moveTo[1].enabled);

    // not on the scene: at most removing it
    menu = arrangeMenu("gone", true, side.program(), side, false);
    EXPECT_EQ(menu, (ArrangeMenu{true, std::nullopt, {}}));
    EXPECT_FALSE(canDrag("gone", side.program()));
    EXPECT_TRUE(canDrag("a", side.program()));
}

TEST(VantryLook, HintsAndKeys) {
    VantryScene grid;
    grid.layout = LayoutKind::grid;
    EXPECT_EQ(hint(false, grid, 3), "Click a camera, or press 1 to 3, to show it alone. Press 0 to go back.");
    VantryScene pip;
    pip.layout = LayoutKind::pictureInPicture;
    EXPECT_EQ(hint(false, pip, 2),
              "Click a camera to make it the big one. Press 1 or 2 to show one alone, and 0 to go back.");
    // The range stays within the keys 1 to 4: no cameras still gives 1, and five give 1 to 4.
    EXPECT_EQ(keyRange(0), "1");
    EXPECT_EQ(keyRange(5), "1 to 4");
    pip.cut = "a";
    EXPECT_EQ(hint(false, pip, 2), "Press 0 to go back to the layout.");
    // The scene is still cut here, yet the automatic tip wins over the cut hint.
    EXPECT_EQ(hint(true, pip, 2), VantryWords::autoTip);

    EXPECT_EQ(keyFor('0'), WindowKey::uncut);
    EXPECT_EQ(keyFor('4'), WindowKey::cut4);
    EXPECT_FALSE(keyFor('5'));
    EXPECT_FALSE(keyFor('a'));
    EXPECT_EQ(pillText(true), "On Mirola Camera");
    EXPECT_EQ(pillText(false), "Turn on two cameras");
}

TEST(VantryLook, TileRowAddTileAndWidth) {
    const std::vector<VantryDevice> three{phone("a"), phone("b"), phone("c"), computer()};
    EXPECT_TRUE(showsAddTile(three));
    // Four devices and the add tile make five tiles with four gaps: 5 x 196 + 4 x 12 = 1028.
    EXPECT_DOUBLE_EQ(rowWidth(three), 5 * 196 + 4 * 12);  // wider than the window's minimum
    auto five = three;
    five.insert(five.begin(), phone("d"));
    // Phones fill the limit of four, the computer does not: three phones and the computer still
    // show the add tile, while four phones hide it with or without the computer.
    EXPECT_FALSE(showsAddTile(five));
    const std::vector<VantryDevice> four{phone("a"), phone("b"), phone("c"), phone("d")};
    EXPECT_FALSE(showsAddTile(four));
    EXPECT_DOUBLE_EQ(rowWidth({}), 196);
}

TEST(VantryLook, TileTexts) {
    auto p = phone("p", "Pia");
    EXPECT_EQ(pictureLabel(p, 2), "Pia, camera 2");
    EXPECT_EQ(pictureHelp(p), "Show Pia");
    EXPECT_EQ(pictureStatus(p), "Not sending");
    p.cameraOn = false;
    EXPECT_EQ(pictureHelp(p), "Camera is off");
    EXPECT_EQ(pictureStatus(p), "Camera off");

    auto c = computer();
    EXPECT_EQ(pictureHelp(c), "");
    EXPECT_EQ(pictureStatus(c), "Not running");
    EXPECT_EQ(computerLine(c, true), "On Mirola Camera");
    EXPECT_TRUE(computerLineLit(c, true));
    EXPECT_EQ(computerLine(c, false), "");
    c.line = std::string(ComputerCamera::allHiddenLine);
    EXPECT_EQ(computerLine(c, true), "All hidden");
    EXPECT_EQ(pictureStatus(c), ComputerCamera::allHiddenLine);
    c.line = "Busy";
    // "Busy" is not passed on: the tile says "Not running" instead, whereas the all-hidden line
    // gets its own words.
    EXPECT_EQ(computerLine(c, true), "Not running");
    c.cameraOn = false;
    EXPECT_EQ(computerLine(c, true), "Camera off");

    EXPECT_TRUE(showsKeyBadge(4));
    EXPECT_FALSE(showsKeyBadge(5));
    EXPECT_EQ(switchHelp("Camera", true), "Turn camera off");
    EXPECT_EQ(switchHelp("Mic", false), "Turn mic on");
    // The two lists differ in the last flag of the second row alone. One row with that flag is not
    // enough for the section; two are.
    EXPECT_FALSE(showsUseSection({{"1", "A", true, true}, {"2", "B", false, false}}));
    EXPECT_TRUE(showsUseSection({{"1", "A", true, true}, {"2", "B", false, true}}));
}

TEST(VantryLook, ControlWords) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double ms;
        const char* text;
    };
    // Halves round up, so 12.5 reads 13 and 12.4 reads 12. NaN has to be caught before it becomes
    // an integer, since that conversion is undefined in C++.
    for (const auto& c : std::vector<Case>{{12.5, "13 ms"}, {12.4, "12 ms"}, {0, "0 ms"}, {300, "300 ms"}, {nan, "0 ms"}})
        EXPECT_EQ(delayText(c.ms), c.text) << c.ms;
    EXPECT_EQ(delayValue(12.5), "13 milliseconds");
    EXPECT_EQ(autoDelayHelp(true), "Set the delay by hand");
    EXPECT_EQ(autoDelayHelp(false), "Line this mic up with the others");
    EXPECT_EQ(levelFill(1.7), 1.0);
    EXPECT_EQ(levelFill(-0.2), 0.0);
    // NaN fails every ordered comparison, so a plain clamp would hand it on; the fill must come
    // out as 0.
    EXPECT_EQ(levelFill(nan), 0.0);

    // Without a code the link is left out as well. With one, the dash is dropped and the digits
    // are spaced.
    EXPECT_EQ(addDeviceWords("", "x"), "Add device");
    EXPECT_EQ(addDeviceWords("123-456", ""), "Add device. Enter 1 2 3 4 5 6 in Mirola");
    EXPECT_EQ(addDeviceWords("123456", "mirola://x"),
              "Add device. Scan the QR code with Mirola on your iPhone or iPad, or enter 1 2 3 4 5 6");

    EXPECT_EQ(layoutName(LayoutKind::mainStrip), "Main + strip");
    EXPECT_EQ(cornerName(Corner::bottomLeft), "Bottom left");
    VantryScene scene;
    scene.layout = LayoutKind::grid;
    EXPECT_TRUE(layoutSelected(LayoutKind::grid, scene, false));
    scene.cut = "a";
    EXPECT_FALSE(layoutSelected(LayoutKind::grid, scene, false));
    EXPECT_TRUE(layoutSelected(LayoutKind::grid, scene, true));
}

TEST(VantryLook, LayoutMiniatures) {
    const auto pip = layoutDrawing(LayoutKind::pictureInPicture, Corner::topLeft, 56, 32);
    ASSERT_EQ(pip.size(), 2u);
    EXPECT_FALSE(pip[0].bright);
    EXPECT_TRUE(pip[1].bright);
    // 28 and 16 are half of 56 and 32, so the inset starts in the upper left quarter.
    EXPECT_LT(pip[1].rect.x, 28);  // the inset sits at the chosen corner
    EXPECT_LT(pip[1].rect.y, 16);
    EXPECT_DOUBLE_EQ(pip[0].rect.x, 3.5);
    const auto grid = layoutDrawing(LayoutKind::grid, Corner::topLeft, 56, 32);
    ASSERT_EQ(grid.size(), 4u);
    for (const auto& t : grid) {
        EXPECT_FALSE(t.bright);
        EXPECT_NEAR(t.rect.width, grid[0].rect.width, 1e-9);
    }
}

// Above or below, the tip sits 91 from the target's edge: the bottom at 10 + 30 = 40 gives 131,
// the top at 700 gives 609. Across, it is centred on the target but held 176 from either side, so
// 840 becomes 880 - 176 = 704 and 30 becomes 176. The last rectangle lies exactly at half height,
// 420, and counts as upper, hence 420 + 91 = 511.
TEST(VantryLook, TipPlacementGateAndCount) {
    // tall target: over its middle
    EXPECT_EQ(tipPosition({100, 100, 600, 500}, 880, 840), (TipPoint{400, 350}));
    // near the right edge, upper half: kept 176 in, below the target
    EXPECT_EQ(tipPosition({820, 10, 40, 30}, 880, 840), (TipPoint{704, 131}));
    // lower half: above it
    EXPECT_EQ(tipPosition({10, 700, 40, 40}, 880, 840), (TipPoint{176, 609}));
    // no anchor: the empty rectangle in the middle
    EXPECT_EQ(tipPosition({440, 420, 0, 0}, 880, 840), (TipPoint{440, 511}));

    TipGate gate{std::nullopt, true, false, 2, false};
    EXPECT_TRUE(tipGatePasses(gate));
    // The first four rows each change one field of the passing gate; a count of 1 is too few where
    // 2 is enough. The last sets the final flag, with a count of 3.
    for (auto broken : std::vector<TipGate>{{0, true, false, 2, false},
                                            {std::nullopt, false, false, 2, false},
                                            {std::nullopt, true, true, 2, false},
                                            {std::nullopt, true, false, 1, false},
                                            {std::nullopt, true, false, 3, true}})
        EXPECT_FALSE(tipGatePasses(broken));

    EXPECT_EQ(tipCount(3, 4), "4 of 4");
    // The card is read as its step: the heading, then its words, the
    // heading once where the words begin with it.
    const struct {
        const char* title;
        const char* body;
        const char* read;
    } tips[] = {
        {"Title", "Body.", "Vantry tips, step 1 of 4. Title Body."},
        {"Record", "Record every camera here.", "Vantry tips, step 1 of 4. Record every camera here."},
        {"Pick a layout.", "Pick a layout: side by side.", "Vantry tips, step 1 of 4. Pick a layout: side by side."},
        {"Record", "Recording starts here.", "Vantry tips, step 1 of 4. Record Recording starts here."},
        {"Record", "record", "Vantry tips, step 1 of 4. record"},
    };
    // Steps are passed from zero, so 0 reads as step 1. When looking for a repeated heading, its
    // closing full stop and the case of letters are ignored, but the match must end where a word
    // ends: "Recording" does not begin with the heading "Record", so both are read.
    for (const auto& t : tips) EXPECT_EQ(tipCardLabel(0, 4, t.title, t.body), t.read) << t.title;

    auto off = phone("b");
    off.cameraOn = false;
    // The one counted is a: b is listed but its camera is off, and c is on but not listed.
    EXPECT_EQ(liveCameraCount({phone("a"), off, phone("c")}, {"a", "b"}), 1u);
}

}  // namespace
}  // namespace mirola
