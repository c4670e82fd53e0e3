/*
 * Checks the rules for using a computer's own cameras: which are listed, which is picked, when
 * capture runs, which format is nearest and how long to hold. The rules are called as plain
 * functions on made-up descriptions, so no camera is needed. Listing narrows in two steps,
 * eligible and then shown, where the user's choices can override the default.
 */
#include "CameraCore/Vantry/ComputerCamera.h"

#include <gtest/gtest.h>

#include <limits>

namespace mirola {
namespace {

using namespace ComputerCamera;
using Kind = ComputerCamera::Kind;

// The defaults describe an ordinary camera, so a test names only what sets its case apart.
Description cam(std::string id, Kind kind, std::string name = "Cam", std::string model = "UVC", bool isVirtual = false,
                bool continuity = false) {
    return {std::move(id), std::move(name), std::move(model), kind, isVirtual, continuity};
}

// Keeps the order of the list, so comparing ids also checks the order.
std::vector<std::string> ids(const std::vector<Description>& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(d.uniqueID);
    return out;
}

// Being virtual doesn't rule a camera out: "obs" stays eligible, while "ours", which differs from
// it only in id and name, is dropped. The long id is dropped despite its plain name.
TEST(ComputerCamera, EligibleAndShown) {
    const std::vector<Description> all{
        cam("built", Kind::builtIn),
        cam("ext", Kind::external),
        cam("phone", Kind::continuity, "Phone", "iPhone15,2", false, true),
        cam("pad", Kind::external, "Pad", "iPad8,1"),
        cam("ours", Kind::external, "Mirola Portrait", "v4l2 loopback", true),
        cam("obs", Kind::external, "OBS Virtual Camera", "v4l2 loopback", true),
        cam("ours2", Kind::external, "Mirola Camera (loopback)", "v4l2 loopback", true),
        cam("13678FAA-3B79-490C-A396-5D6FE0F80CD2", Kind::external, "Some name"),
        cam("odd", Kind::other),
    };
    EXPECT_EQ(ids(eligible(all)), (std::vector<std::string>{"built", "ext", "obs"}));
    // With no choices made, the virtual camera is hidden although it is eligible.
    EXPECT_EQ(ids(shown(all, {})), (std::vector<std::string>{"built", "ext"}));
    // Choices work both ways: true brings "obs" in and false takes "built" out.
    EXPECT_EQ(ids(shown(all, {{"obs", true}, {"built", false}})), (std::vector<std::string>{"ext", "obs"}));
}

// The wanted id wins if present. Otherwise a built-in camera is taken even when it isn't first in
// the list, then the first camera, and nothing from an empty list.
TEST(ComputerCamera, Choose) {
    const auto built = cam("built", Kind::builtIn), ext1 = cam("e1", Kind::external), ext2 = cam("e2", Kind::external);
    EXPECT_EQ(choose({ext1, built, ext2}, std::string("e2")), ext2);
    EXPECT_EQ(choose({ext1, built, ext2}, std::string("gone")), built);
    EXPECT_EQ(choose({ext1, ext2}, std::nullopt), ext1);
    EXPECT_EQ(choose({}, std::string("e1")), std::nullopt);
}

// The first two flags and a count above zero are all required, while either of the last two flags
// is enough.
TEST(ComputerCamera, CaptureRules) {
    EXPECT_TRUE(shouldCapture(true, true, 1, false, true));
    EXPECT_TRUE(shouldCapture(true, true, 2, true, false));
    EXPECT_FALSE(shouldCapture(true, true, 0, true, true)) << "no phone";
    EXPECT_FALSE(shouldCapture(true, true, 1, false, false)) << "nobody looks";
    EXPECT_FALSE(shouldCapture(false, true, 1, true, true));
    EXPECT_FALSE(shouldCapture(true, false, 1, true, true));
    EXPECT_TRUE(delivers(true, true, HostCameraState::running));
    EXPECT_FALSE(delivers(true, true, HostCameraState::busy));
    EXPECT_FALSE(delivers(false, true, HostCameraState::running));
}

TEST(ComputerCamera, NearestFormat) {
    // The expected value is an index into formats. A 24 fps 1920x1080 loses to a 30 fps 1280x720
    // but is still taken when alone. In the tie, both sizes are 120 pixels off in one direction,
    // and 1920x1200 has the larger area (2,304,000 against 2,203,200). Identical formats give the
    // first.
    struct Case {
        std::vector<Format> formats;
        std::optional<size_t> expected;
    } cases[] = {
        {{{1280, 720, 1, 30}, {1920, 1080, 1, 30}, {3840, 2160, 1, 30}}, 1},
        {{{1920, 1080, 1, 24}, {1280, 720, 1, 30}}, 1},
        {{{1920, 1080, 1, 24}}, 0},
        {{{2040, 1080, 1, 30}, {1920, 1200, 1, 30}}, 1},  // equal distance: larger area
        {{{1920, 1200, 1, 30}, {2040, 1080, 1, 30}}, 0},
        {{{640, 480, 30, 30}, {640, 480, 30, 30}}, 0},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(nearestFormat(c.formats), c.expected) << c.formats.size();
}

TEST(ComputerCamera, WordsAndAlone) {
    EXPECT_EQ(tileLine(HostCameraState::running), std::nullopt);
    EXPECT_EQ(tileLine(HostCameraState::denied), deniedLine);
    EXPECT_EQ(tileLine(HostCameraState::busy), "Another app is using the camera");
    EXPECT_EQ(tileLine(HostCameraState::failed), "The camera couldn't start");
    VantryScene scene;
    scene.cameras = {"this-computer"};
    // The computer's camera counts as alone only until a second camera joins the scene.
    EXPECT_TRUE(showsAlone(scene));
    scene.cameras.push_back("A");
    EXPECT_FALSE(showsAlone(scene));
}

TEST(ComputerCamera, Hold) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // With the first flag false the answer is 150, whatever the other values are.
    EXPECT_EQ(holdMs(false, 470, true, 300), 150);
    EXPECT_EQ(holdMs(true, 120, false, 300), 150);
    // The measured value gets 30 added: 470 + 30 = 500.
    EXPECT_EQ(holdMs(true, 470, false, 0), 500);
    EXPECT_EQ(holdMs(true, 0, false, 0), 30);
    // When the second flag is set, the last value is added too: 120 + 30 + 300 = 450.
    EXPECT_EQ(holdMs(true, 120, true, 300), 450);
    EXPECT_EQ(holdMs(true, 200, true, 60), 290);
    // -200 + 30 would be negative, so the result stops at 0.
    EXPECT_EQ(holdMs(true, -200, false, 0), 0);
    EXPECT_EQ(holdMs(true, nan, false, 0), 150);
    // Small changes are ignored to keep the hold steady: a step of 20 keeps 150, while steps of 50
    // up or 33 down are taken. A value that is not a number keeps the current hold.
    EXPECT_EQ(settledHoldMs(150, 170), 150);
    EXPECT_EQ(settledHoldMs(150, 200), 200);
    EXPECT_EQ(settledHoldMs(150, 117), 117);
    EXPECT_EQ(settledHoldMs(150, nan), 150);
}

}  // namespace
}  // namespace mirola
