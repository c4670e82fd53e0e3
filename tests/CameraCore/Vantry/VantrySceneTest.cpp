/*
 * Fixes the text form of a scene: the raw names of layouts and corners, the JSON that is written
 * and the JSON that is accepted. Writing uses one member order, while reading takes them in a
 * different order too but rejects the whole scene if one part is wrong. VantryControl saves its
 * layout and corner in this form, so a changed name would make scenes already stored unreadable.
 */
#include "CameraCore/Vantry/VantryScene.h"

#include <gtest/gtest.h>

namespace mirola {
namespace {

TEST(VantryScene, LayoutAndCornerNames) {
    struct Row {
        LayoutKind layout;
        const char* raw;
        int spots;
        bool big;
    };
    // The rows follow the order of allLayoutKinds, which the loop compares by index. Full counts
    // as having a big spot although it is the only one it has.
    const std::vector<Row> rows{
        {LayoutKind::full, "full", 1, true},
        {LayoutKind::sideBySide, "sideBySide", 2, false},
        {LayoutKind::pictureInPicture, "pictureInPicture", 4, true},
        {LayoutKind::grid, "grid", 4, false},
        {LayoutKind::mainStrip, "mainStrip", 4, true},
        {LayoutKind::mainTwo, "mainTwo", 3, true},
    };
    // Must stop the test on a mismatch, since the loop indexes both lists with the same i. It also
    // fails when a layout is added without a row.
    ASSERT_EQ(rows.size(), allLayoutKinds.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        EXPECT_EQ(allLayoutKinds[i], r.layout);
        EXPECT_EQ(rawValue(r.layout), r.raw);
        EXPECT_EQ(layoutKindFromRaw(r.raw), r.layout);
        EXPECT_EQ(spots(r.layout), r.spots);
        EXPECT_EQ(hasBigSpot(r.layout), r.big);
    }
    // Names are matched with their exact case.
    EXPECT_EQ(layoutKindFromRaw("Grid"), std::nullopt);
    for (auto corner : {Corner::topLeft, Corner::topRight, Corner::bottomLeft, Corner::bottomRight}) {
        EXPECT_EQ(cornerFromRaw(rawValue(corner)), corner);
    }
    EXPECT_EQ(rawValue(Corner::bottomLeft), "bottomLeft");
    EXPECT_EQ(cornerFromRaw(""), std::nullopt);
}

TEST(VantryScene, JsonWrittenInOrderAndReadBack) {
    VantryScene scene;
    scene.layout = LayoutKind::mainTwo;
    scene.cameras = {"A", "this-computer", "quote\"d"};
    scene.main = "A";
    scene.corner = Corner::topRight;
    scene.cut = "this-computer";
    // Comparing the text itself fixes the member order and the escaping of the quote in the third
    // id. The default scene below shows that an unset main or cut is left out rather than written
    // as null.
    EXPECT_EQ(scene.json(),
              R"({"layout":"mainTwo","cameras":["A","this-computer","quote\"d"],"main":"A","corner":"topRight","cut":"this-computer"})");
    EXPECT_EQ(VantryScene::fromJson(scene.json()), scene);
    EXPECT_EQ(VantryScene().json(), R"({"layout":"sideBySide","cameras":[],"corner":"bottomRight"})");

    // Broken UTF-8 in an id is replaced rather than failing the write.
    VantryScene broken;
    // The byte 0xFF can't occur in valid UTF-8. The id is not expected to come back unchanged; the
    // check is that the written text can still be read.
    broken.cameras = {std::string("\xff", 1)};
    EXPECT_TRUE(VantryScene::fromJson(broken.json()));
}

// Layout, cameras and corner are required, with the right types and known names. Main and cut may
// be missing or null, which both mean unset, but a wrong type there rejects the scene: "main":3
// fails although the rest is valid. Unknown members are ignored.
TEST(VantryScene, ReadingTakesAllOrNothing) {
    struct Case {
        const char* text;
        bool reads;
    };
    const std::vector<Case> cases{
        {R"({"corner":"topLeft","cameras":[],"layout":"grid"})", true},  // any member order
        {R"({"layout":"grid","cameras":["A"],"corner":"topLeft","main":null,"cut":null})", true},
        {R"({"layout":"grid","cameras":[],"corner":"topLeft","extra":1})", true},
        {R"({"layout":"Grid","cameras":[],"corner":"topLeft"})", false},
        {R"({"layout":"grid","cameras":[],"corner":"middle"})", false},
        {R"({"layout":"grid","corner":"topLeft"})", false},
        {R"({"cameras":[],"corner":"topLeft"})", false},
        {R"({"layout":"grid","cameras":[]})", false},
        {R"({"layout":"grid","cameras":"A","corner":"topLeft"})", false},
        {R"({"layout":"grid","cameras":[1],"corner":"topLeft"})", false},
        {R"({"layout":"grid","cameras":[],"corner":"topLeft","main":3})", false},
        {R"({"layout":"grid","cameras":[],"corner":"topLeft","cut":[]})", false},
        {R"({"layout":3,"cameras":[],"corner":"topLeft"})", false},
        {R"(["grid"])", false},
        {R"({"layout":"grid","cameras":[],"corner":"topLeft")", false},
        {"", false},
        {"null", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // An empty optional is the expected answer for broken text too, so a parse error must not
        // leave fromJson as an exception.
        EXPECT_EQ(VantryScene::fromJson(c.text).has_value(), c.reads);
    }
}

}  // namespace
}  // namespace mirola
