#pragma once
// GET /prove: a paired phone checks that the machine answering at an address
// is the computer it paired with. The answer is an HMAC-SHA256, keyed with
// the stored token hash, over a message binding the phone's nonce, the
// address it dialled and the computer's name. Both ends are here: the
// computer's answer and the phone's check.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CameraCore/Link/MacAddress.h"
#include "CameraCore/Link/PairingToken.h"

namespace mirola {

struct ProofReply {
    std::string proof;    // 64 lower-case hex digits
    std::string macName;

    // {"name":...,"proof":...}, compact with sorted keys.
    std::string body() const;
    // The phone's reading: status 200 and a JSON object whose "proof" and
    // "name" are texts; none otherwise.
    static std::optional<ProofReply> read(int status, std::string_view body);

    bool operator==(const ProofReply&) const = default;
};

namespace AddressProof {

// Names the proof and its version; the phone uses the same 23 bytes.
inline constexpr std::string_view label = "mirola-address-proof-v1";
static_assert(label.size() == 23);

// label LF nonce (lower-case hex) LF canonical IP LF name; none unless the
// nonce is 64 hex digits (either case) and the address is a literal.
std::optional<std::vector<uint8_t>> message(std::string_view nonce, const MacAddress& address,
                                            std::string_view macName);
// The HMAC key: the ASCII bytes of the stored token hash.
std::vector<uint8_t> key(std::string_view tokenHash);
// The computer's answer for a stored token hash.
std::optional<ProofReply> reply(std::string_view fingerprint, std::string_view nonce, const MacAddress& localAddress,
                                std::string_view macName);

// Phone side: a fresh nonce (64 lower-case hex digits from the secure source).
std::string makeNonce();
// Phone side: the reply's name when its proof is right for this token, nonce
// and dialled address (compared in constant time); none otherwise.
std::optional<std::string> provenName(const ProofReply& reply, const PairingToken& token, std::string_view nonce,
                                      const MacAddress& address);

}  // namespace AddressProof

}  // namespace mirola
