/*
 * Builds the menu from plain input values and inspects the resulting tree, with no desktop or
 * device involved. Each test starts from one idle baseline, changes the few fields it is about,
 * and builds again. Entries are reached either by title or by fixed position, and positions count
 * the separators too, so inserting an entry shifts the indexes used here. The same inputs also
 * feed the status icon's look, which has to agree with the menu on whether the phone is in use.
 */
#include "Sources/AppCore/AdvancedMenu.h"

#include <gtest/gtest.h>

namespace mirola {
namespace {

// Searches only the given level, not submenus, and returns the first match or nullptr. The pointer
// refers into the caller's vector, so it must not outlive it.
const MenuItem* find(const std::vector<MenuItem>& items, std::string_view title) {
    for (const auto& i : items) {
        if (i.title == title) return &i;
    }
    return nullptr;
}

// Separators become "---", so one comparison covers both the grouping and the order of the titles.
std::vector<std::string> titles(const std::vector<MenuItem>& items) {
    std::vector<std::string> t;
    for (const auto& i : items) t.push_back(i.kind == MenuItem::Kind::separator ? "---" : i.title);
    return t;
}

// The baseline has no phone and an activated, listed camera extension. Input 20 is the default
// microphone, and its name matches the default input name.
MenuInputs plain() {
    MenuInputs in;
    in.defaultCameraName = "Integrated Camera";
    in.defaultInputName = "Built-in Microphone";
    in.inputs = {{20, "Built-in Microphone", "mic-a"}, {21, "Mirola Mic", "mirola_virtual_mic"}};
    in.defaultInputID = 20;
    in.extension = {ActivationState::activated, std::nullopt};
    in.deviceListed = true;
    in.authorization = "authorized";
    return in;
}

TEST(AdvancedMenu, EntriesKeysAndOrder) {
    auto m = AdvancedMenu::build(plain());
    EXPECT_EQ(titles(m), (std::vector<std::string>{
                             "iPhone not detected", "  Camera \u00b7 Integrated Camera", "  Mic \u00b7 Built-in Microphone", "---",
                             "Use iPhone as mic + camera", "Restore previous devices", "---", "Full camera window\u2026",
                             "Mic level meter\u2026", "Sound settings\u2026", "---", "Default microphone", "Audio driver",
                             "Camera extension", "---", "Connect automatically", "Launch at login", "---", "Quit Mirola"}));
    // Index 4 is the switch: the status line and its two detail lines take 0 to 2, and the first
    // separator takes 3.
    EXPECT_EQ(m[4].key, "u");
    EXPECT_EQ(m[7].key, "p");
    EXPECT_EQ(m[8].key, "l");
    EXPECT_EQ(m.back().key, "q");
    EXPECT_EQ(m.back().action, MenuAction::quit);
    EXPECT_FALSE(m[0].enabled);
    EXPECT_FALSE(m[4].enabled);  // nothing to switch to
    EXPECT_TRUE(m[5].enabled);

    const MenuItem* mics = find(m, "Default microphone");
    ASSERT_EQ(mics->items.size(), 2u);
    EXPECT_TRUE(mics->items[0].checked);
    EXPECT_FALSE(mics->items[1].checked);
    // The entry carries the device's uid, not its title or its number 21, and that is the argument
    // the selection action needs.
    EXPECT_EQ(mics->items[1].represented, "mirola_virtual_mic");
    EXPECT_EQ(mics->items[1].action, MenuAction::selectMic);

    EXPECT_EQ(titles(find(m, "Audio driver")->items),
              (std::vector<std::string>{"Status: Not installed", "---", "Install / reinstall\u2026", "Remove\u2026"}));
    EXPECT_EQ(titles(find(m, "Camera extension")->items),
              (std::vector<std::string>{"Status: On", "Device: listed", "---", "Install / update\u2026", "Remove\u2026"}));
}

TEST(AdvancedMenu, StatesOfTheDevices) {
    // A phone sends; its microphone ("Mirola Mic") is the default input but
    // the default camera is the portrait one: not in use.
    MenuInputs half = plain();
    // Only the microphone half is set; cameraIsIPhone keeps its default. One half is not enough to
    // count as in use, so the switch stays unchecked and offers useNow.
    half.iphoneInput = true;
    half.iphoneCamera = true;
    half.micIsIPhone = true;
    half.defaultInputName = "Mirola Mic";
    half.defaultCameraName = "Mirola Portrait";
    auto m = AdvancedMenu::build(half);
    EXPECT_EQ(m[0].title, "iPhone detected");
    EXPECT_TRUE(m[4].enabled);
    EXPECT_FALSE(m[4].checked);
    EXPECT_EQ(m[4].action, MenuAction::useNow);
    EXPECT_TRUE(m[5].enabled);
    EXPECT_EQ(StatusLooks::decide(AdvancedMenu::inUse(half), half.defaultInputName, half.defaultCameraName),
              (StatusLook{{"iphone.gen3", "iphone"}, 0.45, "Mirola — iPhone not in use"}));

    // In use: the switch turns it off as `mirola --revert` does.
    MenuInputs using_ = half;
    // Adding the camera half to the copy completes the pair: the same entry is now checked and its
    // action becomes revertNow. The separate restore entry is disabled meanwhile.
    using_.cameraIsIPhone = true;
    using_.defaultCameraName = "Mirola Camera";
    m = AdvancedMenu::build(using_);
    EXPECT_TRUE(m[4].checked);
    EXPECT_EQ(m[4].action, MenuAction::revertNow);
    EXPECT_FALSE(m[5].enabled);
    EXPECT_EQ(StatusLooks::decide(AdvancedMenu::inUse(using_), using_.defaultInputName, using_.defaultCameraName),
              (StatusLook{{"iphone.radiowaves.left.and.right", "iphone.gen3", "iphone"},
                          1.0,
                          "iPhone in use — mic: Mirola Mic, camera: Mirola Camera"}));

    // The phone gone while in use: not detected, and the switch still turns off.
    MenuInputs gone = using_;
    // Only detection is cleared. Both defaults still point at the phone's devices, and the switch
    // follows those, so the user can still get back after the phone has left.
    gone.iphoneInput = gone.iphoneCamera = false;
    m = AdvancedMenu::build(gone);
    EXPECT_EQ(m[0].title, "iPhone not detected");
    EXPECT_TRUE(m[4].enabled);
    EXPECT_TRUE(m[4].checked);

    MenuInputs noInput = plain();
    // Name and ID are cleared together, as with no default input at all: the title falls back to
    // "none" and no tick is left on input 20.
    noInput.defaultInputName.reset();
    noInput.defaultInputID.reset();
    noInput.autoConnect = true;
    noInput.loginEnabled = true;
    m = AdvancedMenu::build(noInput);
    EXPECT_EQ(m[2].title, "  Mic \u00b7 none");
    EXPECT_FALSE(find(m, "Default microphone")->items[0].checked);
    EXPECT_TRUE(find(m, "Connect automatically")->checked);
    EXPECT_TRUE(find(m, "Launch at login")->checked);
}

TEST(AdvancedMenu, CameraExtensionSubmenuEndsByState) {
    struct Case {
        ActivationState state;
        CameraAccess access;
        std::string status, last;
        // Empty in the rows that leave it out. For a failed state a non-empty detail replaces the
        // general "Could not turn on" in the status line.
        std::string detail = {};
    };
    // The last entry depends on state first. Camera access matters only once activated: refused or
    // not yet asked ends in the access entry, while deferred with access refused still ends in
    // "Remove…". Waiting for approval or a restart ends in what the user has to do next.
    const Case cases[] = {
        {ActivationState::unknown, CameraAccess::granted, "Checking", "Remove\u2026"},
        {ActivationState::needsApproval, CameraAccess::granted, "Waiting for your OK",
         "Turn on Mirola Camera in the desktop's settings"},
        {ActivationState::needsReboot, CameraAccess::granted, "Restart this computer to finish",
         "Restart this computer to finish"},
        {ActivationState::activated, CameraAccess::refused, "On", "Allow camera access\u2026"},
        {ActivationState::activated, CameraAccess::notAsked, "On", "Allow camera access\u2026"},
        {ActivationState::activated, CameraAccess::granted, "On", "Remove\u2026"},
        {ActivationState::deferred, CameraAccess::refused, "Waiting for a call to end", "Remove\u2026"},
        {ActivationState::failed, CameraAccess::granted, "Could not turn on", "Remove\u2026"},
        {ActivationState::failed, CameraAccess::granted, "another program serves the cameras: 77, /src/mirola-camera",
         "Remove\u2026", "another program serves the cameras: 77, /src/mirola-camera"},
        {ActivationState::notInstalled, CameraAccess::granted, "Off", "Remove\u2026"},
        {ActivationState::submitting, CameraAccess::granted, "Turning on", "Remove\u2026"},
        {ActivationState::deactivating, CameraAccess::granted, "Turning off", "Remove\u2026"},
    };
    for (const auto& c : cases) {
        MenuInputs in = plain();
        // The number 4 accompanies failed rows only, and it appears in none of the expected
        // titles.
        in.extension = {c.state, c.state == ActivationState::failed ? std::optional<int64_t>(4) : std::nullopt, c.detail};
        in.cameraAccess = c.access;
        in.deviceListed = false;
        // This text feeds the device line alone. It stays "denied" even in rows where access is
        // granted, which shows that the last entry is chosen by cameraAccess instead.
        in.authorization = "denied";
        // The submenu is copied out here, before the temporary menu that the found pointer refers
        // into is destroyed at the end of the statement.
        auto sub = find(AdvancedMenu::build(in), "Camera extension")->items;
        EXPECT_EQ(sub[0].title, "Status: " + c.status) << c.status;
        EXPECT_EQ(sub[1].title, "Device: not listed, camera access denied");
        EXPECT_EQ(sub.back().title, c.last) << c.status;
        // Compared in both directions: the access entry must carry this action, and a last entry
        // with any other title must not.
        EXPECT_EQ(sub.back().action == MenuAction::allowCameraAccess, c.last == "Allow camera access\u2026");
    }
}

}  // namespace
}  // namespace mirola
