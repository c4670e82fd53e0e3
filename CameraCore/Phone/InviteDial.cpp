/*
 * Turns a join link into something the phone can dial, and the reply into words for the user. read
 * checks the link's head, parses the invite and splits it: a phone host is passed on whole, while
 * a computer goes through make, which keeps only usable addresses. dialing then fits link-local
 * addresses to the phone's interface, next walks the list until some reply arrives, and problem
 * words the outcome. For phone hosts, JoinPlan orders the addresses and JoinProblem words the
 * result.
 */
#include "CameraCore/Phone/InviteDial.h"

#include <arpa/inet.h>

#include <array>

#include "Platform/Text/Text.h"

namespace mirola {

namespace {

bool isPhoneHostKind(const std::optional<std::string>& kind) {
    if (!kind) return false;
    const std::string lower = text::lowerAscii(*kind);
    return lower == "ipad" || lower == "iphone";
}

std::optional<ComputerKind> kindNamed(const std::optional<std::string>& kind) {
    return kind ? ComputerKinds::fromRawValue(*kind) : std::nullopt;
}

std::optional<std::array<uint8_t, 16>> ipv6Bytes(std::string_view address) {
    // The zone comes off first, so an address gives the same bytes with or without it.
    const std::string bare = HostInvite::withoutZone(address);
    std::array<uint8_t, 16> b{};
    if (inet_pton(AF_INET6, bare.c_str(), b.data()) != 1) return std::nullopt;
    return b;
}

std::optional<uint32_t> ipv4Value(std::string_view address) {
    const std::string s(address);
    in_addr a{};
    if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
    return ntohl(a.s_addr);
}

bool isLinkLocalText(std::string_view address) {
    auto b = ipv6Bytes(address);
    // Tests the ten leading bits of fe80::/10, so the second byte may run from 0x80 to 0xBF.
    return b && (*b)[0] == 0xFE && ((*b)[1] & 0xC0) == 0x80;
}

}  // namespace

std::optional<LinkHead> LinkHead::of(std::string_view url) {
    const size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!alpha(url[0])) return std::nullopt;
    for (char c : url.substr(0, colon))
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
    // One space, control character or DEL anywhere rejects the whole link, not just its head.
    for (char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) == 0x7F) return std::nullopt;
    LinkHead head{text::lowerAscii(url.substr(0, colon)), {}};
    std::string_view rest = url.substr(colon + 1);
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
        if (size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
        // A bracketed host is left whole because its own colons would be mistaken for the start of
        // a port.
        if (!host.starts_with("[")) host = host.substr(0, host.find(':'));
        head.host = text::lowerAscii(host);
    }
    return head;
}

std::string InviteDial::cleanName(std::string_view name) {
    std::u32string joined;
    bool pendingSpace = false;
    for (char32_t c : text::decodeUtf8(name)) {
        const bool blank = text::isWhiteSpace(c) || c == U'\u2028' || c == U'\u2029' || c == U'\u0085';
        if (blank) {
            // A run of blanks becomes one space, written only when another character follows.
            // Leading and trailing blanks therefore disappear.
            pendingSpace = !joined.empty();
            continue;
        }
        if (pendingSpace) joined.push_back(U' ');
        pendingSpace = false;
        joined.push_back(c);
    }
    const std::string clean = text::encodeUtf8(joined);
    // A name that fits is returned uncut. A longer one gives up one more character to make room
    // for the ellipsis, keeping the total at maxNameLength.
    if (text::prefixCharacters(clean, maxNameLength).size() == clean.size()) return clean;
    return std::string(text::prefixCharacters(clean, maxNameLength - 1)) + "\u2026";
}

std::vector<MacAddress> InviteDial::tryable(const std::vector<std::string>& addresses) {
    std::vector<MacAddress> kept;
    std::vector<std::string> ips;
    for (const std::string& text : addresses) {
        // The limit counts kept addresses, so unusable ones in front don't use up places.
        if (kept.size() >= maxAddresses) break;
        if (!HostInvite::isPrivateLiteral(text)) continue;
        // A zone names an interface on the machine that wrote the invite and means nothing here;
        // dialing adds this phone's own.
        auto address = MacAddress::fromTyped(HostInvite::withoutZone(text));
        if (!address) continue;
        auto ip = address->canonicalIP();
        // Comparing canonical forms catches one address spelled two ways. The first spelling
        // stays, in the invite's order.
        if (!ip || std::find(ips.begin(), ips.end(), *ip) != ips.end()) continue;
        ips.push_back(*ip);
        kept.push_back(*address);
    }
    return kept;
}

std::optional<InviteDial> InviteDial::make(const HostInvite& invite, Source source, uint16_t commandPort) {
    if (isPhoneHostKind(invite.kind)) return std::nullopt;
    // An invite for another port is refused rather than dialled on commandPort.
    if (invite.port != commandPort) return std::nullopt;
    // The code must be exactly six ASCII digits. As with the other checks here, failing gives no
    // dial, which read reports as a problem.
    if (invite.code.size() != 6) return std::nullopt;
    for (char c : invite.code)
        if (c < '0' || c > '9') return std::nullopt;
    std::vector<MacAddress> addresses = tryable(invite.addresses);
    if (addresses.empty()) return std::nullopt;
    InviteDial dial;
    dial.name = cleanName(invite.name);
    dial.kind = kindNamed(invite.kind);
    dial.code = invite.code;
    dial.addresses = std::move(addresses);
    dial.source = source;
    return dial;
}

InviteDial::Reading InviteDial::read(std::string_view url, Source source, uint16_t commandPort) {
    Reading r;
    auto head = LinkHead::of(url);
    // A link that isn't for joining returns the Reading as constructed, with no words, so the
    // caller can tell it from a broken invite.
    if (!head || head->scheme != "mirola" || head->host != "join") return r;
    if (auto invite = HostInvite::parse(url)) {
        // Phone hosts must be split off before make, which refuses them and would turn a good
        // invite into a problem.
        if (isPhoneHostKind(invite->kind)) {
            r.kind = Reading::Kind::joinPhoneHost;
            r.host = std::move(invite);
            return r;
        }
        if (auto dial = make(*invite, source, commandPort)) {
            r.kind = Reading::Kind::invite;
            r.dial = std::move(dial);
            return r;
        }
    }
    r.kind = Reading::Kind::problem;
    // Reached both when parsing fails and when make refuses. A claimed version of 2 or more asks
    // for an update; a lower or absent one gives the broken-code words.
    auto claimed = HostInvite::claimedVersion(url);
    r.words = std::string(claimed && *claimed >= 2 ? ComputerWords::newerInvite : ComputerWords::brokenInvite);
    return r;
}

// Works on a copy, so the same invite can be dialled again after the interface changes. Nothing is
// returned when no address is left.
std::optional<InviteDial> InviteDial::dialing(const std::optional<std::string>& onInterface) const {
    std::vector<MacAddress> list;
    for (const MacAddress& a : addresses) {
        auto ip = a.canonicalIP();
        if (!ip || !isLinkLocalText(*ip)) {
            list.push_back(a);
            continue;
        }
        // A link-local address can't be reached without knowing the interface, so it is left out
        // when there is none.
        if (!onInterface) continue;
        const std::string zoned = a.host + "%" + *onInterface;
        auto back = MacAddress::fromTyped(zoned);
        // The zoned text must come back unchanged from fromTyped: fe80::1 on en0 is kept only if
        // the host reads fe80::1%en0.
        if (back && back->host == zoned) list.push_back(*back);
    }
    if (list.empty()) return std::nullopt;
    InviteDial copy = *this;
    copy.addresses = std::move(list);
    return copy;
}

// Takes the first interface marked as LAN whose name survives the same round trip that dialing
// needs, tried with a sample address.
std::optional<std::string> InviteDial::lanInterface(const std::vector<std::pair<std::string, bool>>& interfaces) {
    for (const auto& [name, lan] : interfaces) {
        if (!lan) continue;
        const std::string probe = "fe80::1%" + name;
        auto back = MacAddress::fromTyped(probe);
        if (back && back->host == probe) return name;
    }
    return std::nullopt;
}

InviteDial::Next InviteDial::next(size_t after, const std::optional<PairReply>& reply) const {
    // Any reply ends the walk, even a refusal, because the computer has been reached and another
    // address would only spend another try.
    if (reply) return {Next::Kind::finished, 0, reply};
    // With three addresses, after 0 comes 1 and after 2 the walk finishes without a reply, which
    // problem words as unreachable.
    if (after + 1 < addresses.size()) return {Next::Kind::tryAddress, after + 1, std::nullopt};
    return {Next::Kind::finished, 0, std::nullopt};
}

// No text means pairing succeeded; a missing reply is a problem of its own.
std::optional<std::string> InviteDial::problem(const std::optional<PairReply>& reply) const {
    if (!reply) return std::string(ComputerWords::cannotReach);
    switch (reply->kind) {
        case PairReply::Kind::paired: return std::nullopt;
        case PairReply::Kind::notShowing: return ComputerWords::noCodeShowing(kind);
        case PairReply::Kind::tooManyTries: return ComputerWords::tooManyTriesThenScan(reply->retryAfter, kind);
        case PairReply::Kind::wrongCode:
            // A link and a scanned code get different advice, but both end with the tries left.
            return (source == Source::link ? ComputerWords::linkCodeExpired(kind) : ComputerWords::codeExpired(kind)) +
                   " " + ComputerWords::triesLeft(reply->triesLeft);
    }
    return std::nullopt;
}

namespace JoinPlan {

bool isLocal(std::string_view address) {
    if (auto v4 = ipv4Value(address)) {
        const uint32_t a = *v4;
        auto in = [a](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
        return in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0xA9FE0000, 16) ||
               in(0x64400000, 10);
    }
    auto b = ipv6Bytes(address);
    // Text that is neither IPv4 nor IPv6, such as a host name, isn't local. Loopback addresses
    // aren't either.
    if (!b) return false;
    return ((*b)[0] == 0xFE && ((*b)[1] & 0xC0) == 0x80) || ((*b)[0] & 0xFE) == 0xFC;
}

std::vector<std::string> addressesToTry(const HostInvite& invite, const std::vector<std::string>& bonjour,
                                        const std::vector<std::string>& localZones) {
    // The order here is the order of trying: Bonjour's addresses, the invite's link-local ones
    // once per local zone, its IPv4 ones, then the rest. With no local zones the invite's
    // link-local addresses drop out.
    std::vector<std::string> all = bonjour;
    for (const std::string& a : invite.addresses)
        if (isLinkLocalText(a))
            for (const std::string& zone : localZones) all.push_back(HostInvite::withoutZone(a) + "%" + zone);
    for (const std::string& a : invite.addresses)
        if (ipv4Value(a)) all.push_back(a);
    for (const std::string& a : invite.addresses)
        if (!isLinkLocalText(a) && !ipv4Value(a)) all.push_back(a);
    std::vector<std::string> out;
    std::vector<std::string> seen;
    for (const std::string& a : all) {
        if (!isLocal(a)) continue;
        // Duplicates are found by text with case folded, and the earliest place wins. The zone is
        // part of the text, so fe80::1%en0 and fe80::1%en1 both stay.
        std::string folded = text::lowerAscii(a);
        if (std::find(seen.begin(), seen.end(), folded) != seen.end()) continue;
        seen.push_back(std::move(folded));
        out.push_back(a);
    }
    return out;
}

}  // namespace JoinPlan

std::optional<JoinProblem> JoinProblem::after(const std::optional<PairReply>& reply, const HostInvite& invite,
                                              JoinSource from, std::string_view noun) {
    const std::string& name = invite.name;
    // A missing reply is the only case whose second value is true; every refusal below sets it to
    // false.
    if (!reply)
        return JoinProblem{"Can\u2019t reach " + name + ". Check that it\u2019s hosting, on the same network as this " +
                               std::string(noun) + ".",
                           true};
    // An unknown or absent kind gives an empty value, which is passed on for the wording of the
    // computer.
    const std::optional<ComputerKind> k = kindNamed(invite.kind);
    switch (reply->kind) {
        case PairReply::Kind::paired: return std::nullopt;
        case PairReply::Kind::tooManyTries:
            return JoinProblem{"Too many tries. Wait " + std::to_string(reply->retryAfter) +
                                   " seconds, then try the new code " + name + " shows.",
                               false};
        case PairReply::Kind::notShowing:
            return JoinProblem{name + " isn\u2019t showing a code. Start hosting there, then try again.", false};
        case PairReply::Kind::wrongCode: {
            const std::string left = ComputerWords::triesLeft(reply->triesLeft);
            // Someone who scanned or opened a link needs a fresh code to scan, while someone who
            // typed may just have mistyped, so only that text doesn't say the code changed.
            switch (from) {
                case JoinSource::scanned:
                    return JoinProblem{"That code has changed. Scan the new one on " + ComputerWords::your(k, false) +
                                           ". " + left,
                                       false};
                case JoinSource::link:
                    return JoinProblem{"That link\u2019s code has changed. Scan the new one on " +
                                           ComputerWords::your(k, false) + ". " + left,
                                       false};
                case JoinSource::typed: return JoinProblem{"That code isn\u2019t right. " + left, false};
            }
        }
    }
    return std::nullopt;
}

}  // namespace mirola
