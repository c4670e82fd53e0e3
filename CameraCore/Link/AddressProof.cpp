/*
 * Lets one side prove that it knows a pairing token's fingerprint, bound to a nonce, an address
 * and a name. The asker makes a nonce, reply() answers with an HMAC-SHA256 over message(), and
 * provenName() rebuilds the same bytes to check it. Both sides must build identical bytes, so any
 * change to message() or key() breaks proofs between differing builds.
 */
#include "CameraCore/Link/AddressProof.h"

#include <array>

#include <nlohmann/json.hpp>

#include "CameraCore/Link/WireText.h"
#include "Platform/Crypto/Crypto.h"
#include "Platform/Json/Json.h"

namespace mirola {

std::string ProofReply::body() const {
    nlohmann::json object = {{"name", wiretext::sanitizeUtf8(macName)}, {"proof", wiretext::sanitizeUtf8(proof)}};
    return json::compact(object);
}

std::optional<ProofReply> ProofReply::read(int status, std::string_view body) {
    if (status != 200) return std::nullopt;
    auto object = json::parseMembers(body, {"proof", "name"});
    if (!object.is_object()) return std::nullopt;
    auto proof = object.find("proof");
    auto name = object.find("name");
    if (proof == object.end() || name == object.end() || !proof->is_string() || !name->is_string()) return std::nullopt;
    return ProofReply{proof->get<std::string>(), name->get<std::string>()};
}

namespace AddressProof {

std::optional<std::vector<uint8_t>> message(std::string_view nonce, const MacAddress& address,
                                            std::string_view macName) {
    std::array<uint8_t, 32> nonceBytes{};
    if (!wiretext::hexDecode(nonce, nonceBytes)) return std::nullopt;
    auto ip = address.canonicalIP();
    if (!ip) return std::nullopt;
    std::string text;
    // 64 hex digits for the 32 nonce bytes, and 3 line breaks.
    text.reserve(label.size() + 64 + ip->size() + macName.size() + 3);
    text += label;
    text += '\n';
    text += wiretext::hexLower(nonceBytes);
    text += '\n';
    text += *ip;
    text += '\n';
    // The name is free text and goes last, so a line break inside it cannot shift the fields
    // before it.
    text += macName;
    return std::vector<uint8_t>(text.begin(), text.end());
}

// The key is the characters of the hash text as they stand, not the bytes its digits spell.
std::vector<uint8_t> key(std::string_view tokenHash) { return {tokenHash.begin(), tokenHash.end()}; }

std::optional<ProofReply> reply(std::string_view fingerprint, std::string_view nonce, const MacAddress& localAddress,
                                std::string_view macName) {
    // The name is signed as the answer will carry it.
    std::string name = wiretext::sanitizeUtf8(macName);
    auto bytes = message(nonce, localAddress, name);
    if (!bytes) return std::nullopt;
    auto mac = crypto::hmacSha256(key(fingerprint), *bytes);
    return ProofReply{wiretext::hexLower(mac), std::move(name)};
}

std::string makeNonce() {
    // 32 bytes give the 64 digits that message() decodes.
    return wiretext::hexLower(crypto::randomBytes(32));
}

std::optional<std::string> provenName(const ProofReply& reply, const PairingToken& token, std::string_view nonce,
                                      const MacAddress& address) {
    // Uses the name exactly as received, so a name altered on the way fails the comparison.
    auto bytes = message(nonce, address, reply.macName);
    if (!bytes) return std::nullopt;
    std::array<uint8_t, 32> given{};
    if (!wiretext::hexDecode(reply.proof, given)) return std::nullopt;
    auto expected = crypto::hmacSha256(key(token.fingerprint()), *bytes);
    // Takes the same time wherever the bytes differ, so timing does not tell how much of a guess
    // was right.
    if (!crypto::constantTimeEqual(expected, given)) return std::nullopt;
    return reply.macName;
}

}  // namespace AddressProof

}  // namespace mirola
