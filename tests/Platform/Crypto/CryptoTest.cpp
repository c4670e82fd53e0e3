/*
 * Checks the crypto wrappers against published values and then against near misses. Digests, MACs
 * and signatures are compared as lowercase hex with fixed strings. The other half changes one
 * thing at a time, a bit, a letter, a key or a length, and expects a mismatch or a rejection. The
 * tests share no state, so their order does not matter.
 */
#include "Platform/Crypto/Crypto.h"

#include <gtest/gtest.h>

#include "Platform/Text/Text.h"

namespace mirola::crypto {
namespace {

// The decoded result is dereferenced unchecked, so pass only literals that are valid hex.
Bytes hex(std::string_view h) { return *text::hexDecode(h); }
template <size_t N>
std::string hexOf(const std::array<uint8_t, N>& a) { return text::hexLower(a); }

TEST(Crypto, Sha256KnownValues) {
    EXPECT_EQ(hexOf(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hexOf(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Crypto, HmacSha256KnownValueAndWrongOnes) {
    // RFC 4231 test case 1.
    const Bytes key(20, 0x0b);
    const std::string expected = "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7";
    Digest mac = hmacSha256(key, asBytes("Hi There"));
    EXPECT_EQ(hexOf(mac), expected);

    Bytes otherKey = key;
    // Turns the last key byte from 0x0b into 0x0a: one differing bit must change the MAC.
    otherKey.back() ^= 1;
    EXPECT_NE(hmacSha256(otherKey, asBytes("Hi There")), mac);
    EXPECT_NE(hmacSha256(key, asBytes("Hi there")), mac);
    EXPECT_NE(hmacSha256({}, asBytes("Hi There")), mac);
    EXPECT_EQ(hmacSha256({}, {}), hmacSha256({}, {}));  // empty key and message are fine

    Bytes tampered(mac.begin(), mac.end());
    EXPECT_TRUE(constantTimeEqual(tampered, mac));
    // Byte 31 is the last of the 32, so a comparison that stops early would miss this change.
    tampered[31] ^= 0x80;
    EXPECT_FALSE(constantTimeEqual(tampered, mac));
    // These 31 bytes all match; the length alone must make it false.
    EXPECT_FALSE(constantTimeEqual(std::span<const uint8_t>(mac).first(31), mac));
    EXPECT_TRUE(constantTimeEqual({}, {}));
}

TEST(Crypto, Ed25519KnownVector) {
    // RFC 8032 section 7.1, test 1 (empty message).
    auto key = Ed25519PrivateKey::fromRaw(hex("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f"));
    ASSERT_TRUE(key);
    EXPECT_EQ(hexOf(key->publicKey()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    // Ed25519 signing is deterministic, so the signature can be compared with a fixed string.
    Ed25519Signature sig = key->sign({});
    EXPECT_EQ(hexOf(sig),
              "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
              "d25bf5f0595bbe24655141438e7a100b");
    EXPECT_TRUE(ed25519Verify(key->publicKey(), {}, sig));
    // One byte either side of the 32 a raw key has.
    EXPECT_FALSE(Ed25519PrivateKey::fromRaw(Bytes(31, 1)));
    EXPECT_FALSE(Ed25519PrivateKey::fromRaw(Bytes(33, 1)));
}

TEST(Crypto, Ed25519RejectsAnythingAltered) {
    auto key = Ed25519PrivateKey::generate();
    auto other = Ed25519PrivateKey::generate();
    EXPECT_NE(key.raw(), other.raw());
    auto msg = asBytes("challenge 42");
    Ed25519Signature sig = key.sign(msg);
    auto pub = key.publicKey();
    EXPECT_TRUE(ed25519Verify(pub, msg, sig));

    Ed25519Signature flipped = sig;
    flipped[10] ^= 1;
    EXPECT_FALSE(ed25519Verify(pub, msg, flipped));
    EXPECT_FALSE(ed25519Verify(pub, asBytes("challenge 43"), sig));
    EXPECT_FALSE(ed25519Verify(other.publicKey(), msg, sig));
    // A key of 31 bytes or a signature of 63 must give false, even though the bytes present are
    // right.
    EXPECT_FALSE(ed25519Verify(std::span<const uint8_t>(pub).first(31), msg, sig));
    EXPECT_FALSE(ed25519Verify(pub, msg, std::span<const uint8_t>(sig).first(63)));
    // A key restored from its raw form signs the same.
    EXPECT_EQ(Ed25519PrivateKey::fromRaw(key.raw())->sign(msg), sig);
}

TEST(Crypto, RandomBytesDiffer) {
    Bytes a = randomBytes(32), b = randomBytes(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    EXPECT_TRUE(randomBytes(0).empty());
    // Starts zeroed so that a call which reports success without filling it is caught below; 16
    // random bytes are all zero with chance 2^-128.
    std::array<uint8_t, 16> buf{};
    EXPECT_TRUE(randomBytes(std::span<uint8_t>(buf)));
    EXPECT_NE(buf, (std::array<uint8_t, 16>{}));
}

}  // namespace
}  // namespace mirola::crypto
