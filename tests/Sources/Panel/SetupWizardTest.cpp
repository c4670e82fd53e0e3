// The setup wizard's detail texts and buttons for every state, and what
// each primary button does.
#include <gtest/gtest.h>

#include "Sources/Panel/SetupCopy.h"

using namespace mirola;
using S = ActivationState;
using K = MicInstallPhase::Kind;
using SetupFacts = SetupRules::Inputs;

namespace {

// Sets just the facts whose defaults leave a step open. Camera access and the microphone phase
// keep their defaults, which do not hold any step back.
SetupFacts allDone() {
    SetupFacts f;
    f.phoneReady = true;
    f.camera = {S::activated, std::nullopt};
    f.micStatus = MicDriverStatus::current;
    f.pickedInCall = true;
    return f;
}

}  // namespace

// Each row gives a camera state and an access answer, then the expected button and the callback it
// must trigger. The label alone does not settle the action: "Open settings" leads to approval in
// one row and to access in another, so the two are checked separately.
TEST(SetupCopy, CameraRowsAndPrimaryActions) {
    struct Case {
        ActivationSnapshot camera;
        CameraAccess access;
        const char* key;  // nullptr: no button
        // Name written by the callback that should run. It stays empty in rows without a button,
        // where the loop stops before comparing it.
        const char* action;
        size_t crumbs;
    } cases[] = {
        {{S::unknown, {}}, CameraAccess::granted, "Turn on the camera", "activate", 0},
        {{S::notInstalled, {}}, CameraAccess::granted, "Turn on the camera", "activate", 0},
        {{S::submitting, {}}, CameraAccess::granted, nullptr, "", 0},
        {{S::needsApproval, {}}, CameraAccess::granted, "Open settings", "approval", 0},
        {{S::activated, {}}, CameraAccess::granted, nullptr, "", 0},
        {{S::activated, {}}, CameraAccess::notAsked, "Allow camera access", "access", 0},
        {{S::activated, {}}, CameraAccess::refused, "Open settings", "access", 0},
        {{S::deferred, {}}, CameraAccess::granted, nullptr, "", 0},
        {{S::needsReboot, {}}, CameraAccess::granted, nullptr, "", 0},
        {{S::deactivating, {}}, CameraAccess::granted, nullptr, "", 0},
        {{S::failed, 1}, CameraAccess::granted, "Try again", "activate", 0},
        {{S::failed, 3}, CameraAccess::granted, "Quit Mirola", "quit", 0},
    };
    for (const auto& c : cases) {
        // Fresh facts for every row, so nothing leaks from one case into the next.
        SetupFacts facts;
        facts.camera = c.camera;
        facts.cameraAccess = c.access;
        auto step = SetupRules::steps(facts)[2];
        auto copy = SetupCopyRules::copy(step, facts);
        EXPECT_EQ(copy.heading, "Turn on the camera");
        EXPECT_FALSE(copy.body.empty());
        // A null key is turned into an empty string first, because comparing a std::string with a
        // null pointer is undefined.
        EXPECT_EQ(copy.key.value_or(""), c.key ? c.key : "") << rawValue(c.camera.state);
        EXPECT_EQ(copy.breadcrumbs.size(), c.crumbs);
        if (!c.key) continue;
        std::string ran;
        // Every callback records its own name, so ran shows which one was called. The initialisers
        // go by position and must follow the order of the fields in SetupActions; a swap would
        // still compile and attribute the call to the wrong action.
        SetupActions actions{[&] { ran = "store"; }, [&] { ran = "activate"; }, [&] { ran = "approval"; },
                             [&] { ran = "access"; }, [&] { ran = "mic"; }, [&] { ran = "quit"; }, {}};
        runPrimaryAction(step, facts, actions, {});
        EXPECT_EQ(ran, c.action) << rawValue(c.camera.state);
    }
    // A misplaced app with failure code 3 affects two steps at once. Both must give the same
    // explanation, so the bodies are compared with each other rather than with a fixed text.
    SetupFacts misplaced;
    misplaced.misplaced = true;
    misplaced.camera = {S::failed, 3};
    auto two = SetupCopyRules::copy(SetupRules::steps(misplaced)[1], misplaced);
    auto three = SetupCopyRules::cameraCopy(misplaced);
    EXPECT_EQ(two.heading, "Open Mirola from ~/.local/bin");
    EXPECT_EQ(two.body, three.body);
    EXPECT_EQ(three.key, std::optional<std::string>("Quit Mirola"));
    // Default facts stand for a first start, where the text explains the camera before anything
    // has happened.
    EXPECT_EQ(SetupCopyRules::cameraCopy(SetupFacts{}).body,
              "Mirola adds a camera that every call app on this computer can use. It needs no approval: Mirola turns it "
              "on by itself.");
}

// The rows pin which input wins. A running phase gives a disabled "Adding" button whatever the
// driver status; a failure offers "Try again", except notListed, which has no button; with no
// phase under way the status picks the label. A current driver removes the button even after a
// failure.
TEST(SetupCopy, MicrophoneRows) {
    using F = MicInstallFailure::Kind;
    struct Case {
        MicDriverStatus status;
        MicInstallPhase phase;
        const char* key;
        // Separates a button that is shown but cannot be pressed from no button at all, which is a
        // null key with false here.
        bool disabled;
    } cases[] = {
        {MicDriverStatus::missing, {K::waitingForPassword, {}}, "Adding", true},
        {MicDriverStatus::missing, {K::restartingSound, {}}, "Adding", true},
        {MicDriverStatus::missing, MicInstallPhase::failed({F::notListed, ""}), nullptr, false},
        {MicDriverStatus::older, MicInstallPhase::failed({F::other, ""}), "Try again", false},
        {MicDriverStatus::missing, MicInstallPhase::failed({F::conflict, "X"}), "Try again", false},
        {MicDriverStatus::notBundled, {}, nullptr, false},
        {MicDriverStatus::missing, {}, "Add the microphone", false},
        {MicDriverStatus::older, {}, "Update the microphone", false},
        {MicDriverStatus::current, {}, nullptr, false},
        // A plug-in that became current meanwhile: no stale failure, no dead button.
        {MicDriverStatus::current, MicInstallPhase::failed({F::other, ""}), nullptr, false},
        {MicDriverStatus::current, MicInstallPhase::failed({F::conflict, "X"}), nullptr, false},
        {MicDriverStatus::current, MicInstallPhase::failed({F::notListed, ""}), nullptr, false},
    };
    for (const auto& c : cases) {
        auto copy = SetupCopyRules::micCopy(c.status, c.phase);
        // The heading stays the same for every row, even where the button says "Update the
        // microphone".
        EXPECT_EQ(copy.heading, "Add the microphone");
        EXPECT_EQ(copy.key.value_or(""), c.key ? c.key : "");
        EXPECT_EQ(copy.keyDisabled, c.disabled);
        EXPECT_TRUE(copy.breadcrumbs.empty());
    }
    // The detail string carried by a conflict failure, here "X", is placed in the sentence to name
    // what is in the way.
    EXPECT_EQ(SetupCopyRules::micCopy(MicDriverStatus::missing, MicInstallPhase::failed({F::conflict, "X"})).body,
              "Something else on this computer, X, is already using Mirola's audio. Remove it, then try again. Nothing "
              "was changed.");
    // The driver is already current, so the leftover failure is ignored and the ordinary finished
    // text appears.
    EXPECT_EQ(SetupCopyRules::micCopy(MicDriverStatus::current, MicInstallPhase::failed({F::other, ""})).body,
              "Mirola Mic is on this computer. Your call apps can use it now.");
    // Installed but not picked up by the sound server: the plug-in is current, and saying
    // the call apps can use it would be a failure told as success.
    EXPECT_EQ(SetupCopyRules::micCopy(MicDriverStatus::current, MicInstallPhase::failed({F::notListed, ""})).body,
              "Mirola Mic is installed, but the sound server has not listed it yet. Quit Mirola and open it again, or "
              "restart this computer to finish.");
    // The expected text is built from the same constant the copy uses, so changing the address
    // does not break the check.
    EXPECT_EQ(SetupCopyRules::micCopy(MicDriverStatus::notBundled, {}).body,
              std::string("This copy of Mirola came without its microphone. Download Mirola again from ") +
                  SetupLinks::downloadAddress + ".");
}

// Covers the last step, which is finished by the user's own word, and then checks that no finished
// step still asks for something.
TEST(SetupCopy, FinishedStepsOfferNoButtonAndIPickedItSticks) {
    SetupFacts fresh;
    auto five = SetupRules::steps(fresh)[4];
    EXPECT_EQ(SetupCopyRules::copy(five, fresh).key, std::optional<std::string>("I picked it"));
    bool stored = false, marked = false;
    SetupActions actions;
    // Stores the value it receives instead of just noting the call, so the test also proves that
    // true was passed.
    actions.storePickedInCall = [&](bool v) { stored = v; };
    // Pressing the button has to do two things: store the choice and run the separate callback
    // given as the last argument. The other actions are left unset because this step does not need
    // them.
    runPrimaryAction(five, fresh, actions, [&] { marked = true; });
    EXPECT_TRUE(stored);
    EXPECT_TRUE(marked);

    SetupFacts done = allDone();
    // Runs over all five steps, so a button left on any finished one fails with that step's id in
    // the message.
    for (const auto& step : SetupRules::steps(done))
        EXPECT_FALSE(SetupCopyRules::copy(step, done).key.has_value()) << step.id;
    EXPECT_EQ(SetupLinks::phoneApp(), "https://apps.apple.com/iphone/search?term=Mirola");
}
