/*
 * Lists the machine's interface addresses and picks the ones a phone on the same network could
 * use. interfaces() reads them from the system, roleOf() sorts interfaces by name, and
 * compareNames() gives the order that settles ties. choose() returns a single address, while
 * inviteAddresses() returns a ranked list without duplicates. Both work on a list passed in, and
 * the "current" functions feed them the live one.
 */
#include "CameraCore/Link/LocalAddress.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <set>

#include "CameraCore/Link/HostInvite.h"
#include "CameraCore/Link/WireText.h"

namespace mirola::LocalAddress {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Judges by name prefix alone: "enp3s0" and "wlan0" count as local network, while "utun3" falls
// through to other.
InterfaceRole roleOf(std::string_view name) {
    using wiretext::startsWith;
    static constexpr std::string_view leftOut[] = {"awdl", "llw", "docker", "br-", "virbr", "veth", "lxcbr", "lxdbr"};
    for (auto prefix : leftOut)
        if (startsWith(name, prefix)) return InterfaceRole::leftOut;
    // "lo", "lo0": loopback, but not a name that merely starts with "lo".
    if (startsWith(name, "lo") && name.find_first_not_of("0123456789", 2) == std::string_view::npos)
        return InterfaceRole::leftOut;
    if (startsWith(name, "en") || startsWith(name, "eth") || startsWith(name, "wl")) return InterfaceRole::localNetwork;
    return InterfaceRole::other;
}

// Orders names as people read them, ignoring ASCII case and taking digit runs as numbers, so "en2"
// comes before "en10". Names such as "en2" and "EN02" compare equal, so callers need their own
// tie-break.
int compareNames(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            // Compare digit runs by value: skip leading zeros, then length, then digits.
            size_t si = i, sj = j;
            while (si < a.size() && a[si] == '0') ++si;
            while (sj < b.size() && b[sj] == '0') ++sj;
            size_t ei = si, ej = sj;
            while (ei < a.size() && isDigit(a[ei])) ++ei;
            while (ej < b.size() && isDigit(b[ej])) ++ej;
            // With leading zeros gone, the longer run is the larger number. Nothing is converted
            // to an integer, so a run of any length cannot overflow.
            if (ei - si != ej - sj) return ei - si < ej - sj ? -1 : 1;
            if (int c = a.substr(si, ei - si).compare(b.substr(sj, ej - sj))) return c < 0 ? -1 : 1;
            i = ei;
            j = ej;
            continue;
        }
        char x = lower(a[i]), y = lower(b[j]);
        if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y) ? -1 : 1;
        ++i;
        ++j;
    }
    // One name is used up; the one with text left sorts later, so "en" precedes "en0".
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

std::vector<InterfaceAddress> interfaces(bool ipv6) {
    std::vector<InterfaceAddress> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // getifaddrs may list an interface without an address, so the pointer is checked before
        // the family is read.
        if (!entry->ifa_addr || !(entry->ifa_flags & IFF_UP) || !entry->ifa_name) continue;
        int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && !(ipv6 && family == AF_INET6)) continue;
        char host[1025];
        socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        // NI_NUMERICHOST asks for the literal address, so no name lookup can delay this.
        if (getnameinfo(entry->ifa_addr, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) continue;
        out.push_back({entry->ifa_name, host});
    }
    // The loop leaves entries only with continue, so the list is always freed once getifaddrs has
    // succeeded.
    freeifaddrs(list);
    return out;
}

std::optional<std::string> choose(const std::vector<InterfaceAddress>& entries) {
    std::vector<InterfaceAddress> kept;
    for (const auto& e : entries)
        if (roleOf(e.name) == InterfaceRole::localNetwork && !wiretext::startsWith(e.address, "169.254."))
            kept.push_back(e);
    // The sort is stable, so of several addresses on one interface the first listed wins.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const auto& x, const auto& y) { return compareNames(x.name, y.name) < 0; });
    if (kept.empty()) return std::nullopt;
    return kept.front().address;
}

std::optional<std::string> current() { return choose(interfaces(false)); }

std::vector<std::string> inviteAddresses(const std::vector<InterfaceAddress>& entries,
                                         const PrivateLiteralTest& isPrivateLiteral) {
    // entry points into the caller's list, which outlives the ranking. place is the position in
    // that list.
    struct Ranked {
        int group;
        const InterfaceAddress* entry;
        size_t place;
    };
    std::vector<Ranked> ranked;
    for (size_t place = 0; place < entries.size(); ++place) {
        const auto& e = entries[place];
        const InterfaceRole role = roleOf(e.name);
        if (role == InterfaceRole::leftOut) continue;
        // An empty test function lets nothing through, so the result is then an empty list.
        if (!isPrivateLiteral || !isPrivateLiteral(e.address)) continue;
        const bool en = role == InterfaceRole::localNetwork;
        int group;
        if (e.address.find(':') == std::string::npos) {
            group = wiretext::startsWith(e.address, "169.254.") ? 2 : (en ? 0 : 1);
        } else {
            if (!en) continue;
            group = 3;
        }
        ranked.push_back({group, &e, place});
    }
    std::sort(ranked.begin(), ranked.end(), [](const Ranked& x, const Ranked& y) {
        if (x.group != y.group) return x.group < y.group;
        if (int c = compareNames(x.entry->name, y.entry->name)) return c < 0;
        // std::sort is not stable, so the original position decides between equal names and keeps
        // the result repeatable.
        return x.place < y.place;
    });
    std::vector<std::string> out;
    std::set<std::string> taken;
    for (const auto& r : ranked) {
        if (out.size() >= inviteLimit) break;
        // A repeated address keeps its best rank and does not use up a place under the limit.
        if (taken.insert(r.entry->address).second) out.push_back(r.entry->address);
    }
    return out;
}

std::vector<std::string> currentInviteAddresses(const PrivateLiteralTest& isPrivateLiteral) {
    return inviteAddresses(interfaces(true), isPrivateLiteral);
}

std::vector<std::string> inviteAddresses(const std::vector<InterfaceAddress>& entries) {
    return inviteAddresses(entries, HostInvite::isPrivateLiteral);
}

std::vector<std::string> currentInviteAddresses() { return currentInviteAddresses(HostInvite::isPrivateLiteral); }

}  // namespace mirola::LocalAddress
