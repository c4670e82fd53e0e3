/*
 * Checks both ends of the address proof and the address type it rests on. AddressProof::reply
 * makes a proof from the token's fingerprint, a nonce, the Mac's address and its name;
 * ProofReply::read parses the answer, and provenName yields the name only if the token, nonce,
 * address and name are those that were proved. The last two tests cover how MacAddress reads
 * typed, resolved and stored text, and how it writes canonical addresses and URLs.
 */
#include "CameraCore/Link/AddressProof.h"

#include <gtest/gtest.h>

#include "CameraCore/Link/MacAddress.h"

namespace mirola {
namespace {

const PairingToken kToken = *PairingToken::fromBytes(std::vector<uint8_t>(32, 0xA1));
// 64 hex digits, the only length the reply accepts in these tests.
constexpr std::string_view kNonce = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// For hosts that fromTyped accepts: the result is dereferenced unchecked, so a refused text here
// would be undefined behaviour rather than a failed test.
MacAddress at(std::string_view host) { return *MacAddress::fromTyped(host); }

TEST(AddressProofTest, KnownAnswerBindsLabelNonceAddressAndName) {
    // Computed apart from this code (HMAC-SHA256 keyed with the token's hex
    // fingerprint): the phone app checks exactly these bytes.
    auto reply = AddressProof::reply(kToken.fingerprint(), kNonce, at("192.168.1.5"), "Studio Mac");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->proof, "aa1b35ffb7322a9ae78226a4c679b4ee859390e01b2f46eacb9aded1855acc7f");
    // The body is compared as exact text, so member order and spacing count too.
    EXPECT_EQ(reply->body(),
              R"({"name":"Studio Mac","proof":"aa1b35ffb7322a9ae78226a4c679b4ee859390e01b2f46eacb9aded1855acc7f"})");

    // Upper-case nonce, an IPv4-mapped local address and a zoned one prove
    // what their canonical forms prove.
    std::string upper(kNonce);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(AddressProof::reply(kToken.fingerprint(), upper, at("::ffff:192.168.1.5"), "Studio Mac"), reply);
    EXPECT_EQ(AddressProof::reply(kToken.fingerprint(), kNonce, at("fe80::1%en0"), "M"),
              AddressProof::reply(kToken.fingerprint(), kNonce, at("fe80::1"), "M"));

    // One digit short, one too long, the right length with a character that is not hex, and empty.
    const std::string bad[] = {std::string(kNonce.substr(1)), "0" + std::string(kNonce),
                               "g" + std::string(kNonce.substr(1)), ""};
    for (const auto& nonce : bad)
        EXPECT_FALSE(AddressProof::reply(kToken.fingerprint(), nonce, at("192.168.1.5"), "M")) << nonce;
    // The name passes fromTyped, so it is the reply that refuses it: a proof binds an IP address,
    // and a host name has none to bind.
    EXPECT_FALSE(AddressProof::reply(kToken.fingerprint(), kNonce, at("mac.local"), "M"));  // no literal
}

TEST(AddressProofTest, PhoneChecksTheProof) {
    const std::string nonce = AddressProof::makeNonce();
    ASSERT_EQ(nonce.size(), 64u);
    EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Two nonces in a row must differ, or an old reply could answer a new question.
    EXPECT_NE(AddressProof::makeNonce(), nonce);

    auto reply = AddressProof::reply(kToken.fingerprint(), nonce, at("10.0.0.7"), "Desk");
    ASSERT_TRUE(reply);
    auto read = ProofReply::read(200, reply->body());
    // Stops the test on a failed read, since *read is dereferenced from here on.
    ASSERT_EQ(read, reply);
    EXPECT_EQ(AddressProof::provenName(*read, kToken, nonce, at("10.0.0.7")), "Desk");

    const PairingToken other = *PairingToken::fromBytes(std::vector<uint8_t>(32, 0xB2));
    // Each copy below differs from the good reply in one respect, so a refusal can be traced to
    // that respect alone.
    ProofReply renamed = *read;
    renamed.macName = "Other";
    ProofReply mangled = *read;
    // Swaps the first digit for another hex digit, keeping length and alphabet valid, so only the
    // comparison of the proof can refuse it.
    mangled.proof[0] = mangled.proof[0] == '0' ? '1' : '0';
    ProofReply shortProof = *read;
    shortProof.proof.pop_back();
    EXPECT_FALSE(AddressProof::provenName(*read, kToken, nonce, at("10.0.0.8")));
    EXPECT_FALSE(AddressProof::provenName(*read, other, nonce, at("10.0.0.7")));
    EXPECT_FALSE(AddressProof::provenName(*read, kToken, AddressProof::makeNonce(), at("10.0.0.7")));
    EXPECT_FALSE(AddressProof::provenName(renamed, kToken, nonce, at("10.0.0.7")));
    EXPECT_FALSE(AddressProof::provenName(mangled, kToken, nonce, at("10.0.0.7")));
    EXPECT_FALSE(AddressProof::provenName(shortProof, kToken, nonce, at("10.0.0.7")));
}

TEST(AddressProofTest, ReadingProofAnswers) {
    // Members the reader does not know are ignored, and the proof's length is not judged at this
    // stage: "ab" is read as it stands.
    EXPECT_EQ(ProofReply::read(200, R"({"proof":"ab","name":"N","extra":1})"), (ProofReply{"ab", "N"}));
    // A good body under status 401 is refused as well; the rest lack a name, hold a number as
    // proof, are an array, or are no JSON.
    for (auto [status, body] : std::initializer_list<std::pair<int, std::string_view>>{
             {401, R"({"proof":"ab","name":"N"})"},
             {200, R"({"proof":"ab"})"},
             {200, R"({"proof":1,"name":"N"})"},
             {200, R"(["ab","N"])"},
             {200, "not json"},
             {200, ""}})
        EXPECT_FALSE(ProofReply::read(status, body)) << status << " " << body;
}

TEST(AddressProofTest, TypedAddresses) {
    // A port may be typed only if its value is 8793, and it is then dropped from the host. Leading
    // zeros are fine, but 74329 must not wrap round to 8793. Blanks around the text are trimmed,
    // Unicode ones included. A host label may have 63 characters, not 64. The strings with a NUL
    // give their length, as a plain literal would be cut there and the junk not tested.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"[fe80::1%en0]:8793", "fe80::1%en0"},
        {"[fe80::1%en0]", "fe80::1%en0"},
        {"[::1]:8794", std::nullopt},
        {"[::1]x", std::nullopt},
        {"[fe80::1", std::nullopt},
        {"192.168.1.5:8793", "192.168.1.5"},
        {"192.168.1.5:80", std::nullopt},
        {"192.168.1.5:", std::nullopt},
        {"192.168.1.5:0008793", "192.168.1.5"},
        {"192.168.1.5:74329", std::nullopt},  // 8793 + 65536
        {"192.168.1.5:+8793", std::nullopt},
        {" \t192.168.1.5\n", "192.168.1.5"},
        {"\u00a0mac.local\u2003", "mac.local"},
        {"mac.local.", "mac.local."},
        {"mac.local:8793", "mac.local"},
        {"1.2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {std::string(64, 'a') + ".local", std::nullopt},
        {std::string(63, 'a') + ".local", std::string(63, 'a') + ".local"},
        {"-mac.local", std::nullopt},
        {"mac-.local", std::nullopt},
        {"mac..local", std::nullopt},
        {"ma_c.local", std::nullopt},
        {"fe80::1%", std::nullopt},
        {"fe80::1%en/0", std::nullopt},
        {"fe80::1", "fe80::1"},
        {"fe80::1:8793", "fe80::1:8793"},  // an IPv6 literal, not a port
        {"", std::nullopt},
        {"   ", std::nullopt},
        {std::string("[f8::1\0junk]:8793", 17), std::nullopt},  // the system's reader stops at a NUL
        {std::string("10.0.0.1\0zz", 11), std::nullopt},
    };
    for (const auto& [typed, host] : cases) {
        auto a = MacAddress::fromTyped(typed);
        EXPECT_EQ(a ? std::optional(a->host) : std::nullopt, host) << typed;
    }
    // A zone is dropped from an IPv4 address but kept on a link-local IPv6 one, which needs it to
    // be reached.
    EXPECT_EQ(MacAddress::fromResolved("192.168.1.5%en0")->host, "192.168.1.5");
    EXPECT_EQ(MacAddress::fromResolved("fe80::1%en0")->host, "fe80::1%en0");

    EXPECT_EQ(readStoredMacAddress("10.0.0.1").value, MacAddress{"10.0.0.1"});
    EXPECT_EQ(readStoredMacAddress("not here").error, "not an address");
}

TEST(AddressProofTest, CanonicalIPAndURL) {
    // Mapped IPv6 forms come out as plain IPv4, for example C0A8:0105 as 192.168.1.5. Zones are
    // dropped, because they name an interface of one machine and the other end could not match
    // them.
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {"192.168.1.5", "192.168.1.5"},    {"::ffff:192.168.1.5", "192.168.1.5"},
        {"::FFFF:C0A8:0105", "192.168.1.5"}, {"FE80:0:0:0:0:0:0:1%en0", "fe80::1"},
        {"fd00::0001", "fd00::1"},         {"mac.local", std::nullopt},
    };
    for (const auto& [host, canonical] : cases) EXPECT_EQ(MacAddress{std::string(host)}.canonicalIP(), canonical) << host;

    // IPv6 hosts get brackets and the zone's percent sign becomes %25. Port 80 is still written
    // out, an empty path adds nothing, and a path with a space gives no URL.
    EXPECT_EQ(MacAddress{"fe80::1%en0"}.url(8793, "/prove"), "http://[fe80::1%25en0]:8793/prove");
    EXPECT_EQ(MacAddress{"192.168.1.5"}.url(8793, "/prove"), "http://192.168.1.5:8793/prove");
    EXPECT_EQ(MacAddress{"mac.local."}.url(80, ""), "http://mac.local.:80");
    EXPECT_FALSE(MacAddress{"192.168.1.5"}.url(8793, "/a path"));
}

}  // namespace
}  // namespace mirola
