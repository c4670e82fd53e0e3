/*
 * Follows VantryInputs as it stores the latest picture of each device and releases a set when
 * there is something new to compose. takeChanged also records what it released, so its result
 * depends on the calls before it. Times are passed in, which lets the tests step past the age
 * limit without waiting, and plain strings serve as pictures.
 */
#include "CameraCore/Vantry/VantryInputs.h"

#include <gtest/gtest.h>

#include <cmath>

namespace mirola {
namespace {

using Inputs = VantryInputs<std::string>;

VantryScene sceneOf(std::vector<std::string> cameras) {
    VantryScene s;
    s.cameras = std::move(cameras);
    return s;
}

TEST(VantryInputs, ComposesOnlyWhatChanged) {
    Inputs inputs;
    const auto scene = sceneOf({"A", "B"});
    inputs.store("a1", "A", 10.0);
    inputs.store("b1", "B", 10.5);
    inputs.store("x1", "X", 10.7);  // not in the scene

    auto first = inputs.takeChanged(scene, 11.0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->pictures, (std::map<std::string, std::string>{{"A", "a1"}, {"B", "b1"}}));
    // The newest time covers the pictures released, so X at 10.7 doesn't count.
    EXPECT_EQ(first->newest, 10.5);
    EXPECT_FALSE(inputs.takeChanged(scene, 11.1)) << "nothing new";

    inputs.store("x2", "X", 11.2);
    EXPECT_FALSE(inputs.takeChanged(scene, 11.2)) << "a device outside the scene causes no work";

    // Drops the record of the last composition but not the pictures, so the same two come out
    // again without a new store.
    inputs.forgetComposed();
    auto again = inputs.takeChanged(scene, 11.3);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->pictures, first->pictures);

    auto cutScene = scene;
    cutScene.cut = "B";
    auto afterCut = inputs.takeChanged(cutScene, 11.4);
    ASSERT_TRUE(afterCut) << "a scene change recomposes the same pictures";
    EXPECT_EQ(afterCut->pictures, first->pictures);

    inputs.store("a2", "A", 11.5);
    auto newer = inputs.takeChanged(cutScene, 11.5);
    ASSERT_TRUE(newer);
    EXPECT_EQ(newer->pictures.at("A"), "a2");
    EXPECT_EQ(newer->newest, 11.5);
}

TEST(VantryInputs, StalePicturesAndTheirReturn) {
    Inputs inputs;
    const auto scene = sceneOf({"A", "B"});
    inputs.store("a1", "A", 0.0);
    inputs.store("b1", "B", 0.5);

    // A is 1.9 s old here and still live, so this call records both pictures. The next one differs
    // from it by age alone.
    ASSERT_TRUE(inputs.takeChanged(scene, 1.9));
    // A is exactly 2 s old: stale, so B alone is composed.
    auto onlyB = inputs.takeChanged(scene, 2.0);
    ASSERT_TRUE(onlyB);
    EXPECT_EQ(onlyB->pictures, (std::map<std::string, std::string>{{"B", "b1"}}));
    // The last live picture goes stale: nothing to compose, but remembered.
    EXPECT_FALSE(inputs.takeChanged(scene, 2.5));
    EXPECT_FALSE(inputs.takeChanged(scene, 2.6));
    EXPECT_TRUE(inputs.hasComposed());
    // A fresh picture under the same scene composes again.
    inputs.store("a2", "A", 2.7);
    auto fresh = inputs.takeChanged(scene, 2.7);
    ASSERT_TRUE(fresh);
    // B is still stored, but at 2.2 s old it stays out.
    EXPECT_EQ(fresh->pictures, (std::map<std::string, std::string>{{"A", "a2"}}));

    // A receipt time that is not a number is never fresh.
    inputs.store("b2", "B", NAN);
    EXPECT_FALSE(inputs.takeChanged(scene, 2.8));
    // A current time of NAN makes the age of A NAN too, so nothing counts as live.
    EXPECT_FALSE(inputs.takeChanged(scene, NAN));
}

TEST(VantryInputs, KeepAndReset) {
    Inputs inputs;
    const auto scene = sceneOf({"A", "B"});
    inputs.store("a1", "A", 1.0);
    inputs.store("b1", "B", 1.0);
    ASSERT_TRUE(inputs.takeChanged(scene, 1.0));

    // Removing B changes the live set, and that alone makes the next call release A again although
    // no picture was stored.
    inputs.keep({"A"});
    EXPECT_EQ(inputs.pictures().size(), 1u);
    EXPECT_TRUE(inputs.hasComposed()) << "keep leaves the last composition";
    auto onlyA = inputs.takeChanged(scene, 1.1);
    ASSERT_TRUE(onlyA);
    EXPECT_EQ(onlyA->pictures.count("B"), 0u);

    // Unlike keep, this clears the record of the last composition along with the pictures.
    inputs.reset();
    EXPECT_TRUE(inputs.pictures().empty());
    EXPECT_FALSE(inputs.hasComposed());
    EXPECT_FALSE(inputs.takeChanged(scene, 1.2));
}

}  // namespace
}  // namespace mirola
