/*
 * Turns typed, stored or resolved text into a host, and a host back into canonical IP text or an
 * http URL. Reading ends in fromTyped, which picks a form by the opening bracket and the number of
 * colons and then asks the AddressText tests. Those put length and character checks in front of
 * inet_pton. The host field is public, so canonicalIP and url examine it again and can give none.
 */
#include "CameraCore/Link/MacAddress.h"

#include <arpa/inet.h>

#include <array>

#include "CameraCore/Link/PairingWire.h"
#include "Platform/Text/Text.h"

namespace mirola {
namespace {

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isAsciiAlnum(char c) { return isAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// White space and line breaks (Unicode White_Space) cut at both ends. Every
// address that reads is ASCII, so re-encoding the rest changes nothing that
// could pass.
std::string trimWhite(std::string_view s) {
    std::u32string cps = text::decodeUtf8(s);
    size_t b = 0, e = cps.size();
    while (b < e && text::isWhiteSpace(cps[b])) ++b;
    while (e > b && text::isWhiteSpace(cps[e - 1])) --e;
    return text::encodeUtf8(std::u32string_view(cps).substr(b, e - b));
}

// inet_pton reads up to a NUL byte; the whole text must be the address.
bool ptonV4(std::string_view text, std::array<uint8_t, 4>* out = nullptr) {
    if (text.size() > 15 || text.find('\0') != std::string_view::npos) return false;
    std::string s(text);
    std::array<uint8_t, 4> buf{};
    if (inet_pton(AF_INET, s.c_str(), buf.data()) != 1) return false;
    if (out) *out = buf;
    return true;
}

bool ptonV6(std::string_view text, std::array<uint8_t, 16>* out = nullptr) {
    // 45 characters hold the longest form, six full groups with a dotted IPv4 tail: 6 * 5 + 15. A
    // zone must be cut off before the call, because inet_pton takes none.
    if (text.empty() || text.size() > 45 || text.find('\0') != std::string_view::npos) return false;
    std::string s(text);
    std::array<uint8_t, 16> buf{};
    if (inet_pton(AF_INET6, s.c_str(), buf.data()) != 1) return false;
    if (out) *out = buf;
    return true;
}

// A port typed after the host: digits only, within 16 bits, and the command port.
bool acceptsPort(std::string_view port) {
    if (port.empty()) return false;
    uint32_t value = 0;
    for (char c : port) {
        if (!isAsciiDigit(c)) return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        // Tested after each digit, so value is at most 65535 before the next multiplication and
        // cannot overflow, however long the text.
        if (value > 0xFFFF) return false;
    }
    return value == PairingWire::commandPort;
}

size_t countOf(std::string_view s, char c) {
    size_t n = 0;
    for (char x : s) n += x == c;
    return n;
}

}  // namespace

namespace AddressText {

bool isIPv4(std::string_view text) { return ptonV4(text); }

bool isIPv6(std::string_view text) {
    // Split at the first "%": a second one falls into the zone and fails its character test.
    // "fe80::1%en0" passes, "fe80::1%" does not.
    size_t percent = text.find('%');
    if (percent == std::string_view::npos) return ptonV6(text);
    std::string_view zone = text.substr(percent + 1);
    if (zone.empty()) return false;
    for (char c : zone)
        if (!isAsciiAlnum(c) && c != '.' && c != '_' && c != '-') return false;
    return ptonV6(text.substr(0, percent));
}

bool isHostName(std::string_view text) {
    // One closing dot, the DNS root, is allowed. "a.." keeps a dot after this and fails on its
    // empty last label.
    if (!text.empty() && text.back() == '.') text.remove_suffix(1);
    if (text.empty() || text.size() > 253) return false;
    bool onlyDigitsAndDots = true;
    size_t start = 0;
    for (;;) {
        size_t dot = text.find('.', start);
        std::string_view label = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            if (!isAsciiAlnum(c) && c != '-') return false;
            if (!isAsciiDigit(c)) onlyDigitsAndDots = false;
        }
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return !onlyDigitsAndDots;
}

}  // namespace AddressText

std::optional<MacAddress> MacAddress::fromTyped(std::string_view typed) {
    // s and host are views into this string, so it must live until the host is copied at the end.
    const std::string trimmed = trimWhite(typed);
    std::string_view s = trimmed;
    if (s.empty()) return std::nullopt;
    std::string_view host;
    if (s.front() == '[') {
        size_t close = s.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = s.substr(1, close - 1);
        if (!AddressText::isIPv6(host)) return std::nullopt;
        std::string_view rest = s.substr(close + 1);
        // After "]" comes nothing, or ":" and an accepted port; "[::1]:" and "[::1]x" give none.
        if (!rest.empty() && (rest.front() != ':' || !acceptsPort(rest.substr(1)))) return std::nullopt;
    } else if (countOf(s, ':') >= 2) {
        // Without brackets a port cannot be told from a group, so "fe80::1:8793" is one address
        // whose last group is 8793.
        if (!AddressText::isIPv6(s)) return std::nullopt;
        host = s;
    } else if (size_t colon = s.find(':'); colon != std::string_view::npos) {
        host = s.substr(0, colon);
        if (!AddressText::isIPv4(host) && !AddressText::isHostName(host)) return std::nullopt;
        if (!acceptsPort(s.substr(colon + 1))) return std::nullopt;
    } else {
        if (!AddressText::isIPv4(s) && !AddressText::isHostName(s)) return std::nullopt;
        host = s;
    }
    // The port was only checked and is not kept.
    return MacAddress{std::string(host)};
}

std::optional<MacAddress> MacAddress::fromResolved(std::string_view host) {
    // Without a "%" find gives npos and substr keeps the whole text. An IPv6 host goes on with its
    // zone, which a link-local address needs to name the interface.
    std::string_view beforeZone = host.substr(0, host.find('%'));
    if (AddressText::isIPv4(beforeZone)) return fromTyped(beforeZone);
    return fromTyped(host);
}

std::optional<std::string> MacAddress::canonicalIP() const {
    std::string_view bare = std::string_view(host).substr(0, host.find('%'));
    if (ptonV4(bare)) return std::string(bare);
    std::array<uint8_t, 16> b{};
    if (!ptonV6(bare, &b)) return std::nullopt;
    bool mapped = b[10] == 0xFF && b[11] == 0xFF;
    for (int i = 0; i < 10 && mapped; ++i) mapped = b[i] == 0;
    if (mapped) {
        return std::to_string(b[12]) + "." + std::to_string(b[13]) + "." + std::to_string(b[14]) + "." +
               std::to_string(b[15]);
    }
    char out[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET6, b.data(), out, sizeof out)) return std::nullopt;
    return std::string(out);
}

std::optional<std::string> MacAddress::url(uint16_t port, std::string_view path) const {
    // Characters a URL may hold as they stand (RFC 3986 unreserved, reserved
    // and "%"); anything else makes no valid URL.
    auto urlSafe = [](char c) {
        return isAsciiAlnum(c) || std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
    };
    for (char c : path)
        if (!urlSafe(c)) return std::nullopt;
    if (host.empty()) return std::nullopt;
    std::string h;
    if (host.find(':') != std::string::npos) {
        h = "[";
        // A bare "%" would start an escape in a URL, so "fe80::1%en0" becomes "[fe80::1%25en0]".
        for (char c : host) h += c == '%' ? std::string("%25") : std::string(1, c);
        h += "]";
    } else {
        for (char c : host)
            if (!urlSafe(c) || c == '%' || c == '/' || c == '?' || c == '#' || c == '@') return std::nullopt;
        h = host;
    }
    return "http://" + h + ":" + std::to_string(port) + std::string(path);
}

MacAddressRead readStoredMacAddress(std::string_view stored) {
    if (auto a = MacAddress::fromTyped(stored)) return {std::move(a), {}};
    return {std::nullopt, "not an address"};
}

}  // namespace mirola
