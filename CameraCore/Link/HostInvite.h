#pragma once
// The invite a pairing QR code carries: "mirola://join?d=" and the invite's
// JSON (sorted keys) in base64url without padding. The computer writes it;
// the phone reads it back. Also the tests that class an address literal as
// private, link-local or unique-local, on which the invite's addresses rest.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CameraCore/Link/PairingAuthority.h"

namespace mirola {

enum class InviteRoute { pairComputer, joinPhoneHost };

namespace InviteRoutes {
inline constexpr std::string_view roleKey = "role";
inline constexpr std::string_view hostRole = "host";
InviteRoute fromWireKind(std::optional<std::string_view> kind);  // case-insensitive
InviteRoute fromKind(ComputerKind kind);
InviteRoute fromBonjourRole(std::optional<std::string_view> role);
}  // namespace InviteRoutes

struct HostInvite {
    static constexpr int version = 1;

    int v = version;
    std::string name;
    std::string id;
    std::string code;
    uint16_t port = 0;
    std::vector<std::string> addresses;
    std::optional<std::string> kind;  // wire kind of a phone host; none for a computer

    // The computer's own invite, shown beside the code: only for a
    // six-character code and at least one address. An unnamed computer is "Mac".
    static std::optional<HostInvite> forComputer(std::optional<std::string> computerName, std::string macID,
                                                 std::string code, std::vector<std::string> addresses);

    std::string json() const;  // compact, sorted keys, "/" not escaped
    std::string url() const;   // never fails

    // Phone side. The invite when the link is one, with only the dialable
    // address literals kept (zones cut); none otherwise.
    static std::optional<HostInvite> parse(std::string_view url);
    // The version a link claims, even when the rest cannot be read.
    static std::optional<int64_t> claimedVersion(std::string_view url);

    ComputerKind computer() const { return ComputerKinds::fromWire(kind); }
    InviteRoute route() const { return InviteRoutes::fromWireKind(kind); }
    static std::string_view phoneHostKind(bool isPad) { return isPad ? "ipad" : "iphone"; }

    static std::string withoutZone(std::string_view address);
    static bool isPrivateLiteral(std::string_view address);
    static bool isLinkLocalLiteral(std::string_view address);
    static bool isUniqueLocalLiteral(std::string_view address);

    bool operator==(const HostInvite&) const = default;
};

}  // namespace mirola
