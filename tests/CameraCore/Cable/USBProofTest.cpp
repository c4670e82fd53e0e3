/*
 * Checks the proof a Mac gives over USB: its key signs a message built from a 32-byte nonce and
 * its hello, and the signature is verified against the key that hello names. The tests make a key
 * and a hello with USBMacKeys, then feed them to message(), proof() and isValid() with one part
 * changed at a time. A refusal is an empty result or false, so results are asserted before they
 * are dereferenced. Keys are generated afresh in each test, so expectations are derived from the
 * key at hand.
 */
#include "CameraCore/Cable/USBProof.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "Platform/Crypto/Crypto.h"

using namespace mirola;

namespace {

USBBytes nonce32(uint8_t fill = 7) { return USBBytes(USBProof::nonceBytes, fill); }

std::string upper(std::string s) {
    // The parameter is unsigned char because std::toupper is undefined for negative values, which
    // a plain char may hold.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

}  // namespace

TEST(USBProof, MessageLayout) {
    auto key = USBMacKeys::generate();
    auto hello = USBMacKeys::hello(key, "Mac", "M1");
    auto nonce = nonce32(0x11);
    auto m = USBProof::message(nonce, hello);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->size(), 91u);  // 86 + two-byte id + three-byte name
    EXPECT_EQ(std::string(m->begin(), m->begin() + 19), "mirola-usb-proof-v1");
    EXPECT_EQ((*m)[19], 0);
    EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), m->begin() + 20));
    auto pub = key.key.publicKey();
    EXPECT_TRUE(std::equal(pub.begin(), pub.end(), m->begin() + 52));
    // The id's length is stored high byte first, so "M1" gives 0x00 0x02. The name has no length
    // field: it is whatever follows the id.
    EXPECT_EQ((*m)[84], 0x00);
    EXPECT_EQ((*m)[85], 0x02);
    EXPECT_EQ(std::string(m->begin() + 86, m->end()), "M1Mac");
}

TEST(USBProof, NoMessageOrProofForBadInputs) {
    auto key = USBMacKeys::generate();
    auto hello = USBMacKeys::hello(key, "Mac", "M1");
    USBHello noKey = hello;
    noKey.key.clear();
    USBHello longId = hello;
    // One more than two length bytes can hold: 65536 is 0x10000, which would be cut to 0.
    longId.id = std::string(65536, 'i');
    USBHello oddKey = hello;
    oddKey.key.pop_back();
    struct Case {
        const char* name;
        USBBytes nonce;
        USBHello hello;
    };
    const Case cases[] = {
        {"31-byte nonce", USBBytes(31, 1), hello},  {"33-byte nonce", USBBytes(33, 1), hello},
        {"empty key", nonce32(), noKey},            {"63 hex digits", nonce32(), oddKey},
        {"id over 65535 bytes", nonce32(), longId},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(USBProof::message(c.nonce, c.hello)) << c.name;
        EXPECT_FALSE(USBMacKeys::proof(key, c.nonce, c.hello)) << c.name;
    }
    // An id of exactly 65535 bytes still fits its length field.
    USBHello longest = hello;
    longest.id = std::string(65535, 'i');
    EXPECT_TRUE(USBProof::message(nonce32(), longest));
}

TEST(USBProof, KeyTextsAreCanonicalLowerCaseOnlyForVerifying) {
    auto key = USBMacKeys::generate();
    const std::string hex = key.publicHex();
    ASSERT_EQ(hex.size(), 64u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(USBProof::isValidKey(hex));
    EXPECT_FALSE(USBProof::isValidKey(upper(hex)));
    EXPECT_FALSE(USBProof::isValidKey(hex.substr(1)));
    EXPECT_FALSE(USBProof::isValidKey(""));
    USBHello shouting = USBMacKeys::hello(key, "Mac", "M1");
    shouting.key = upper(hex);
    // message() accepts the upper-case key text that isValidKey() refuses, so building a message
    // does not prove that the key text is canonical.
    EXPECT_TRUE(USBProof::message(nonce32(), shouting));

    auto rebuilt = USBMacKey::fromRaw(key.key.raw());
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(rebuilt->publicHex(), hex);
    EXPECT_FALSE(USBMacKey::fromRaw(USBBytes(31, 1)));
}

TEST(USBProof, AProofVerifiesOnlyForTheSameNonceAndHello) {
    auto key = USBMacKeys::generate();
    auto hello = USBMacKeys::hello(key, "Studio Mac", "M-42", "mac");
    auto nonce = crypto::randomBytes(USBProof::nonceBytes);
    auto proof = USBMacKeys::proof(key, nonce, hello);
    ASSERT_TRUE(proof);
    EXPECT_TRUE(USBProof::isValid(*proof, nonce, hello));

    auto otherNonce = nonce;
    otherNonce[31] ^= 1;
    USBHello otherName = hello;
    otherName.name = "Studio Mad";
    USBHello otherId = hello;
    otherId.id = "M-43";
    // The same name and id with the bytes moved between them must not pass.
    USBHello shifted = hello;
    // Joined, id and name still read "M-42Studio Mac"; only the length field differs, 5 instead of
    // 4. That field is what ties the boundary into the signature.
    shifted.id = "M-42S";
    shifted.name = "tudio Mac";
    auto other = USBMacKeys::generate();
    USBHello otherKey = hello;
    otherKey.key = other.publicHex();
    USBHello shouting = hello;
    shouting.key = upper(hello.key);
    struct Case {
        const char* name;
        USBBytes nonce;
        USBHello hello;
    };
    const Case cases[] = {
        {"nonce", otherNonce, hello}, {"name", nonce, otherName},    {"id", nonce, otherId},
        {"id/name shift", nonce, shifted}, {"key", nonce, otherKey}, {"upper-case key", nonce, shouting},
    };
    for (const auto& c : cases) EXPECT_FALSE(USBProof::isValid(*proof, c.nonce, c.hello)) << c.name;

    // A forger who announces the Mac's key but signs with its own.
    auto forged = USBMacKeys::proof(other, nonce, hello);
    // proof() signs even a hello that names another key, so the mismatch has to be caught by
    // isValid().
    ASSERT_TRUE(forged);
    EXPECT_FALSE(USBProof::isValid(*forged, nonce, hello));
    // Truncated or empty signatures are refused, not read past.
    EXPECT_FALSE(USBProof::isValid(std::span<const uint8_t>(proof->data(), 63), nonce, hello));
    EXPECT_FALSE(USBProof::isValid({}, nonce, hello));
}

TEST(USBProof, TheMacHelloCarriesItsKeyAndCutNames) {
    auto key = USBMacKeys::generate();
    // The 80-character name must come back as its first 64 characters, while the key is the
    // signing key's own public text.
    auto hello = USBMacKeys::hello(key, std::string(80, 'n'), "id", "mac");
    EXPECT_EQ(hello.key, key.publicHex());
    EXPECT_EQ(hello.name, std::string(64, 'n'));
    EXPECT_EQ(hello.kind, "mac");
}
