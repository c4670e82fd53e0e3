#pragma once
// An address of this computer as a phone dials it: an IPv4 literal, an IPv6
// literal (no brackets, a "%zone" kept) or a host name. The address proof
// signs its canonical IP text; the invite reads and classes literals with it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirola {

struct MacAddress {
    std::string host;

    // A typed address: trimmed; "[v6]" or "[v6]:8793"; "v4:8793" or
    // "name:8793"; a bare literal or host name. A port other than the command
    // port gives none.
    static std::optional<MacAddress> fromTyped(std::string_view typed);
    // A resolver's host text: a zone after an IPv4 literal is dropped.
    static std::optional<MacAddress> fromResolved(std::string_view host);

    // The address a proof signs: zone dropped, IPv4-mapped IPv6 as dotted
    // IPv4, other IPv6 in its standard compressed form; none for a host name.
    std::optional<std::string> canonicalIP() const;
    // "http://host:port/path", the host bracketed (zone as "%25zone") when it
    // holds ":"; none when the path cannot stand in a URL.
    std::optional<std::string> url(uint16_t port, std::string_view path) const;

    bool operator==(const MacAddress&) const = default;
};

// Reading a stored address text: the address, or the error text.
struct MacAddressRead {
    std::optional<MacAddress> value;
    std::string error;  // "not an address" when value is none
};
MacAddressRead readStoredMacAddress(std::string_view stored);

namespace AddressText {
bool isIPv4(std::string_view text);  // four decimal parts, as inet_pton reads them
bool isIPv6(std::string_view text);  // with an optional non-empty "%zone" of [A-Za-z0-9._-]
bool isHostName(std::string_view text);
}  // namespace AddressText

}  // namespace mirola
