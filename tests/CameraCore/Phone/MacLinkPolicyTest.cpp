/*
 * Checks how the phone judges its link to a computer and words it for the user. Answers and misses
 * become a link state, the state and the cable give a route, and state, route and other facts
 * become the line on screen. Further tests settle when a cable entry and a paired entry are the
 * same computer, which decides the kind shown and what the page offers. Apart from MacPresence and
 * MacLaunchWatch, which remember earlier calls, the rules are tested as plain input and result.
 */
#include "CameraCore/Phone/MacLinkPolicy.h"

#include <gtest/gtest.h>

using namespace mirola;
using State = MacLinkState;
using Tone = ComputerLine::Tone;

namespace {

USBApprovedMac cableMac(std::string key, std::string id, std::optional<std::string> kind = std::nullopt) {
    return {std::move(key), std::move(id), "Desk", std::move(kind)};
}

}  // namespace

TEST(MacPresence, FourthMissInARowMakesAwayAndUnpairedIgnoresAnswers) {
    MacPresence p;
    // An answer heard before pairing changes nothing. paired() then leads to looking, not
    // connected, because that earlier answer doesn't count.
    p.heard(MacAnswer::answered);
    EXPECT_EQ(p.state(), State::unpaired);
    p.paired();
    EXPECT_EQ(p.state(), State::looking);
    p.heard(MacAnswer::answered);
    for (int i = 0; i < 3; ++i) p.heard(MacAnswer::nothing);
    EXPECT_EQ(p.state(), State::connected);
    // Three misses in a row are tolerated and the fourth makes it away. A single answer brings it
    // back, whereas a refusal acts at once, without any count.
    p.heard(MacAnswer::nothing);
    EXPECT_EQ(p.state(), State::away);
    p.heard(MacAnswer::answered);
    EXPECT_EQ(p.state(), State::connected);
    // The answer cleared the misses: three more keep it connected.
    for (int i = 0; i < 3; ++i) p.heard(MacAnswer::nothing);
    EXPECT_EQ(p.state(), State::connected);
    p.heard(MacAnswer::refused);
    EXPECT_EQ(p.state(), State::refused);
    p.forgotten();
    p.heard(MacAnswer::refused);
    EXPECT_EQ(p.state(), State::unpaired);

    EXPECT_EQ(MacLinkStates::fromRawValue("away"), State::away);
    EXPECT_EQ(MacLinkStates::fromRawValue("Away"), std::nullopt);
    EXPECT_TRUE(MacLinkStates::maySend(State::connected));
    EXPECT_FALSE(MacLinkStates::maySend(State::looking));
}

TEST(RoutePolicy, ChoiceListeningRouteAndSoundOnly) {
    EXPECT_EQ(RoutePolicy::choose(State::looking, false), (RoutePolicy::Choice{State::looking, std::nullopt}));
    // A cable is a connection in itself: it turns away into connected and is taken as the route.
    EXPECT_EQ(RoutePolicy::choose(State::away, true), (RoutePolicy::Choice{State::connected, MacRoute::usb}));
    EXPECT_EQ(RoutePolicy::choose(State::connected, false), (RoutePolicy::Choice{State::connected, MacRoute::wifi}));
    EXPECT_TRUE(RoutePolicy::shouldListen(false, true));
    EXPECT_FALSE(RoutePolicy::shouldListen(false, false));
    EXPECT_FALSE(RoutePolicy::shouldListen(true, true, true));
    EXPECT_EQ(RoutePolicy::macRoute(true, false), MacRoute::usb);
    EXPECT_EQ(RoutePolicy::macRoute(false, true), MacRoute::wifi);
    EXPECT_EQ(RoutePolicy::macRoute(false, false), std::nullopt);
    EXPECT_TRUE(RoutePolicy::soundOnly(true, false, false));
    EXPECT_FALSE(RoutePolicy::soundOnly(true, false, true));
    // \xC2\xB7 is the middle dot written as its UTF-8 bytes.
    EXPECT_EQ(RoutePolicy::soundOnlyWords, "Sound only \xC2\xB7 camera off");
}

TEST(ComputerKindShown, CableKindPairedKindAndSameComputer) {
    const std::string k1(64, 'a'), k2(64, 'b');
    struct Case {
        const char* name;
        std::optional<USBApprovedMac> cable;
        std::optional<PairedComputer> paired;
        std::optional<ComputerKind> shown;
    };
    // The cable entry's own kind comes first, and one that isn't known is shown as a Mac without a
    // look at the pairing. If the cable names no kind, the paired kind is used, provided both are
    // the same computer. Keys decide that: "other key" has the same id m but stays a Mac. The id
    // counts only when the pairing has no key.
    const Case cases[] = {
        {"neither", std::nullopt, std::nullopt, std::nullopt},
        {"cable kind wins", cableMac(k1, "m", "windows"), PairedComputer{"m", k1, "ipad"}, ComputerKind::windows},
        {"cable kind unknown", cableMac(k1, "m", "tv"), std::nullopt, ComputerKind::mac},
        {"same key, paired kind", cableMac(k1, "m"), PairedComputer{"x", k1, "ipad"}, ComputerKind::ipad},
        {"same key, odd kind", cableMac(k1, "m"), PairedComputer{"x", k1, "tv"}, ComputerKind::mac},
        {"other key", cableMac(k1, "m"), PairedComputer{"m", k2, "ipad"}, ComputerKind::mac},
        {"no key, same id", cableMac(k1, "m"), PairedComputer{"m", std::nullopt, "iphone"}, ComputerKind::iphone},
        {"cable only", cableMac(k1, "m"), std::nullopt, ComputerKind::mac},
        {"paired only", std::nullopt, PairedComputer{"m", std::nullopt, "windows"}, ComputerKind::windows},
        {"paired only, no kind", std::nullopt, PairedComputer{"m", std::nullopt, std::nullopt}, ComputerKind::mac},
    };
    for (const Case& c : cases) EXPECT_EQ(ComputerKinds::shown(c.cable, c.paired), c.shown) << c.name;
}

TEST(ComputerLine, TableOfStates) {
    using F = ComputerLine::Facts;
    const std::string dot = "\xC2\xB7";
    auto facts = [](std::optional<std::string> name, std::optional<ComputerKind> kind, State state, bool sending,
                    std::optional<MacRoute> route) {
        F f;
        f.name = std::move(name);
        f.kind = kind;
        f.state = state;
        f.sending = sending;
        f.route = route;
        return f;
    };
    F office = facts("Office Mac", ComputerKind::mac, State::connected, true, MacRoute::usb);
    struct Case {
        const char* name;
        F facts;
        ComputerLine line;
    };
    F pc = facts(std::nullopt, ComputerKind::windows, State::connected, false, std::nullopt);
    F paused = office;
    paused.pausedFor = "Ana’s iPad";
    F pausedNoName = pc;
    pausedNoName.pausedFor = "Ana’s iPad";
    F locked = office;
    locked.locked = true;
    F sound = office;
    sound.soundOnly = true;
    F wifi = office;
    wifi.sending = false;
    wifi.route = MacRoute::wifi;
    // Changes the state alone. The office rows keep sending set and the USB route, so they also
    // show that unpaired, away and refused win over such leftover facts.
    auto with = [](F f, State s) {
        f.state = s;
        return f;
    };
    // The paused, locked and sound-only rows still have sending set, yet each replaces "Sending"
    // with its own words. The route is added after the dot when there is one; the PC has none and
    // reads just "Connected". Without a name the kind supplies one, "Your PC", or "Your computer"
    // if there is no kind either.
    const Case cases[] = {
        {"sending over usb", office, {"Office Mac", "Sending " + dot + " USB", Tone::good}},
        {"unnamed pc", pc, {"Your PC", "Connected", Tone::good}},
        {"connected on wifi", wifi, {"Office Mac", "Connected " + dot + " Wi-Fi", Tone::good}},
        {"paused", paused, {"Office Mac", "Paused while joined to Ana’s iPad", Tone::quiet}},
        {"paused without name", pausedNoName, {"Connect a computer", std::nullopt, Tone::callToAction}},
        {"locked", locked, {"Office Mac", "Not sending", Tone::problem}},
        {"sound only", sound, {"Office Mac", "Sound only " + dot + " camera off", Tone::callToAction}},
        {"unpaired", with(office, State::unpaired), {"Connect a computer", std::nullopt, Tone::callToAction}},
        {"looking", with(pc, State::looking), {"Your PC", "Looking for it", Tone::quiet}},
        {"away", with(office, State::away), {"Office Mac", "Not found", Tone::problem}},
        {"refused", with(office, State::refused), {"Office Mac", "Pair again", Tone::problem}},
        {"no kind", facts(std::nullopt, std::nullopt, State::looking, false, std::nullopt), {"Your computer", "Looking for it", Tone::quiet}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ComputerLine::make(c.facts), c.line) << c.name;
        // While paused for a host and without a name, the main screen shows no line at all,
        // although make() still gives one that invites to connect.
        const bool hidden = c.facts.pausedFor && !c.facts.name;
        EXPECT_EQ(ComputerLine::mainScreen(c.facts).has_value(), !hidden) << c.name;
    }
}

TEST(YourMacPage, CasesAndForgettingEndsCable) {
    using Mac = YourMacPage::Mac;
    const std::string k1(64, 'a'), k2(64, 'b');
    const USBApprovedMac cable = cableMac(k1, "m1");
    const USBApprovedMac other = cableMac(k2, "m2");
    const YourMacPage::Paired pairedSame{"p1", "Office", k1};
    const YourMacPage::Paired pairedOther{"p2", "Studio", k2};

    // An approved entry in the list is not enough to show a Mac: it takes a pairing or a cable.
    YourMacPage none(std::nullopt, std::nullopt, {cable});
    EXPECT_FALSE(none.shown);
    EXPECT_FALSE(none.onlyThisMac);

    YourMacPage cableOnly(std::nullopt, cable, {});
    EXPECT_EQ(cableOnly.shown, Mac::cableMac(k1, "Desk"));
    EXPECT_TRUE(cableOnly.onlyThisMac);
    EXPECT_FALSE(YourMacPage(std::nullopt, cable, {cable, other}).onlyThisMac);

    YourMacPage same(pairedSame, cable, {cable});
    // The keys match, so this is one Mac although the ids p1 and m1 differ. It is shown as the
    // paired entry, with the pairing's id but the cable's name.
    EXPECT_EQ(same.shown, Mac::pairedMac("p1", "Desk"));
    EXPECT_TRUE(same.onlyThisMac);

    YourMacPage two(pairedOther, cable, {cable});
    // Different keys mean two Macs. The one on the cable is shown, and the paired one moves to
    // otherPaired instead of being lost.
    EXPECT_EQ(two.shown, Mac::cableMac(k1, "Desk"));
    EXPECT_EQ(two.otherPaired, Mac::pairedMac("p2", "Studio"));
    EXPECT_FALSE(two.onlyThisMac);
    EXPECT_TRUE(two.forgettingEndsCable(Mac::pairedMac("p2", "Studio"), false));
    EXPECT_FALSE(two.forgettingEndsCable(Mac::pairedMac("p2", "Studio"), true));
    // The same two strings as a cable entry give false, so the sort of entry matters and not just
    // its text.
    EXPECT_FALSE(two.forgettingEndsCable(Mac::cableMac("p2", "Studio"), false));

    // Paired entry only: empty list, one entry of this Mac or of another, several.
    EXPECT_TRUE(YourMacPage(pairedSame, std::nullopt, {}).onlyThisMac);
    EXPECT_TRUE(YourMacPage(pairedSame, std::nullopt, {cable}).onlyThisMac);
    EXPECT_FALSE(YourMacPage(pairedSame, std::nullopt, {other}).onlyThisMac);
    // Entries are counted, not distinct Macs: the same one listed twice is already more than one.
    EXPECT_FALSE(YourMacPage(pairedSame, std::nullopt, {cable, cable}).onlyThisMac);
    // Without a key the id decides.
    EXPECT_TRUE(YourMacPage(YourMacPage::Paired{"m1", "Office", std::nullopt}, std::nullopt, {cable}).onlyThisMac);
    // With no cable the name comes from the pairing, "Office" instead of "Desk".
    EXPECT_EQ(YourMacPage(pairedSame, std::nullopt, {}).shown, Mac::pairedMac("p1", "Office"));
}

TEST(MacLaunchWatch, FirstAndChangedLaunchesAreNew) {
    MacLaunchWatch w;
    // The first launch counts as new and a repeat does not. An absent value is not a launch, so it
    // gives false even though it differs from the "a" before it.
    const std::optional<std::string> seq[] = {"a", "a", std::nullopt, "b"};
    const bool expected[] = {true, false, false, true};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(w.isNew(seq[i]), expected[i]) << i;
}

TEST(AddressRefresh, SameAddressAsksOnNameOtherAddressWhenNotConnected) {
    const MacAddress a{"192.168.1.2"}, b{"192.168.1.3"};
    // At the known address the third argument decides: true asks although connected, false doesn't
    // although away. At another address the state decides, so a connected Mac is left alone and
    // one that is away is asked.
    EXPECT_TRUE(AddressRefresh::shouldAsk(a, a, true, State::connected));
    EXPECT_FALSE(AddressRefresh::shouldAsk(a, a, false, State::away));
    EXPECT_FALSE(AddressRefresh::shouldAsk(b, a, true, State::connected));
    EXPECT_TRUE(AddressRefresh::shouldAsk(b, a, false, State::away));
}
