/*
 * Wraps OpenSSL hashing, HMAC, random bytes and Ed25519 behind byte spans and fixed-size arrays.
 * Hashing, signing and deriving a public key end the process through fatal when OpenSSL fails,
 * while verification and filling a caller's span report false instead. A private key object holds
 * just its 32 raw bytes; publicKey and sign build an OpenSSL key from them on every call and free
 * it on return.
 */
#include "Platform/Crypto/Crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>

namespace mirola::crypto {
namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

[[noreturn]] void fatal(const char* what) {
    // Carrying on without working cryptography would be worse than stopping.
    std::fprintf(stderr, "Mirola crypto: %s failed\n", what);
    std::abort();
}

// Comes back empty when OpenSSL cannot build the key, so callers test the pointer before using it.
Pkey privateKey(const std::array<uint8_t, 32>& raw) {
    return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
}

}  // namespace

Digest sha256(std::span<const uint8_t> data) {
    Digest d{};
    if (!EVP_Digest(data.data(), data.size(), d.data(), nullptr, EVP_sha256(), nullptr)) fatal("SHA-256");
    return d;
}

Digest hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> message) {
    Digest d{};
    unsigned int len = 0;
    static const uint8_t kEmpty = 0;
    // HMAC() takes a null key as "reuse the last one"; give it a real pointer.
    const uint8_t* k = key.empty() ? &kEmpty : key.data();
    // HMAC takes the key length as an int, and the cast below would change a larger size.
    if (key.size() > static_cast<size_t>(std::numeric_limits<int>::max())) fatal("HMAC key size");
    if (!HMAC(EVP_sha256(), k, static_cast<int>(key.size()), message.empty() ? &kEmpty : message.data(),
              message.size(), d.data(), &len) ||
        len != d.size()) {
        fatal("HMAC-SHA256");
    }
    return d;
}

// On false, pieces filled before the failing one stay in the buffer, so the caller must not use
// any of it. An empty span succeeds without asking the generator.
bool randomBytes(std::span<uint8_t> out) {
    // RAND_bytes takes an int count; fill larger buffers in pieces.
    size_t done = 0;
    while (done < out.size()) {
        // Pieces of at most 2^30 bytes fit an int: 2.5 * 2^30 bytes go out as 2^30, 2^30 and 2^29.
        size_t n = std::min<size_t>(out.size() - done, 1u << 30);
        if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1) return false;
        done += n;
    }
    return true;
}

Bytes randomBytes(size_t count) {
    Bytes out(count);
    if (!randomBytes(std::span<uint8_t>(out))) fatal("random generator");
    return out;
}

bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    // This early return shows through timing that the lengths differ, but nothing about the
    // contents.
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Ed25519PrivateKey Ed25519PrivateKey::generate() {
    Ed25519PrivateKey key;
    if (!randomBytes(std::span<uint8_t>(key.raw_))) fatal("random generator");
    return key;
}

std::optional<Ed25519PrivateKey> Ed25519PrivateKey::fromRaw(std::span<const uint8_t> raw) {
    if (raw.size() != 32) return std::nullopt;
    Ed25519PrivateKey key;
    std::copy(raw.begin(), raw.end(), key.raw_.begin());
    return key;
}

Ed25519PublicKey Ed25519PrivateKey::publicKey() const {
    Ed25519PublicKey pub{};
    Pkey key = privateKey(raw_);
    size_t len = pub.size();
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) {
        fatal("Ed25519 public key");
    }
    return pub;
}

Ed25519Signature Ed25519PrivateKey::sign(std::span<const uint8_t> message) const {
    Ed25519Signature sig{};
    Pkey key = privateKey(raw_);
    MdCtx ctx(EVP_MD_CTX_new());
    size_t len = sig.size();
    static const uint8_t kEmpty = 0;
    // Ed25519 does its own hashing, so no digest is named and the whole message goes through one
    // EVP_DigestSign call. len goes in as the room in sig and comes back as the bytes written.
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &len, message.empty() ? &kEmpty : message.data(), message.size()) != 1 ||
        len != sig.size()) {
        fatal("Ed25519 signing");
    }
    return sig;
}

bool ed25519Verify(std::span<const uint8_t> publicKey, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature) {
    if (publicKey.size() != 32 || signature.size() != 64) return false;
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
    MdCtx ctx(EVP_MD_CTX_new());
    if (!key || !ctx) return false;
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    static const uint8_t kEmpty = 0;
    // Only 1 means a match; OpenSSL may also return a negative value on errors, which a plain
    // truth test would accept.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                            message.empty() ? &kEmpty : message.data(), message.size()) == 1;
}

}  // namespace mirola::crypto
