// The panel's pure rules and words: when the camera half of setup is done,
// the phone's route words and the tour's texts.
#include <gtest/gtest.h>

// The phone's link policy and the panel share one route type: both headers
// go into one file.
#include "CameraCore/Phone/MacLinkPolicy.h"
#include "CameraCore/Phone/RouteWords.h"
#include "Sources/Panel/SetupPolicy.h"
#include "Sources/Panel/TourWords.h"

using namespace mirola;

// The two loops cover all 27 pairs of the nine listed states and three access answers. The
// expected side is itself a condition, so the one line checks both directions: true for activated
// with granted, false for the other 26. The states are listed by hand, so a new one is not covered
// until it is added here.
TEST(SetupPolicy, CameraReadyOnlyWhenActivatedAndGranted) {
    using S = ActivationState;
    for (S s : {S::unknown, S::notInstalled, S::submitting, S::needsApproval, S::activated, S::deferred, S::needsReboot,
                S::deactivating, S::failed}) {
        for (CameraAccess a : {CameraAccess::granted, CameraAccess::notAsked, CameraAccess::refused}) {
            EXPECT_EQ(ActivationPolicy::cameraIsReady(s, a), s == S::activated && a == CameraAccess::granted)
                << rawValue(s);
        }
    }
}

// Each snapshot pairs a state with an optional failure code, and the second argument is a flag
// that can lift the demand to move. The blocks below separate what the state, the code and the
// flag each decide.
TEST(SetupPolicy, MustMoveToApplications) {
    using S = ActivationState;
    // For these states the answer is no even with the flag false, and code 3 does not change that.
    // The code counts only together with the failed state.
    for (S s : {S::submitting, S::needsApproval, S::activated, S::deferred, S::needsReboot, S::deactivating}) {
        EXPECT_FALSE(ActivationPolicy::mustMoveToApplications({s, std::nullopt}, false)) << rawValue(s);
        EXPECT_FALSE(ActivationPolicy::mustMoveToApplications({s, 3}, false)) << rawValue(s);
    }
    // Before anything is installed the flag alone decides: false asks for the move, true does not.
    for (S s : {S::unknown, S::notInstalled}) {
        EXPECT_TRUE(ActivationPolicy::mustMoveToApplications({s, std::nullopt}, false));
        EXPECT_FALSE(ActivationPolicy::mustMoveToApplications({s, std::nullopt}, true));
    }
    // Code 3 demands the move even though the flag is true. Without a code, or with code 4, a
    // failure follows the flag again, as the next three lines show.
    EXPECT_TRUE(ActivationPolicy::mustMoveToApplications({S::failed, 3}, true));
    EXPECT_FALSE(ActivationPolicy::mustMoveToApplications({S::failed, std::nullopt}, true));
    EXPECT_FALSE(ActivationPolicy::mustMoveToApplications({S::failed, 4}, true));
    EXPECT_TRUE(ActivationPolicy::mustMoveToApplications({S::failed, 4}, false));
}

// The first argument picks "Sending" over "Connected", and a missing route drops the separator dot
// along with the route name.
TEST(RouteWords, ConnectedWordsAndRawValues) {
    EXPECT_EQ(RoutePolicy::connectedWords(false, std::nullopt), "Connected");
    EXPECT_EQ(RoutePolicy::connectedWords(false, MacRoute::usb), "Connected \u00B7 USB");
    EXPECT_EQ(RoutePolicy::connectedWords(true, MacRoute::wifi), "Sending \u00B7 Wi-Fi");
    EXPECT_EQ(MacRoutes::fromRaw("wifi"), MacRoute::wifi);
    EXPECT_EQ(MacRoutes::fromRaw("usb"), MacRoute::usb);
    // Raw values are matched exactly, so the words shown to the user do not parse back: "wifi" is
    // a route while "Wi-Fi" gives nullopt.
    EXPECT_EQ(MacRoutes::fromRaw("Wi-Fi"), std::nullopt);
    EXPECT_EQ(MacRoutes::fromRaw("USB"), std::nullopt);
}

// The middle argument decides whether the recording card is included: four cards with true, three
// with false. The desktop's words and the folder are spliced into otherwise fixed sentences.
TEST(TourWords, ComputerTour) {
    auto cards = TourWords::computerCards(desktopWords, true, "Videos \xE2\x80\xBA Mirola");
    // ASSERT rather than EXPECT, because the lines below index the vector and must not run on a
    // shorter one.
    ASSERT_EQ(cards.size(), 4u);
    EXPECT_EQ(cards[0].title, "Use your phone as a camera");
    EXPECT_EQ(cards[1].body, "Click Mirola in the tray and scan the QR code with the phone.");
    // The apostrophe is written as UTF-8 bytes. A hex escape swallows every hex digit after it, so
    // "\x99s" works only because s is not one; a letter from a to f there would need the literal
    // split.
    EXPECT_EQ(cards[2].body,
              "When more than one camera is sending, Vantry opens by itself: pick a layout, click a camera to make it "
              "the big one. Your computer\xE2\x80\x99s own camera can join too.");
    EXPECT_EQ(cards[3].body, "Press Record in Vantry. Recordings go to Videos \xE2\x80\xBA Mirola.");
    EXPECT_EQ(TourWords::computerCards(desktopWords, false, "Videos").size(), 3u);
    // Another desktop's words, and another folder, reach the cards unchanged.
    DesktopWords other = desktopWords;
    // Only the copy is changed, so the shared desktopWords keeps its text for the other checks.
    other.openPanel = "Open the Mirola window";
    auto there = TourWords::computerCards(other, true, "Movies");
    EXPECT_EQ(there[1].body, "Open the Mirola window and scan the QR code with the phone.");
    EXPECT_EQ(there.back().body, "Press Record in Vantry. Recordings go to Movies.");
}

// The device name given to phoneCards ends up in both title and body. With true as the second
// argument the tour ends on the host card.
TEST(TourWords, PhoneTourWalkthroughAndGate) {
    auto cards = TourWords::phoneCards("iPad", false);
    ASSERT_EQ(cards.size(), 3u);
    EXPECT_EQ(cards[0].title, "Your iPad is a camera");
    EXPECT_EQ(cards[0].body, "Mirola sends this iPad\xE2\x80\x99s camera and mic to your Mac or PC, as Mirola Camera and "
                             "Mirola Mic in any call app.");
    EXPECT_EQ(TourWords::phoneCards("iPhone", true).back().id, TourCardID::host);

    auto steps = TourWords::vantrySteps(false, false);
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[1].body, "Tap a camera to make it big. Drag cameras to swap their spots.");
    EXPECT_EQ(steps[2].body, "This preview is what you record or stream.");
    // Both flags change together here: the list grows from three steps to four, "Tap" becomes
    // "Click", and the preview text speaks of a call instead of recording or streaming.
    auto mac = TourWords::vantrySteps(true, true);
    ASSERT_EQ(mac.size(), 4u);
    EXPECT_EQ(mac[1].body, "Click a camera to make it big. Drag cameras to swap their spots.");
    EXPECT_EQ(mac[2].body, "This preview is what your call sees through Mirola Camera.");

    // The five cases pin the gate. With the last argument false it needs a count of at least 2 and
    // the first and third arguments false: 1 is too few, 2 is enough, and 2 with the third set is
    // refused. The second case sets the last argument and shows the walkthrough despite a count of
    // 0.
    EXPECT_FALSE(VantryWalkthrough::shouldShow(true, 5, false, false));
    EXPECT_TRUE(VantryWalkthrough::shouldShow(true, 0, true, true));
    EXPECT_FALSE(VantryWalkthrough::shouldShow(false, 1, false, false));
    EXPECT_FALSE(VantryWalkthrough::shouldShow(false, 2, true, false));
    EXPECT_TRUE(VantryWalkthrough::shouldShow(false, 2, false, false));

    EXPECT_EQ(TourCards::fromRaw("computerConnect"), TourCardID::computerConnect);
    EXPECT_EQ(TourCards::fromRaw("Camera"), std::nullopt);
    EXPECT_EQ(VantrySteps::fromRaw("bigCamera"), VantryStepID::bigCamera);
    EXPECT_EQ(VantrySteps::fromRaw("BigCamera"), std::nullopt);
    ASSERT_EQ(TourCards::allCases().size(), 8u);
    // Converting each id to its raw value and back fails if two ids share a raw value or if
    // fromRaw does not know one of them.
    for (auto id : TourCards::allCases()) EXPECT_EQ(TourCards::fromRaw(TourCards::rawValue(id)), id);
}
