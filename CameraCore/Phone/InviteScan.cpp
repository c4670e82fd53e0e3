/*
 * Turns text from the camera into an outcome the phone can act on, and keeps in InviteSightings
 * the state that stops a host's code from asking again. Preview text goes straight to the
 * sightings; connect text is trimmed, read as a dial and reaches them only when it names a phone
 * host. After an ask in the preview the caller has to report agreed or settle, since until then
 * nothing is recorded and the next frame asks again.
 */
#include "CameraCore/Phone/InviteScan.h"

#include "Platform/Text/Text.h"

namespace mirola {

namespace {

InviteScan::Reading problem(std::string_view words) {
    InviteScan::Reading r;
    r.kind = InviteScan::Reading::Kind::problem;
    r.words = std::string(words);
    return r;
}

}  // namespace

InviteSightings::Action InviteSightings::saw(std::string_view text, const std::optional<std::string>& joinedHostID,
                                             bool busy) {
    Action ignore;
    if (busy || !LinkHead::of(text)) return ignore;
    auto invite = HostInvite::parse(text);
    if (!invite || !invite->kind) return ignore;
    const std::string kind = text::lowerAscii(*invite->kind);
    if (kind != "ipad" && kind != "iphone") return ignore;
    // Compared by id alone, so a fresh code from the host already joined is ignored too.
    if (joinedHostID && invite->id == *joinedHostID) return ignore;
    auto it = codes.find(key(*invite));
    if (it == codes.end()) return {Action::Kind::ask, std::move(invite)};
    if (it->second != State::joinAgain) return ignore;
    // Going back to agreed makes the join fire once per failure: further frames of this code are
    // ignored until couldNotReach is called again.
    it->second = State::agreed;
    return {Action::Kind::join, std::move(invite)};
}

void InviteSightings::agreed(const HostInvite& invite) { codes[key(invite)] = State::agreed; }
void InviteSightings::settle(const HostInvite& invite) { codes[key(invite)] = State::settled; }

void InviteSightings::couldNotReach(const HostInvite& invite) {
    auto it = codes.find(key(invite));
    // Only an agreed code earns another try; a settled one stays settled and an unknown one is not
    // added.
    if (it != codes.end() && it->second == State::agreed) it->second = State::joinAgain;
}

InviteScan::Reading InviteScan::read(std::string_view text, Place at, const std::optional<std::string>& joinedHostID,
                                     bool busy, uint16_t commandPort) {
    Reading r;
    if (at == Place::preview) {
        InviteSightings::Action action = sightings.saw(text, joinedHostID, busy);
        if (action.kind == InviteSightings::Action::Kind::ask) r.kind = Reading::Kind::askToJoin;
        if (action.kind == InviteSightings::Action::Kind::join) r.kind = Reading::Kind::joinHost;
        r.host = std::move(action.invite);
        return r;
    }
    const std::string_view trimmed = text::trimWhiteSpace(text);
    if (!LinkHead::of(trimmed)) return problem(ComputerWords::notAnInvite);
    InviteDial::Reading reading = InviteDial::read(trimmed, InviteSource::scanned, commandPort);
    switch (reading.kind) {
        case InviteDial::Reading::Kind::invite:
            r.kind = Reading::Kind::pairComputer;
            r.dial = std::move(reading.dial);
            return r;
        case InviteDial::Reading::Kind::problem: return problem(reading.words);
        case InviteDial::Reading::Kind::notAnInvite: return problem(ComputerWords::notAnInvite);
        case InviteDial::Reading::Kind::joinPhoneHost: break;
    }
    // Computer invites and problems have returned by now, so busy holds back only the joining of a
    // host.
    if (busy) return r;
    InviteSightings::Action action = sightings.saw(trimmed, joinedHostID, false);
    if (action.kind == InviteSightings::Action::Kind::ask) {
        // The scan itself counts as the yes, so it is stored at once. This has to read the invite
        // before it is moved into the result below.
        sightings.agreed(*action.invite);
        r.kind = Reading::Kind::joinHost;
    } else if (action.kind == InviteSightings::Action::Kind::join) {
        r.kind = Reading::Kind::joinHost;
    }
    r.host = std::move(action.invite);
    return r;
}

}  // namespace mirola
