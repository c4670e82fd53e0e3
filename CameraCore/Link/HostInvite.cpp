/*
 * Turns an invite into a link and back, and classes address literals. Writing goes from the fields
 * through json() to url(). Reading runs the other way: splitLink cuts the text, payload decodes
 * the query item into JSON, and parse checks each member before it fills an invite. claimedVersion
 * shares the first two of those steps but stops at the version. The address tests work on the
 * canonical form that MacAddress yields, so different spellings of one address get the same
 * answer.
 */
#include "CameraCore/Link/HostInvite.h"

#include <arpa/inet.h>

#include <array>

#include <nlohmann/json.hpp>

#include "CameraCore/Link/MacAddress.h"
#include "CameraCore/Link/WireText.h"
#include "Platform/Json/Json.h"
#include "Platform/Text/Text.h"

namespace mirola {
namespace {

// The scheme and host are compared with lower-cased input, so both constants must stay lower case.
// The item name is matched exactly as written.
constexpr std::string_view kScheme = "mirola";
constexpr std::string_view kHost = "join";
constexpr std::string_view kItem = "d";

// Also true for empty text, which has no code point to fail the test.
bool isTrimmedEmpty(std::string_view s) {
    for (char32_t c : text::decodeUtf8(s))
        if (!text::isWhiteSpace(c)) return false;
    return true;
}

// Addresses that may never be dialled, however they are written.
bool isUnroutable(std::string_view canonical) {
    // These are plain text comparisons, so they hold only for canonicalIP() output and not for an
    // address as it was typed.
    return canonical.starts_with("127.") || canonical == "::1" || canonical == "0.0.0.0" || canonical == "::";
}

// The 16 bytes of an IPv6 literal in network order. An IPv4 address yields none too, because
// inet_pton refuses it for AF_INET6, so callers need no separate family check.
std::optional<std::array<uint8_t, 16>> canonicalV6(std::string_view address) {
    auto value = MacAddress::fromTyped(address);
    if (!value) return std::nullopt;
    auto ip = value->canonicalIP();
    if (!ip) return std::nullopt;
    std::array<uint8_t, 16> b{};
    if (inet_pton(AF_INET6, ip->c_str(), b.data()) != 1) return std::nullopt;
    return b;
}

// query is a view into the link passed to splitLink, so that text must outlive this struct. The
// other two are copies.
struct LinkParts {
    std::string scheme;
    std::string host;
    std::string_view query;
};

// Scheme, host and query of an absolute "scheme://host...?query#fragment"
// link; none for text that is no such link.
std::optional<LinkParts> splitLink(std::string_view url) {
    size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view scheme = url.substr(0, colon);
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!alpha(scheme[0])) return std::nullopt;
    for (char c : scheme)
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
    // Spaces, control bytes and everything outside ASCII refuse the whole link; such characters
    // have to arrive percent-escaped.
    for (char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) return std::nullopt;
    std::string_view rest = url.substr(colon + 1);
    // The fragment goes first, so a "?" after the "#" is not taken for the start of a query.
    if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    std::string_view query;
    if (size_t q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    std::string host;
    if (rest.starts_with("//")) {
        std::string_view authority = rest.substr(2);
        authority = authority.substr(0, authority.find('/'));
        if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
        // A bracketed IPv6 host has colons of its own, so only an unbracketed authority is cut at
        // the first colon to drop the port.
        if (!authority.starts_with("[")) authority = authority.substr(0, authority.find(':'));
        auto decoded = text::percentDecode(authority);
        if (!decoded) return std::nullopt;
        host = *decoded;
    }
    return LinkParts{std::string(scheme), std::move(host), query};
}

// The value of the first query item named exactly `name`; none when there is
// no such item, it has no "=", or its escapes are broken.
std::optional<std::string> queryItem(std::string_view query, std::string_view name) {
    while (true) {
        size_t amp = query.find('&');
        std::string_view item = query.substr(0, amp);
        size_t eq = item.find('=');
        // Without "=" eq is npos, and substr then takes the whole item as the name. A name with
        // broken escapes matches nothing and is passed over, but the first real match settles the
        // result.
        auto itemName = text::percentDecode(item.substr(0, eq));
        if (itemName && *itemName == name) {
            if (eq == std::string_view::npos) return std::nullopt;
            return text::percentDecode(item.substr(eq + 1));
        }
        if (amp == std::string_view::npos) return std::nullopt;
        query = query.substr(amp + 1);
    }
}

// The JSON carried by a link's "d" item.
std::optional<nlohmann::json> payload(std::string_view query) {
    auto d = queryItem(query, kItem);
    if (!d) return std::nullopt;
    std::string b64 = *d;
    // Maps the base64url alphabet back to the standard one and restores the padding that url()
    // leaves off: 10 characters get two "=" to reach 12.
    for (char& c : b64) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    while (b64.size() % 4 != 0) b64 += '=';
    auto bytes = text::base64Decode(b64);
    if (!bytes) return std::nullopt;
    auto value = json::parseOrDiscarded(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// Accepts JSON integers only, so 1.0 or "1" gives none.
std::optional<int64_t> integerOf(const nlohmann::json& v) {
    // Must come before the signed test, since nlohmann counts unsigned numbers as integers too. A
    // value above INT64_MAX would turn negative in the cast, so it is refused.
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    return std::nullopt;
}

}  // namespace

namespace InviteRoutes {

// A missing or unknown kind falls back to pairing with a computer; only a recognised iPad or
// iPhone kind joins a phone host.
InviteRoute fromWireKind(std::optional<std::string_view> kind) {
    if (!kind) return InviteRoute::pairComputer;
    auto k = ComputerKinds::fromRawValue(text::lowerAscii(*kind));
    return k && fromKind(*k) == InviteRoute::joinPhoneHost ? InviteRoute::joinPhoneHost : InviteRoute::pairComputer;
}

InviteRoute fromKind(ComputerKind kind) {
    return kind == ComputerKind::ipad || kind == ComputerKind::iphone ? InviteRoute::joinPhoneHost
                                                                       : InviteRoute::pairComputer;
}

// Like the wire kind, a missing or different role means pairing with a computer. The role is
// lower-cased first, so "Host" matches as well.
InviteRoute fromBonjourRole(std::optional<std::string_view> role) {
    return role && text::lowerAscii(*role) == hostRole ? InviteRoute::joinPhoneHost : InviteRoute::pairComputer;
}

}  // namespace InviteRoutes

// Leaves kind unset, so route() on the resulting invite gives pairComputer.
std::optional<HostInvite> HostInvite::forComputer(std::optional<std::string> computerName, std::string macID,
                                                  std::string code, std::vector<std::string> addresses) {
    if (text::graphemeCount(code) != 6 || addresses.empty()) return std::nullopt;
    HostInvite invite;
    invite.name = computerName && !computerName->empty() ? std::move(*computerName) : "Mac";
    invite.id = std::move(macID);
    invite.code = std::move(code);
    invite.port = 8793;
    invite.addresses = std::move(addresses);
    return invite;
}

std::string HostInvite::json() const {
    // Texts that are not UTF-8 are mended rather than failing the whole link.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& a : addresses) list.push_back(wiretext::sanitizeUtf8(a));
    nlohmann::json object = {{"addresses", std::move(list)},
                             {"code", wiretext::sanitizeUtf8(code)},
                             {"id", wiretext::sanitizeUtf8(id)},
                             {"name", wiretext::sanitizeUtf8(name)},
                             {"port", port},
                             {"v", v}};
    // The key is left out for a computer instead of being written as null; parse accepts both
    // forms.
    if (kind) object["kind"] = wiretext::sanitizeUtf8(*kind);
    return json::compact(object);
}

// The base64url alphabet has no "&", "=", "#" or "%", so the payload needs no percent-escaping in
// the query.
std::string HostInvite::url() const {
    const std::string body = json();
    return std::string(kScheme) + "://" + std::string(kHost) + "?" + std::string(kItem) + "=" +
           text::base64url(wiretext::bytesOf(body));
}

// Checks presence and types first, then the version, then the values, and gives up at the first
// failure, so a caller never gets a half-filled invite.
std::optional<HostInvite> HostInvite::parse(std::string_view url) {
    auto parts = splitLink(url);
    if (!parts || text::lowerAscii(parts->scheme) != kScheme || text::lowerAscii(parts->host) != kHost)
        return std::nullopt;
    auto object = payload(parts->query);
    if (!object || !object->is_object()) return std::nullopt;

    // Returns a pointer into object, or null for a missing key. The pointers stay valid because
    // object is not changed afterwards.
    auto member = [&](const char* key) -> const nlohmann::json* {
        auto it = object->find(key);
        return it == object->end() ? nullptr : &*it;
    };
    const auto *v = member("v"), *name = member("name"), *id = member("id"), *code = member("code"),
               *port = member("port"), *addresses = member("addresses"), *kind = member("kind");
    if (!v || !name || !id || !code || !port || !addresses) return std::nullopt;
    if (!name->is_string() || !id->is_string() || !code->is_string() || !addresses->is_array()) return std::nullopt;
    auto version = integerOf(*v);
    auto portValue = integerOf(*port);
    // This range check makes the later cast to uint16_t lossless. Port 0 passes here and is
    // refused further down.
    if (!version || !portValue || *portValue < 0 || *portValue > 0xFFFF) return std::nullopt;
    HostInvite invite;
    if (kind && !kind->is_null()) {
        if (!kind->is_string()) return std::nullopt;
        invite.kind = kind->get<std::string>();
    }
    // An entry that is not a string spoils the whole invite, whereas a string that is no usable
    // address is merely skipped below.
    for (const auto& a : *addresses) {
        if (!a.is_string()) return std::nullopt;
    }
    // Only an exact match is read, so a link of a later version gives none here; claimedVersion
    // still reports its number.
    if (*version != HostInvite::version) return std::nullopt;
    invite.v = HostInvite::version;
    invite.name = name->get<std::string>();
    invite.id = id->get<std::string>();
    invite.code = code->get<std::string>();
    invite.port = static_cast<uint16_t>(*portValue);

    if (invite.code.size() != 6 || invite.code.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    if (invite.port == 0 || isTrimmedEmpty(invite.name) || isTrimmedEmpty(invite.id)) return std::nullopt;

    for (const auto& item : *addresses) {
        const auto& a = item.get_ref<const std::string&>();
        auto value = MacAddress::fromTyped(a);
        // The literal must be the entire text. If fromTyped reads a host that differs from what
        // was written, the entry is skipped.
        if (!value || value->host != a) continue;
        auto ip = value->canonicalIP();
        if (!ip || isUnroutable(*ip)) continue;
        invite.addresses.push_back(withoutZone(a));
    }
    if (invite.addresses.empty()) return std::nullopt;
    return invite;
}

// A link with "v" 2 yields 2 although parse refuses it. Scheme and host are not compared here.
std::optional<int64_t> HostInvite::claimedVersion(std::string_view url) {
    auto parts = splitLink(url);
    if (!parts) return std::nullopt;
    auto object = payload(parts->query);
    if (!object || !object->is_object()) return std::nullopt;
    auto it = object->find("v");
    if (it == object->end()) return std::nullopt;
    return integerOf(*it);
}

// "fe80::1%en0" becomes "fe80::1"; without a "%" find gives npos and the text is kept whole.
std::string HostInvite::withoutZone(std::string_view address) {
    return std::string(address.substr(0, address.find('%')));
}

// Tests for fe80::/10. The prefix ends two bits into the second byte, which therefore runs from
// 0x80 to 0xBF: febf::1 passes, fec0::1 does not.
bool HostInvite::isLinkLocalLiteral(std::string_view address) {
    auto b = canonicalV6(address);
    return b && (*b)[0] == 0xFE && (*b)[1] >= 0x80 && (*b)[1] <= 0xBF;
}

// Tests for fc00::/7, whose seven fixed bits leave just 0xFC and 0xFD as first byte.
bool HostInvite::isUniqueLocalLiteral(std::string_view address) {
    auto b = canonicalV6(address);
    return b && ((*b)[0] == 0xFC || (*b)[0] == 0xFD);
}

bool HostInvite::isPrivateLiteral(std::string_view address) {
    auto value = MacAddress::fromTyped(address);
    if (!value || value->host != address) return false;
    auto ip = value->canonicalIP();
    if (!ip || isUnroutable(*ip)) return false;
    std::array<uint8_t, 4> v4{};
    if (inet_pton(AF_INET, ip->c_str(), v4.data()) == 1) {
        const uint8_t a = v4[0], b = v4[1];
        return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) || (a == 169 && b == 254) ||
               (a == 100 && b >= 64 && b <= 127);
    }
    return isLinkLocalLiteral(address) || isUniqueLocalLiteral(address);
}

}  // namespace mirola
