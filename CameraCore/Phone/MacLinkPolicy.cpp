/*
 * Tracks whether the paired computer answers, picks the route to it and derives the line and page
 * shown about it. MacPresence is the stateful core, driven by paired, forgotten and heard; its
 * state can feed RoutePolicy::choose, whose result supplies the state and route that ComputerLine
 * words. MacLaunchWatch keeps only the last launch seen, and the rest computes from its arguments.
 * When the cable and the paired entry both name a computer, sameComputer decides whether they are
 * merged or shown apart.
 */
#include "CameraCore/Phone/MacLinkPolicy.h"

#include "CameraCore/Phone/ComputerWords.h"

namespace mirola {

namespace MacLinkStates {

namespace {
// fromRawValue searches this list, so a state left out of it could be written by rawValue but not
// read back.
constexpr MacLinkState allCases[] = {MacLinkState::unpaired, MacLinkState::looking, MacLinkState::connected,
                                     MacLinkState::away, MacLinkState::refused};
}

std::string_view rawValue(MacLinkState state) {
    switch (state) {
        case MacLinkState::unpaired: return "unpaired";
        case MacLinkState::looking: return "looking";
        case MacLinkState::connected: return "connected";
        case MacLinkState::away: return "away";
        case MacLinkState::refused: return "refused";
    }
    return "unpaired";
}

std::optional<MacLinkState> fromRawValue(std::string_view raw) {
    for (MacLinkState s : allCases)
        if (rawValue(s) == raw) return s;
    return std::nullopt;
}

}  // namespace MacLinkStates

void MacPresence::paired() {
    state_ = MacLinkState::looking;
    misses_ = 0;
}

void MacPresence::forgotten() {
    state_ = MacLinkState::unpaired;
    misses_ = 0;
}

void MacPresence::heard(MacAnswer answer) {
    // An answer that arrives after forgotten must not bring the link back; only paired leaves this
    // state.
    if (state_ == MacLinkState::unpaired) return;
    switch (answer) {
        case MacAnswer::answered:
            misses_ = 0;
            state_ = MacLinkState::connected;
            break;
        case MacAnswer::refused:
            misses_ = 0;
            state_ = MacLinkState::refused;
            break;
        case MacAnswer::nothing:
            ++misses_;
            // Until the fourth miss in a row the state stays as it was, so a connected computer
            // survives three silent tries. Any answer or refusal starts the count again.
            if (misses_ >= missesBeforeAway) state_ = MacLinkState::away;
            break;
    }
}

namespace RoutePolicy {

Choice choose(MacLinkState wifi, bool cableUp) {
    // The cable wins whatever Wi-Fi reports, so even an unpaired phone counts as connected over
    // USB.
    if (cableUp) return {MacLinkState::connected, MacRoute::usb};
    if (wifi == MacLinkState::connected) return {wifi, MacRoute::wifi};
    return {wifi, std::nullopt};
}

bool shouldListen(bool paired, bool cableWanted) { return paired || cableWanted; }
bool shouldListen(bool paired, bool cableWanted, bool testRun) { return (paired || cableWanted) && !testRun; }

std::optional<MacRoute> macRoute(bool cableConnected, bool receiving) {
    if (cableConnected) return MacRoute::usb;
    if (receiving) return MacRoute::wifi;
    return std::nullopt;
}

bool soundOnly(bool mic, bool picture, bool cameraSwitchOn) { return mic && !picture && !cameraSwitchOn; }

}  // namespace RoutePolicy

namespace {

// A missing or unrecognised kind falls back to mac, so callers always have a kind to show.
ComputerKind kindOf(const std::optional<std::string>& text) {
    if (!text) return ComputerKind::mac;
    return ComputerKinds::fromRawValue(*text).value_or(ComputerKind::mac);
}

// The paired entry and a cable Mac are one computer: by key when the paired
// entry has one, else by id.
bool sameComputer(const std::optional<std::string>& pairedKey, std::string_view pairedID, const USBApprovedMac& cable) {
    // Once the paired entry has a key, the ids no longer count: equal ids with different keys are
    // two computers.
    if (pairedKey) return *pairedKey == cable.key;
    return pairedID == cable.id;
}

}  // namespace

namespace ComputerKinds {

// The cable's own kind comes first, then the paired entry's if it is the same computer. A cable
// entry without a kind beside a different paired computer gives mac, so the other one's kind is
// never borrowed.
std::optional<ComputerKind> shown(const std::optional<USBApprovedMac>& onCable,
                                  const std::optional<PairedComputer>& paired) {
    if (!onCable && !paired) return std::nullopt;
    if (onCable) {
        if (onCable->kind) return kindOf(onCable->kind);
        if (paired && sameComputer(paired->key, paired->id, *onCable) && paired->kind) return kindOf(paired->kind);
        return ComputerKind::mac;
    }
    return kindOf(paired->kind);
}

}  // namespace ComputerKinds

ComputerLine ComputerLine::make(const Facts& f) {
    const std::string named = f.name ? *f.name : "Your " + std::string(ComputerWords::name(f.kind));
    // Tested before the state, so a pause hides even a connected or refused link. Without a name
    // there is nothing to call paused, and the invitation to connect is shown instead.
    if (f.pausedFor) {
        if (f.name) return {named, "Paused while joined to " + *f.pausedFor, Tone::quiet};
        return {"Connect a computer", std::nullopt, Tone::callToAction};
    }
    switch (f.state) {
        case MacLinkState::unpaired: return {"Connect a computer", std::nullopt, Tone::callToAction};
        case MacLinkState::looking: return {named, "Looking for it", Tone::quiet};
        case MacLinkState::away: return {named, "Not found", Tone::problem};
        case MacLinkState::refused: return {named, "Pair again", Tone::problem};
        case MacLinkState::connected: break;
    }
    // Locked comes before sound only, so a locked phone reads "Not sending" even with its camera
    // off.
    if (f.locked) return {named, "Not sending", Tone::problem};
    if (f.soundOnly) return {named, std::string(RoutePolicy::soundOnlyWords), Tone::callToAction};
    std::string detail = RoutePolicy::connectedWords(f.sending, f.route);
    return {named, detail, Tone::good};
}

std::optional<ComputerLine> ComputerLine::mainScreen(const Facts& facts) {
    if (facts.pausedFor && !facts.name) return std::nullopt;
    return make(facts);
}

YourMacPage::YourMacPage(const std::optional<Paired>& paired, const std::optional<USBApprovedMac>& onCable,
                         const std::vector<USBApprovedMac>& allowed) {
    if (!paired && !onCable) return;
    if (onCable) {
        // Stays true for an empty list; a single entry with another key makes it false.
        bool allThis = true;
        for (const USBApprovedMac& a : allowed) allThis = allThis && a.key == onCable->key;
        // Two different computers: the one on the cable takes the page and the paired one moves to
        // otherPaired.
        if (paired && !sameComputer(paired->key, paired->id, *onCable)) {
            shown = Mac::cableMac(onCable->key, onCable->name);
            otherPaired = Mac::pairedMac(paired->id, paired->name);
            onlyThisMac = false;
            return;
        }
        // For one and the same computer the paired id is kept as identity, but the name comes from
        // the cable entry.
        shown = paired ? Mac::pairedMac(paired->id, onCable->name) : Mac::cableMac(onCable->key, onCable->name);
        onlyThisMac = allThis;
        return;
    }
    // The first return guarantees a paired entry here. With no cable, one allowed entry counts as
    // this Mac only if sameComputer matches it; two or more always give false.
    shown = Mac::pairedMac(paired->id, paired->name);
    if (allowed.empty()) onlyThisMac = true;
    else if (allowed.size() > 1) onlyThisMac = false;
    else onlyThisMac = sameComputer(paired->key, paired->id, allowed.front());
}

// With the cable not wanted, pairing is all that keeps shouldListen true, so forgetting the other
// paired Mac ends the listening. The match covers kind, id and name, so pass the value taken from
// otherPaired.
bool YourMacPage::forgettingEndsCable(const Mac& mac, bool cableWanted) const {
    return otherPaired && *otherPaired == mac && !cableWanted;
}

bool MacLaunchWatch::isNew(const std::optional<std::string>& launch) {
    // A missing launch leaves seen untouched. The sequence A, A, none, A, B gives true, false,
    // false, false, true; the first launch ever heard counts as new.
    if (!launch || launch == seen) return false;
    seen = launch;
    return true;
}

namespace AddressRefresh {

bool shouldAsk(const MacAddress& candidate, const MacAddress& current, bool nameDiffers, MacLinkState state) {
    // At the same host only a changed name is worth asking about, whatever the state. A different
    // host is asked only while the link is not connected, so a working address is left alone.
    if (candidate.host == current.host) return nameDiffers;
    return state != MacLinkState::connected;
}

}  // namespace AddressRefresh

}  // namespace mirola
