/*
 * Exercises the microphone's decision logic without audio or network: a mode machine driven by
 * events, a watchdog that restarts a silent engine, and the flags that follow from the link.
 * Connection state, foreground state and times are all passed in as arguments, so each case is
 * repeatable. The watchdog and the closing mode story keep state between calls, so their steps
 * depend on the ones before.
 */
#include "CameraCore/Phone/MicRules.h"

#include <gtest/gtest.h>

using namespace mirola;
using M = MicMode;
using E = MicEvent;

TEST(MicRule, TransitionTable) {
    struct Case {
        M before;
        bool kept;
        E event;
        // Passed to `handle` in this order. The rows are positional, so swapping two of these
        // bools would still compile.
        bool mac, fg, copy;
        M after;
        bool keptAfter;
    };
    // In these rows `keptForCopy` ends true only where the mode ends as checking. Many rows start
    // with it set in another mode, to show that a stale flag is cleared. The flag also decides
    // outcomes: when a checking microphone goes to the background, it leads to waitingForMac if
    // set and to off if not.
    const Case cases[] = {
        {M::off, true, E::userAsked, true, true, false, M::sending, false},
        {M::off, true, E::userAsked, false, true, false, M::checking, true},
        {M::sending, true, E::userStopped, true, true, false, M::off, false},
        {M::checking, true, E::macConnected, true, false, false, M::sending, false},
        {M::checking, true, E::macConnected, false, false, false, M::checking, true},
        {M::waitingForMac, true, E::macConnected, true, true, false, M::sending, false},
        {M::waitingForMac, true, E::macConnected, true, false, false, M::waitingForMac, false},
        {M::off, true, E::macConnected, true, true, false, M::off, false},
        {M::checking, true, E::macLost, false, true, true, M::checking, true},
        {M::sending, false, E::macLost, false, true, true, M::checking, true},
        {M::sending, true, E::macLost, false, false, true, M::waitingForMac, false},
        {M::off, true, E::macLost, false, true, false, M::off, false},
        {M::sending, true, E::macForgotten, false, true, false, M::off, false},
        {M::waitingForMac, true, E::macForgotten, false, true, false, M::off, false},
        {M::checking, true, E::macForgotten, false, true, false, M::checking, true},
        {M::checking, true, E::wentBackground, true, false, false, M::waitingForMac, false},
        {M::checking, false, E::wentBackground, true, false, false, M::off, false},
        {M::sending, true, E::wentBackground, true, false, false, M::sending, false},
        {M::waitingForMac, true, E::cameForeground, true, true, false, M::sending, false},
        {M::waitingForMac, true, E::cameForeground, false, true, false, M::waitingForMac, false},
        {M::checking, true, E::cameForeground, true, true, false, M::checking, true},
        {M::checking, true, E::sendingLocked, true, true, false, M::checking, true},
        {M::sending, true, E::sendingLocked, true, true, false, M::checking, true},
        {M::sending, true, E::sendingLocked, true, false, false, M::off, false},
        {M::waitingForMac, true, E::sendingLocked, true, true, false, M::off, false},
        {M::checking, true, E::copyEnded, true, true, false, M::waitingForMac, false},
        {M::checking, false, E::copyEnded, true, true, false, M::checking, false},
        {M::sending, true, E::copyEnded, true, true, false, M::sending, false},
    };
    int row = 0;
    for (const Case& c : cases) {
        // A fresh rule for each row keeps rows independent; the failure message counts them from
        // 0.
        MicRule r(c.before);
        r.keptForCopy = c.kept;
        r.handle(c.event, c.mac, c.fg, c.copy);
        EXPECT_EQ(r.mode, c.after) << "row " << row;
        EXPECT_EQ(r.keptForCopy, c.keptAfter) << "row " << row;
        ++row;
    }
    // A whole story, and hosting shutting the rule.
    MicRule r(M::sending);
    // Losing the Mac while a copy runs in the foreground moves sending to checking with the flag
    // set. That flag is why copyEnded then leads to waitingForMac, from which cameForeground can
    // resume sending.
    r.handle(E::macLost, false, true, true);
    r.handle(E::copyEnded, false, true, false);
    EXPECT_EQ(r.mode, M::waitingForMac);
    r.handle(E::cameForeground, true, true, false);
    EXPECT_TRUE(r.sends());
    r.setHosting(true);
    r.handle(E::userAsked, true, true, false);
    EXPECT_EQ(r.mode, M::off);
    EXPECT_FALSE(r.deactivatesSession());
    // Ending hosting does not bring back the sending that was on before it.
    r.setHosting(false);
    EXPECT_EQ(r.mode, M::off);
}

TEST(MicWatchdog, RestartsGiveUpAndProof) {
    MicWatchdog w;
    EXPECT_EQ(w.tick(1e9), MicWatchdogAction::none);  // never opened
    w.engineOpened(0);
    // The limit is exclusive: exactly 6 s of silence is still tolerated, 6.1 s is not.
    EXPECT_EQ(w.tick(6), MicWatchdogAction::none);
    EXPECT_EQ(w.tick(6.1), MicWatchdogAction::restart);
    double t = 6.1;
    // With the restart above this makes four, at about 6.1, 12.2, 18.3 and 24.4. The fifth overdue
    // tick, at 30.5, gives up and clears the count.
    for (int i = 2; i <= 4; ++i) EXPECT_EQ(w.tick(t += 6.1), MicWatchdogAction::restart) << i;
    EXPECT_EQ(w.tick(t += 6.1), MicWatchdogAction::giveUp);
    EXPECT_EQ(w.restarts(), 0);

    w.engineOpened(100);
    EXPECT_EQ(w.tick(106.5), MicWatchdogAction::restart);
    EXPECT_EQ(w.restarts(), 1);
    // The count is read only after both deliveries and a tick, so this does not pin down which of
    // them clears it.
    w.delivered(107);
    w.delivered(109);
    EXPECT_EQ(w.tick(110), MicWatchdogAction::none);
    EXPECT_EQ(w.restarts(), 0);

    w.interruptionBegan();
    EXPECT_EQ(w.tick(500), MicWatchdogAction::none);
    // The wait starts again at the interruption's end: 506.5 is 6.5 s after 500, while the 391 s
    // since the last delivery no longer count.
    w.interruptionEnded(500);
    EXPECT_EQ(w.tick(506.5), MicWatchdogAction::restart);
}

TEST(MicSendPlanAndLinkSwitches, Flags) {
    // Only the second flag differs, and it alone turns all four features and the preferred buffer
    // on or off.
    const MicSendPlan wifi{true, true}, cable{true, false};
    EXPECT_TRUE(wifi.voiceSocket() && wifi.shortPackets() && wifi.clockExchange() && wifi.clockedDatagrams());
    EXPECT_EQ(wifi.preferredIOBuffer(), 0.01);
    EXPECT_FALSE(cable.voiceSocket() || cable.shortPackets() || cable.clockExchange() || cable.clockedDatagrams());
    EXPECT_EQ(cable.preferredIOBuffer(), std::nullopt);

    LinkSwitches s;
    s.setCamera(false);
    s.setMic(false);
    EXPECT_FALSE(s.cameraWanted() || s.micWanted());
    // A new link turns both switches back on, whatever was chosen before.
    s.linked();
    EXPECT_TRUE(s.cameraWanted() && s.micWanted());
    using S = MacLinkState;
    // Arguments are the old and new state, then the old and new Mac. Returning from away to the
    // same Mac continues the old link, whereas coming from looking begins one even with the same
    // Mac. While connected, a changed identity is enough; a state other than connected at the end
    // begins nothing here, even if the Mac differs.
    EXPECT_FALSE(LinkSwitches::linkBegan(S::away, S::connected, "a", "a"));
    EXPECT_TRUE(LinkSwitches::linkBegan(S::away, S::connected, "a", "b"));
    EXPECT_TRUE(LinkSwitches::linkBegan(S::connected, S::connected, std::nullopt, "b"));
    EXPECT_FALSE(LinkSwitches::linkBegan(S::connected, S::connected, std::nullopt, std::nullopt));
    EXPECT_TRUE(LinkSwitches::linkBegan(S::looking, S::connected, "a", "a"));
    EXPECT_FALSE(LinkSwitches::linkBegan(S::looking, S::away, "a", "b"));
}
