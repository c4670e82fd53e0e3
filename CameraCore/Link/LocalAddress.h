#pragma once
// This computer's own addresses: the one shown in the menu-bar panel and the
// ones put into the pairing invite.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirola {

struct InterfaceAddress {
    std::string name;     // interface name, such as "en0"
    std::string address;  // numeric text, with "%zone" for scoped IPv6
    bool operator==(const InterfaceAddress&) const = default;
};

namespace LocalAddress {

inline constexpr size_t inviteLimit = 3;

// Whether an address literal is one a phone on the local network may dial
// (private, link-local or unique-local); the invite's own test.
using PrivateLiteralTest = std::function<bool(std::string_view)>;

// How an interface counts for the panel and the invite. Local network: "en*"
// (Ethernet or Wi-Fi on macOS, predictable wired names on Linux), "eth*"
// (wired) and "wl*" (Wi-Fi). Left out: peer-to-peer Wi-Fi ("awdl*", "llw*"),
// loopback ("lo"), and container and virtual-machine bridges ("docker*",
// "br-*", "virbr*", "veth*", "lxcbr*", "lxdbr*"), whose addresses no phone
// can reach. Anything else (VPN tunnels, a plain bridge such as "br0") is
// another interface.
enum class InterfaceRole { localNetwork, other, leftOut };
InterfaceRole roleOf(std::string_view interfaceName);

// Addresses of interfaces that are up, in the system's order: IPv4 always,
// IPv6 when asked.
std::vector<InterfaceAddress> interfaces(bool ipv6);

// The first local-network IPv4 address that is not link-local, by interface name.
std::optional<std::string> choose(const std::vector<InterfaceAddress>& entries);
std::optional<std::string> current();

// At most three addresses, best first: IPv4 of the local network, other
// IPv4, link-local IPv4, then IPv6 of the local network.
std::vector<std::string> inviteAddresses(const std::vector<InterfaceAddress>& entries,
                                         const PrivateLiteralTest& isPrivateLiteral);
std::vector<std::string> currentInviteAddresses(const PrivateLiteralTest& isPrivateLiteral);
// The same with the invite's own test (HostInvite::isPrivateLiteral).
std::vector<std::string> inviteAddresses(const std::vector<InterfaceAddress>& entries);
std::vector<std::string> currentInviteAddresses();

// Case-insensitive, digit runs compared by value ("en2" before "en10").
int compareNames(std::string_view a, std::string_view b);

}  // namespace LocalAddress

}  // namespace mirola
