/*
 * Answers pairing requests and keeps the phone list, the id and the cable key across restarts. A
 * request's headers are parsed before any lock is taken, the authority decides under the lock in
 * trust_, and storing, logging and ringing the bell follow once that lock is released. A change to
 * the list raises a counter in the same locked section, which lets persist() skip a list it has
 * already handled. persist() takes storeLock_ first and the trust lock inside it, so it must be
 * called with neither held.
 */
#include "CameraCore/Link/PairingDesk.h"

#include <algorithm>

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <nlohmann/json.hpp>

#include "CameraCore/Link/PairingCode.h"
#include "CameraCore/Link/PairingWire.h"
#include "CameraCore/Link/WireText.h"
#include "Platform/Crypto/Crypto.h"
#include "Platform/Dispatch/ActivityBell.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Json/Json.h"
#include "Platform/Keychain/Keychain.h"
#include "Platform/Log/Log.h"
#include "Platform/Text/Text.h"

namespace mirola {
namespace {

// A string_view has no operator+ with a string here, so the log calls wrap it in std::string
// first.
constexpr std::string_view kLog = "Mirola pairing: ";

// The first `count` user-perceived characters of valid UTF-8.
std::string firstCharacters(std::string_view utf8, size_t count) {
    // A character takes at least one byte, so a text of at most `count` bytes cannot hold more
    // than `count` characters, and ICU is not needed.
    if (utf8.size() <= count) return std::string(utf8);  // fewer bytes than characters asked for
    UErrorCode status = U_ZERO_ERROR;
    UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
    UBreakIterator* it = ubrk_open(UBRK_CHARACTER, nullptr, nullptr, 0, &status);
    if (U_SUCCESS(status)) ubrk_setUText(it, text, &status);
    size_t end = utf8.size();
    if (U_SUCCESS(status)) {
        int32_t boundary = ubrk_first(it);
        // Each step passes one whole grapheme, so a letter and its combining accent count once and
        // are not split. For "e" + U+0301 + "xy" (5 bytes) and a count of 2, the boundary goes 0,
        // 3, 4 and the cut falls before "y".
        for (size_t n = 0; n < count && boundary != UBRK_DONE; ++n) boundary = ubrk_next(it);
        // Over a UTF-8 UText the boundaries are byte offsets, so they can cut the text directly.
        // UBRK_DONE means the text ran out first, and `end` stays at the full size.
        if (boundary != UBRK_DONE) end = static_cast<size_t>(boundary);
    } else {
        // Without ICU, count code points and never cut inside one.
        std::u32string cps = text::decodeUtf8(utf8);
        // Encoding the kept prefix again gives its length in bytes, which is what the cut below
        // needs.
        if (cps.size() > count) end = text::encodeUtf8(std::u32string_view(cps).substr(0, count)).size();
    }
    if (it) ubrk_close(it);
    if (text) utext_close(text);
    return std::string(utf8.substr(0, end));
}

std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace

namespace PairingStore {

// All or nothing: one entry with a missing or non-string field rejects the whole list. "[]" is a
// valid empty list, not a failure, and extra fields in an entry are ignored.
std::optional<std::vector<PairedPhone>> decodePhones(std::string_view text) {
    // With exceptions off, a parse error gives a discarded value. That is not an array either, so
    // the next check covers broken JSON as well as a wrong top-level type.
    auto array = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (!array.is_array()) return std::nullopt;
    std::vector<PairedPhone> phones;
    phones.reserve(array.size());
    for (const auto& item : array) {
        if (!item.is_object()) return std::nullopt;
        auto id = item.find("id"), name = item.find("name"), hash = item.find("tokenHash");
        if (id == item.end() || name == item.end() || hash == item.end()) return std::nullopt;
        // get<std::string>() throws on any other type, so the types are checked before the fields
        // are read.
        if (!id->is_string() || !name->is_string() || !hash->is_string()) return std::nullopt;
        phones.push_back({id->get<std::string>(), name->get<std::string>(), hash->get<std::string>()});
    }
    return phones;
}

// JSON strings must be valid Unicode, so each field is sanitized before it goes into the array.
std::string encodePhones(const std::vector<PairedPhone>& phones) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& p : phones) {
        array.push_back({{"id", wiretext::sanitizeUtf8(p.id)},
                         {"name", wiretext::sanitizeUtf8(p.name)},
                         {"tokenHash", wiretext::sanitizeUtf8(p.tokenHash)}});
    }
    return json::compact(array);
}

std::string makeUUID() {
    auto b = crypto::randomBytes(16);
    // The high half of byte 6 becomes 4 and the low half stays random: 0xAB turns into 0x4B.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    // The top two bits become 10, so the fourth group starts with 8, 9, A or B: 0xFF turns into
    // 0xBF.
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < b.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 hex digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[b[i] >> 4];
        out += kHex[b[i] & 15];
    }
    return out;
}

// A missing header gives "Phone", and "My%20Phone" gives "My Phone".
std::string phoneName(std::optional<std::string_view> header) {
    if (!header) return "Phone";
    std::string sent = wiretext::sanitizeUtf8(*header);
    auto decoded = text::percentDecode(sent);
    // Valid text can decode to invalid bytes: "%FF" becomes the single byte 0xFF, so the text
    // "%FF" is kept instead. firstCharacters() relies on getting valid UTF-8.
    std::string name = decoded && text::isValidUtf8(*decoded) ? std::move(*decoded) : std::move(sent);
    return firstCharacters(name, maxNameCharacters);
}

}  // namespace PairingStore

PairingDesk& PairingDesk::shared() {
    // Built once, on first use, and never deleted, so threads still running at exit do not meet a
    // destroyed desk.
    static PairingDesk* desk = new PairingDesk(Defaults::standard(), Keychain::standard(), clocks::camera(),
                                               [] { return PairingCode::random(); });
    return *desk;
}

// A stored list that cannot be decoded counts as no phones. The id is made on the first start and
// read back on later ones, so phones keep seeing the same one.
PairingDesk::PairingDesk(Defaults& defaults, Keychain& keychain, ClockFn clock,
                         std::function<std::string()> makeCode, std::function<PairingToken()> makeToken)
    : defaults_(defaults), keychain_(keychain), clock_(std::move(clock)) {
    std::vector<PairedPhone> phones;
    if (auto stored = defaults_.bytes(PairingStore::phonesKey)) {
        std::string_view text(reinterpret_cast<const char*>(stored->data()), stored->size());
        if (auto decoded = PairingStore::decodePhones(text)) phones = std::move(*decoded);
    }
    trust_ = std::make_shared<Trust>(PairingAuthority(std::move(phones), std::move(makeCode), std::move(makeToken)));

    if (auto id = defaults_.string(PairingStore::macIDKey)) {
        macID_ = *id;
    } else {
        macID_ = PairingStore::makeUUID();
        defaults_.setString(PairingStore::macIDKey, macID_);
    }
    loadCableKey();
}

// Looks for the key in the keychain, then in the defaults, and makes a new one last. keySource_
// records which case applied and whether the key will outlast this run.
void PairingDesk::loadCableKey() {
    const std::string name(PairingStore::cableKeyName);
    SecretRead read = keychain_.get(name);
    if (read.status == SecretStatus::found) {
        // A value that fromRaw() rejects falls through to the search below, just like a key that
        // was not found.
        if (auto key = USBMacKey::fromRaw(read.value)) {
            cableKey_ = *key;
            keySource_ = KeySource::keychain;
            // The keychain has just proved it holds a usable key, so a copy in the defaults is no
            // longer needed. One can remain if the app stopped between the put and the remove at
            // the end of this method.
            if (defaults_.contains(name)) defaults_.remove(name);
            return;
        }
    }
    // A key an earlier version kept in the defaults, so phones keep seeing
    // the same public key.
    std::optional<USBMacKey> legacy;
    if (auto bytes = defaults_.bytes(name)) legacy = USBMacKey::fromRaw(*bytes);
    cableKey_ = legacy ? *legacy : USBMacKey{crypto::Ed25519PrivateKey::generate()};

    if (read.status == SecretStatus::unavailable) {
        // A passing read failure must not replace the stored key: every
        // phone on a cable trusts its public half.
        keySource_ = KeySource::thisRunOnly;
        log::error(std::string(kLog) + "the keychain cannot be read; the cable key is kept for this run only");
        return;
    }
    const auto& raw = cableKey_.key.raw();
    if (!keychain_.put(name, std::vector<uint8_t>(raw.begin(), raw.end()))) {
        // The defaults copy, if any, stays until the keychain holds the key.
        keySource_ = KeySource::thisRunOnly;
        log::error(std::string(kLog) + "the cable key cannot be stored in the keychain; it is kept for this run only");
        return;
    }
    keySource_ = legacy ? KeySource::movedFromDefaults : KeySource::created;
    // Runs only after the put succeeded, so the key is at no point missing from both places.
    if (defaults_.contains(name)) defaults_.remove(name);
}

SenderGate::PhoneLookup PairingDesk::phoneLookup() const {
    std::weak_ptr<Trust> weak = trust_;
    return [weak](const PairingToken& token) -> std::optional<std::string> {
        // The lookup captures the Trust and not the desk, so it may be called after the desk is
        // destroyed. `trust` keeps the object alive for this call and is declared before `guard`,
        // so the mutex is unlocked before the last reference can go.
        auto trust = weak.lock();
        if (!trust) return std::nullopt;
        std::lock_guard guard(trust->lock);
        return trust->authority.phoneID(token);
    };
}

SenderGate PairingDesk::gate() const {
    SenderGate g;
    g.exemptsLoopback = true;
    g.phoneID = phoneLookup();
    return g;
}

std::string PairingDesk::showCode() {
    // The clock is read before locking, here and in the other methods, so a supplied clock
    // function does not run under the trust lock.
    const double now = clock_();
    std::lock_guard guard(trust_->lock);
    return trust_->authority.showCode(now);
}

// Reads the code, id and name from the headers, lets the authority judge them, and turns its
// outcome into the reply.
PairReply PairingDesk::pair(const HTTPHead& head, std::string_view macName) {
    std::string code;
    // A missing or malformed code becomes an empty text and still goes to attempt(), so the
    // authority alone decides the outcome.
    if (auto typed = head.pairingField(PairingWire::codeHeader))
        code = PairingCode::normalized(*typed).value_or(std::string());
    std::string phoneID;
    if (auto sent = head.pairingField(PairingWire::phoneIDHeader)) phoneID = wiretext::sanitizeUtf8(*sent);
    else phoneID = PairingStore::makeUUID();
    auto nameHeader = head.pairingField(PairingWire::phoneNameHeader);
    const std::string phoneName =
        PairingStore::phoneName(nameHeader ? std::optional<std::string_view>(*nameHeader) : std::nullopt);

    const double now = clock_();
    PairingOutcome outcome;
    {
        std::lock_guard guard(trust_->lock);
        outcome = trust_->authority.attempt(code, phoneID, phoneName, now);
        // Raised under the same lock as the list change, so persist() cannot see one without the
        // other.
        if (outcome.kind == PairingOutcome::Kind::paired) ++trust_->changes;
    }
    switch (outcome.kind) {
        case PairingOutcome::Kind::paired:
            // persist() locks the trust mutex itself and std::mutex is not recursive, so the guard
            // above must be gone by now. The write is tried before the reply is built, so the
            // phone does not get its token ahead of it.
            persist();
            ActivityBell::shared().ring();
            log::info(std::string(kLog) + "paired " + json::quote(phoneName));
            // The token is dereferenced unchecked: attempt() must set it whenever it reports
            // `paired`.
            return PairReply::paired(*outcome.token, macID_, std::string(macName), cableKey_.publicHex());
        case PairingOutcome::Kind::wrongCode:
            log::info(std::string(kLog) + "wrong code, " + std::to_string(outcome.triesLeft) + " tries left");
            return PairReply::wrongCode(outcome.triesLeft);
        case PairingOutcome::Kind::tooManyTries:
            log::info(std::string(kLog) + "too many tries, retry after " + std::to_string(outcome.retryAfter) + " s");
            return PairReply::tooManyTries(outcome.retryAfter);
        case PairingOutcome::Kind::notShowing: break;
    }
    return PairReply::notShowing();
}

// Gives none when the id or nonce header is missing, the local address does not parse, or no
// paired phone has that id.
std::optional<ProofReply> PairingDesk::prove(const HTTPHead& head, std::string_view localIP,
                                             std::string_view macName) const {
    auto phoneID = head.pairingField(PairingWire::phoneIDHeader);
    auto nonce = head.pairingField(PairingWire::nonceHeader);
    if (!phoneID || !nonce) return std::nullopt;
    auto address = MacAddress::fromTyped(localIP);
    if (!address) return std::nullopt;
    std::string tokenHash;
    {
        std::lock_guard guard(trust_->lock);
        const auto& phones = trust_->authority.phones();
        auto it = std::find_if(phones.begin(), phones.end(), [&](const PairedPhone& p) { return p.id == *phoneID; });
        if (it == phones.end()) return std::nullopt;
        // `it` points into the authority's list, so the hash is copied out before the lock is
        // released and the reply is built from the copy.
        tokenHash = it->tokenHash;
    }
    return AddressProof::reply(tokenHash, *nonce, *address, macName);
}

bool PairingDesk::unpair(const PairingToken& token) {
    bool removed;
    {
        std::lock_guard guard(trust_->lock);
        removed = trust_->authority.revoke(token);
        if (removed) ++trust_->changes;
    }
    // A token that matched no phone changes nothing, so there is nothing to store or announce.
    if (removed) {
        persist();
        log::info(std::string(kLog) + "a phone unpaired");
        ActivityBell::shared().ring();
    }
    return removed;
}

void PairingDesk::forgetAll() {
    {
        std::lock_guard guard(trust_->lock);
        trust_->authority.forgetAll();
        // Counted even when the list was already empty, so the persist() below still writes.
        ++trust_->changes;
    }
    persist();
    log::info(std::string(kLog) + "forgot every phone");
    ActivityBell::shared().ring();
}

void PairingDesk::persist() {
    // Copy and write under the store lock, so stores happen in the order of
    // the copies: an older list never replaces a newer one, and a phone the
    // user forgot cannot come back after a restart.
    std::lock_guard store(storeLock_);
    std::vector<PairedPhone> copy;
    uint64_t version;
    {
        // List and count are read in one locked section, so `version` describes exactly this copy.
        std::lock_guard guard(trust_->lock);
        copy = trust_->authority.phones();
        version = trust_->changes;
    }
    // If two threads make changes 1 and 2 before either stores, the first one here copies version
    // 2 with both changes and writes it. The second then finds 2 <= 2 and returns.
    if (version <= stored_) return;  // this list is stored already
    if (!defaults_.setBytes(PairingStore::phonesKey, bytesOf(PairingStore::encodePhones(copy))))
        log::error(std::string(kLog) + "cannot write the paired phones; they are written with the next change");
    stored_ = version;
}

// Neither raises the change count nor calls persist(), so hearing from a phone costs no write to
// the defaults.
void PairingDesk::heard(const PairingToken& token) {
    const double now = clock_();
    {
        std::lock_guard guard(trust_->lock);
        trust_->authority.heard(token, now);
    }
    ActivityBell::shared().ring();
}

std::optional<std::string> PairingDesk::phoneID(const PairingToken& token) const {
    std::lock_guard guard(trust_->lock);
    return trust_->authority.phoneID(token);
}

std::optional<std::string> PairingDesk::talkingPhoneName() const {
    const double now = clock_();
    std::lock_guard guard(trust_->lock);
    auto phone = trust_->authority.talkingPhone(now);
    if (!phone) return std::nullopt;
    // Returned as a copy, so the caller holds nothing that depends on the lock.
    return phone->name;
}

std::vector<std::string> PairingDesk::talkingPhoneIDs() const {
    const double now = clock_();
    std::vector<std::string> ids;
    std::lock_guard guard(trust_->lock);
    for (const auto& p : trust_->authority.talkingPhones(now)) ids.push_back(p.id);
    return ids;
}

// Compares ids exactly, and the first match wins.
std::optional<std::string> PairingDesk::name(std::string_view id) const {
    std::lock_guard guard(trust_->lock);
    for (const auto& p : trust_->authority.phones())
        if (p.id == id) return p.name;
    return std::nullopt;
}

size_t PairingDesk::pairedCount() const {
    std::lock_guard guard(trust_->lock);
    return trust_->authority.phones().size();
}

// This and phoneNames() lock separately, so the list may change between the two calls. Do not
// match their results by index.
std::vector<std::string> PairingDesk::phoneIDs() const {
    std::vector<std::string> ids;
    std::lock_guard guard(trust_->lock);
    for (const auto& p : trust_->authority.phones()) ids.push_back(p.id);
    return ids;
}

std::vector<std::string> PairingDesk::phoneNames() const {
    std::vector<std::string> names;
    std::lock_guard guard(trust_->lock);
    for (const auto& p : trust_->authority.phones()) names.push_back(p.name);
    return names;
}

}  // namespace mirola
