/*
 * Drives VantryControl through the calls that shape a program: refresh seats the devices, switches
 * and hand edits change what they show, and feedLevels lets the microphones choose the cut.
 * Places, camera switches, hand order, cut and auto mode are shared state, so many tests check
 * that changing one clears or spares another. A device has to be seated by refresh before an edit
 * can name it, since unknown ids are ignored. The saved scene goes through Defaults as JSON and
 * brings back the layout and corner, not the cameras.
 */
#include "CameraCore/Vantry/VantryControl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <limits>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Log/Log.h"

namespace mirola {
namespace {

using Ids = std::vector<std::string>;
// Second argument of refresh: it answers whether a silent phone is still paired and may therefore
// keep its place.
const auto paired = [](const std::string&) { return true; };
const auto unpaired = [](const std::string&) { return false; };

// The phones are seated because they send, not because they are paired. A later refresh that
// leaves one out therefore drops it, unless that refresh passes another answer or the camera was
// switched off.
VantryControl withPhones(const Ids& phones, LayoutKind layout = LayoutKind::sideBySide) {
    VantryControl control;
    control.setLayout(layout);
    control.refresh(phones, unpaired, {});
    return control;
}

TEST(VantryControl, FreshControlAndSavedScene) {
    const VantryScene base;  // the pipeline's first scene
    VantryControl fresh(std::nullopt, base);
    EXPECT_TRUE(fresh.devices().empty());
    EXPECT_EQ(fresh.scene(), base);
    EXPECT_EQ(fresh, VantryControl());

    // Cameras, main and cut are filled in on purpose, so that the checks below can show them being
    // ignored while grid and topLeft are taken over.
    const std::string saved = R"({"layout":"grid","cameras":["A","B"],"main":"A","corner":"topLeft","cut":"B"})";
    VantryControl restored(saved, base);
    EXPECT_EQ(restored.scene().layout, LayoutKind::grid);
    EXPECT_EQ(restored.scene().corner, Corner::topLeft);
    EXPECT_TRUE(restored.scene().cameras.empty()) << "cameras, main and cut come from the base scene only";
    EXPECT_EQ(restored.savedScene(), R"({"layout":"grid","cameras":[],"corner":"topLeft"})");

    VantryControl unknownLayout(R"({"layout":"wall","cameras":[],"corner":"topLeft"})", base);
    EXPECT_EQ(unknownLayout.scene(), base) << "an unknown layout drops the corner too";

    // The two ids sit on either side of the limit of four: B is second, so the cut to it survives,
    // while E is fifth and loses both its place and its role as main.
    VantryScene busy;
    busy.cameras = {"A", "B", "C", "D", "E"};
    busy.main = "E";
    busy.cut = "B";
    VantryControl overBusy(std::nullopt, busy);
    EXPECT_EQ(overBusy.devices(), (Ids{"A", "B", "C", "D"}));
    EXPECT_EQ(overBusy.scene().cut, "B");
    EXPECT_EQ(overBusy.scene().main, std::nullopt) << "a big camera beyond the first four is dropped";
}

// Gives each test its own temporary directory, so a defaults file written by one test can't be
// read by another.
class SavedSceneStore : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X characters in place, so this must be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/mirola-vantry-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path file() const { return dir_ / "defaults.json"; }

    std::filesystem::path dir_;
};

TEST_F(SavedSceneStore, SurvivesARestart) {
    VantryControl control;
    control.setLayout(LayoutKind::grid);
    control.setCorner(Corner::topLeft);
    {
        // The inner scope ends the first Defaults before the same path is opened again, as a
        // restart of the program would.
        Defaults defaults(file());
        ASSERT_TRUE(VantryControl::storeSaved(defaults, control.savedScene()));
    }
    Defaults reopened(file());
    const auto saved = VantryControl::loadSaved(reopened);
    EXPECT_EQ(saved, control.savedScene());
    const VantryControl restored(saved, VantryScene());
    EXPECT_EQ(restored.scene().layout, LayoutKind::grid);
    EXPECT_EQ(restored.scene().corner, Corner::topLeft);

    // Storing nullopt removes the key instead of writing a null under it, so a later load finds
    // nothing saved.
    ASSERT_TRUE(VantryControl::storeSaved(reopened, std::nullopt));
    EXPECT_FALSE(reopened.contains("vantryScene"));
    EXPECT_EQ(VantryControl::loadSaved(reopened), std::nullopt);
}

// A scene is accepted both as JSON text and as a JSON object. The other rows are logged and leave
// the control on its default layout.
TEST_F(SavedSceneStore, UnreadableSceneIsLoggedAndFallsBack) {
    struct Case {
        const char* name;
        nlohmann::json stored;
        bool logged;
    };
    const std::vector<Case> cases{
        {"scene text", R"({"layout":"mainStrip","cameras":[],"corner":"topRight"})", false},
        {"scene object", nlohmann::json::parse(R"({"layout":"mainStrip","cameras":[],"corner":"topRight"})"), false},
        {"unknown layout", R"({"layout":"wall","cameras":[],"corner":"topRight"})", true},
        {"not JSON", "\x01garbage", true},
        {"a number", 42, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Defaults defaults(file());
        ASSERT_TRUE(defaults.setValue("vantryScene", c.stored));
        // Has to exist before loadSaved runs, because it is there to catch the lines written while
        // the scene is loaded and applied.
        log::CaptureLines lines;
        const VantryControl control(VantryControl::loadSaved(defaults), VantryScene());
        EXPECT_EQ(lines.contains("Mirola vantry: saved scene"), c.logged);
        // The "not JSON" row starts with a control byte, which must not reach the log as it
        // stands.
        for (const auto& line : lines.lines()) EXPECT_EQ(line.find('\x01'), std::string::npos);
        // The readable rows use mainStrip, which isn't the default, so sideBySide can't be
        // mistaken for a scene that was read.
        EXPECT_EQ(control.scene().layout, c.logged ? LayoutKind::sideBySide : LayoutKind::mainStrip);
    }
}

TEST(VantryControl, PhonesComeAndGo) {
    // D is placed but silent: it stays while it is paired or switched off,
    // and gives its place to a new phone either way.
    struct Case {
        const char* name;
        bool dPaired;
        bool dOff;
    };
    for (const auto& c : {Case{"paired", true, false}, Case{"switched off", false, true}}) {
        SCOPED_TRACE(c.name);
        auto control = withPhones({"A", "B", "C", "D"});
        // Here D is not paired, so its switched-off camera is the sole reason it keeps a place
        // while silent.
        if (c.dOff) control.setCamera("D", false);
        const auto stillHere = [&](const std::string& id) { return id == "D" && c.dPaired; };
        control.refresh({"A", "B", "C"}, stillHere, {});
        EXPECT_EQ(control.devices(), (Ids{"A", "B", "C", "D"}));
        control.refresh({"A", "B", "C", "E"}, stillHere, {});
        EXPECT_EQ(control.devices(), (Ids{"A", "B", "C", "E"}));
        // When E takes the place of a switched-off D, the off mark goes too and doesn't linger for
        // an id that is no longer a device.
        EXPECT_TRUE(control.camerasOff().empty());
    }

    auto gone = withPhones({"A", "B"});
    gone.refresh({"A"}, unpaired, {});
    EXPECT_EQ(gone.devices(), (Ids{"A"})) << "neither sending, paired nor off: dropped with nobody waiting";

    auto full = withPhones({"A", "B", "C", "D"});
    full.refresh({"A", "B", "C", "D", "E"}, paired, {});
    EXPECT_EQ(full.devices(), (Ids{"A", "B", "C", "D"})) << "a fifth phone waits";
    // B is paired but silent while E sends, so E gets in. The others close up and the newcomer
    // goes last: A, C, D, E.
    full.refresh({"A", "C", "D", "E"}, paired, {});
    EXPECT_EQ(full.devices(), (Ids{"A", "C", "D", "E"}));
}

TEST(VantryControl, TheComputerCameraComesLast) {
    VantryControl control;
    control.refresh({"A"}, paired, {"this-computer"});
    control.setCamera("this-computer", false);
    // B arrives after the computer camera was seated and is still listed before it.
    control.refresh({"A", "B"}, paired, {"this-computer"});
    EXPECT_EQ(control.devices(), (Ids{"A", "B", "this-computer"}));
    EXPECT_TRUE(control.camerasOff().count("this-computer")) << "its switch survives refreshes";
    EXPECT_EQ(control.scene().cameras, (Ids{"A", "B"}));

    control.remove("this-computer");
    EXPECT_EQ(control.devices(), (Ids{"A", "B", "this-computer"})) << "cannot be removed";

    // The id is switched off and the paired answer is true, either of which would keep a silent
    // phone. Neither holds the computer camera once the third argument stops listing it.
    control.refresh({"A", "B"}, paired, {});
    EXPECT_EQ(control.devices(), (Ids{"A", "B"})) << "leaves when the Mac lists no camera";
    EXPECT_TRUE(control.camerasOff().empty());
}

// A switched-off camera stays in devices() but is missing from scene() and order(). That keeps B
// seated here although it is silent and unpaired, until remove takes both the device and its
// switch away.
TEST(VantryControl, CamerasOffAndRemoval) {
    auto control = withPhones({"A", "B", "C"});
    control.setCamera("B", false);
    control.refresh({"A", "C"}, unpaired, {});
    EXPECT_EQ(control.devices(), (Ids{"A", "B", "C"}));
    EXPECT_EQ(control.scene().cameras, (Ids{"A", "C"}));
    EXPECT_EQ(control.order(), (Ids{"A", "C"}));

    control.setCamera("Z", false);
    EXPECT_FALSE(control.camerasOff().count("Z")) << "only devices have switches";

    control.remove("B");
    EXPECT_EQ(control.devices(), (Ids{"A", "C"}));
    EXPECT_TRUE(control.camerasOff().empty());
}

// Numbers count from 1 over devices(), not over the cameras in the scene. With B off, 3 still
// means C and 2 finds nothing, instead of C moving up to 2. The int64_t limits are included
// because subtracting 1 to get an index overflows at the smallest value.
TEST(VantryControl, CutByDeviceNumber) {
    struct Case {
        int64_t number;
        std::optional<std::string> cut;
    };
    const std::vector<Case> cases{
        {1, "A"},
        {2, std::nullopt},  // B's camera is off
        {3, "C"},
        {0, std::nullopt},
        {4, std::nullopt},
        {-1, std::nullopt},
        {std::numeric_limits<int64_t>::min(), std::nullopt},
        {std::numeric_limits<int64_t>::max(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        auto control = withPhones({"A", "B", "C"});
        control.setCamera("B", false);
        // Auto is turned on right before the cut, so the rows with a number that finds no camera
        // also show that the attempt alone ends it.
        control.setAuto(true);
        control.cut(c.number);
        EXPECT_EQ(control.scene().cut, c.cut);
        EXPECT_FALSE(control.autoOn()) << "any cut ends auto switching";
    }

    // Each way of ending a cut starts from one that is set: cut(2) selects B until the layout
    // changes, and cut(1) selects A until uncut.
    auto control = withPhones({"A", "B"});
    control.cut(2);
    control.setLayout(LayoutKind::grid);
    EXPECT_EQ(control.scene().cut, std::nullopt) << "a new layout clears the cut";
    control.cut(1);
    control.uncut();
    EXPECT_EQ(control.scene().cut, std::nullopt);
}

TEST(VantryControl, TapAndMove) {
    auto pip = withPhones({"A", "B", "C"}, LayoutKind::pictureInPicture);
    // A tap swaps the camera with the one in the big spot. A, B, C becomes C, B, A, and not C, A,
    // B as it would if C were pushed in at the front.
    pip.tap("C");
    EXPECT_EQ(pip.order(), (Ids{"C", "B", "A"}));
    EXPECT_EQ(pip.scene().main, "C");
    EXPECT_EQ(pip.arranged().cameras, (Ids{"C", "B", "A"}));
    EXPECT_EQ(pip.arranged().main, "C");
    pip.cut(2);
    pip.tap("A");
    EXPECT_EQ(pip.scene().cut, "A") << "with a cut set, a tap cuts";

    // Grid has no big spot to swap into, so a tap cuts and the order is not counted as arranged by
    // hand.
    auto grid = withPhones({"A", "B", "C"}, LayoutKind::grid);
    grid.tap("C");
    EXPECT_EQ(grid.scene().cut, "C");
    EXPECT_FALSE(grid.arrangedByHand());

    struct Move {
        LayoutKind layout;
        Ids phones;
        const char* id;
        int64_t spot;
        Ids order;
        std::optional<std::string> main;
    };
    // Spots count from 0. Picture-in-picture has spots 0 to 3, so spot 3 is valid and with two
    // cameras becomes the end: A moves behind B, and B is now first and main. In mainTwo the last
    // spot is 2, so the same number changes nothing. Rows where nothing moves also leave main
    // unset.
    const std::vector<Move> moves{
        {LayoutKind::pictureInPicture, {"A", "B"}, "A", 3, {"B", "A"}, "B"},  // beyond the last camera: to the end
        {LayoutKind::pictureInPicture, {"A", "B", "C"}, "C", 1, {"A", "C", "B"}, "A"},
        {LayoutKind::full, {"A", "B"}, "B", 1, {"A", "B"}, std::nullopt},  // full has one spot
        {LayoutKind::grid, {"A", "B"}, "B", 1, {"A", "B"}, std::nullopt},  // already there
        {LayoutKind::grid, {"A", "B"}, "A", -1, {"A", "B"}, std::nullopt},
        {LayoutKind::grid, {"A", "B"}, "Z", 0, {"A", "B"}, std::nullopt},
        {LayoutKind::mainTwo, {"A", "B", "C"}, "A", 3, {"A", "B", "C"}, std::nullopt},  // three spots
    };
    for (const auto& m : moves) {
        SCOPED_TRACE(std::string(m.id) + " to " + std::to_string(m.spot));
        auto control = withPhones(m.phones, m.layout);
        control.move(m.id, m.spot);
        EXPECT_EQ(control.order(), m.order);
        EXPECT_EQ(control.scene().main, m.main);
    }

    // C as main is at index 0. D is a seated camera but fourth in the order, one past the last
    // spot, and so gives the same empty answer as the unknown Z.
    auto mainTwo = withPhones({"A", "B", "C", "D"}, LayoutKind::mainTwo);
    mainTwo.setMain("C");
    EXPECT_EQ(mainTwo.spot("C"), 0u);
    EXPECT_EQ(mainTwo.spot("D"), std::nullopt) << "beyond the three spots";
    EXPECT_EQ(mainTwo.spot("Z"), std::nullopt);
}

TEST(VantryControl, HandOrderKeepsNewCamerasLast) {
    auto byHand = withPhones({"A", "B"}, LayoutKind::mainStrip);
    // This fixes the hand order as B, A. The next refresh lists C first, yet C joins behind the
    // arranged cameras.
    byHand.setMain("B");
    byHand.refresh({"C", "A", "B"}, unpaired, {});
    EXPECT_EQ(byHand.order(), (Ids{"B", "A", "C"}));
    EXPECT_EQ(byHand.arranged().main, "B");
    byHand.setLayout(LayoutKind::grid);
    EXPECT_EQ(byHand.arranged().cameras, (Ids{"B", "A", "C"})) << "the hand order carries over";
    EXPECT_EQ(byHand.arranged().main, "B") << "main stays as set outside big-spot layouts";

    // Without a hand edit there is no separate order to keep, so order() simply follows devices()
    // and main stays empty.
    auto plain = withPhones({"A", "B"}, LayoutKind::mainStrip);
    plain.refresh({"C", "A", "B"}, unpaired, {});
    EXPECT_EQ(plain.order(), plain.devices());
    EXPECT_EQ(plain.arranged().main, std::nullopt);
}

TEST(VantryControl, AutoSwitchingDrivesTheCut) {
    auto control = withPhones({"A", "B"});
    const std::map<std::string, double> aTalks{{"A", -20}, {"B", -60}};
    const std::set<std::string> mics{"A", "B"};
    // These feeds last 2 s, longer than the 1.5 s that lead to a cut below, so the lack of change
    // is due to auto being off.
    for (int k = 0; k <= 20; ++k) EXPECT_FALSE(control.feedLevels(aTalks, mics, k * 0.1)) << "auto is off";

    control.setAuto(true);
    std::vector<int> changedAt;
    // A talks from 10.0 to 12.0 s, and k = 15 is 11.5 s. The first silent feed is k = 21 at 12.1
    // s, so the 3 s run out at 15.1 s, which is k = 51.
    for (int k = 0; k <= 60; ++k) {
        const bool silent = k > 20;
        if (control.feedLevels(silent ? std::map<std::string, double>{} : aTalks, mics, 10 + k * 0.1)) changedAt.push_back(k);
        // The cut has to be read during the run, as it is gone again by the end of the loop.
        if (k == 15) {
            EXPECT_EQ(control.program().cut, "A");
        }
    }
    // Cut to A at 1.5 s, back to the layout 3 s after the talking stopped.
    EXPECT_EQ(changedAt, (std::vector<int>{15, 51}));
    EXPECT_EQ(control.program().cut, std::nullopt);

    // Microphones of devices whose camera is off do not count.
    control.setAuto(true);
    control.setCamera("A", false);
    // The feeds run from 20.0 to 22.0 s, long enough to cut to A if its camera were on. B is on
    // but at -60 doesn't win the cut either.
    for (int k = 0; k <= 20; ++k) control.feedLevels(aTalks, mics, 20 + k * 0.1);
    EXPECT_EQ(control.autoDecision(), AutoDecision::layout());
    EXPECT_TRUE(control.autoOn()) << "switching a camera off keeps auto on";

    control.setCorner(Corner::topLeft);
    EXPECT_TRUE(control.autoOn()) << "the corner is no hand edit of the program";
    control.tap("B");
    EXPECT_FALSE(control.autoOn());
    // Ending auto returns the engine to its starting state, so nothing heard in this run carries
    // over to the next.
    EXPECT_EQ(control.autoEngine(), AutoSwitch());
}

// A device found in both lists, or twice in one, counts once: A, B and B, C, C make 3.
TEST(VantryControl, DevicesSending) {
    EXPECT_EQ(VantryControl::devicesSending({"A", "B"}, {"B", "C", "C"}), 3u);
    EXPECT_EQ(VantryControl::devicesSending({}, {}), 0u);
}

}  // namespace
}  // namespace mirola
