/*
 * Holds one pairing code with its time window, failure count and lockout, next to the list of
 * paired phones. showCode has to run before attempt can succeed; a success uses up the code, hands
 * out a token and stores only its fingerprint. Later calls bring the token, and holder finds its
 * phone by that fingerprint. holder is const yet writes the cache of fingerprints, so admits and
 * phoneID need the owner's lock as much as the changing calls do.
 */
#include "CameraCore/Link/PairingAuthority.h"

#include <algorithm>
#include <cmath>

#include "Platform/Crypto/Crypto.h"

namespace mirola {

PairingAuthority::PairingAuthority(std::vector<PairedPhone> phones, std::function<std::string()> makeCode,
                                   std::function<PairingToken()> makeToken)
    : phones_(std::move(phones)), makeCode_(std::move(makeCode)), makeToken_(std::move(makeToken)) {}

std::string PairingAuthority::showCode(double now) {
    // A live code is shown again with its window restarted but its failures kept, so asking again
    // wins no new tries. Shown at 0 and again at 100, it lasts until 220.
    if (code_ && now - shownAt_ < showWindow) {
        shownAt_ = now;
        return *code_;
    }
    code_ = makeCode_();
    shownAt_ = now;
    // A new code starts with all its tries, but a running lockout stays in force.
    failures_ = 0;
    return *code_;
}

PairingOutcome PairingAuthority::attempt(std::string_view code, const std::string& phoneID,
                                         const std::string& phoneName, double now) {
    // Comes before the code is looked at: during a lockout even the right code is refused, and no
    // failure is counted.
    if (now < lockedUntil_) {
        double left = std::ceil(lockedUntil_ - now);
        // Rounded up so that a phone waiting this long is not early: 12.2 seconds left gives 13.
        // The cap keeps the cast within int.
        return PairingOutcome::tooManyTries(std::max(1, static_cast<int>(std::min(left, 1e9))));
    }
    // The window's end is exclusive: at exactly 120 seconds the code has expired.
    if (!code_ || now - shownAt_ >= showWindow) return PairingOutcome::notShowing();
    if (secretTextEqual(code, *code_)) {
        failures_ = 0;
        code_.reset();
        PairingToken token = makeToken_();
        // Pairing again under the same id replaces the old entry, so that phone's earlier token is
        // no longer admitted.
        std::erase_if(phones_, [&](const PairedPhone& p) { return p.id == phoneID; });
        phones_.push_back({phoneID, phoneName, token.fingerprint()});
        // The cache only saves hashing, and admission still needs a match in phones_. Clearing it
        // drops tokens that may have just been replaced.
        remembered_ = {};
        return PairingOutcome::paired(token);
    }
    // Four misses answer with 4, 3, 2 and 1 tries left; the fifth drops the code and starts the 30
    // second lockout.
    if (++failures_ >= triesPerCode) {
        failures_ = 0;
        code_.reset();
        lockedUntil_ = now + lockoutSeconds;
        return PairingOutcome::tooManyTries(static_cast<int>(lockoutSeconds));
    }
    return PairingOutcome::wrongCode(triesPerCode - failures_);
}

std::string PairingAuthority::fingerprintOf(const PairingToken& token) const {
    // Every slot is compared, in constant time, so the time taken says at
    // most whether the whole token was one found before.
    const Remembered* known = nullptr;
    for (const Remembered& r : remembered_)
        if (crypto::constantTimeEqual(r.token, token.bytes()) && !r.hash.empty() && !known) known = &r;
    return known ? known->hash : token.fingerprint();
}

const PairedPhone* PairingAuthority::holder(const PairingToken& token) const {
    const std::string hash = fingerprintOf(token);
    // Compare against every phone so the time taken says nothing about
    // which stored hash matched or how much of it.
    const PairedPhone* found = nullptr;
    for (const auto& phone : phones_)
        if (secretTextEqual(phone.tokenHash, hash) && !found) found = &phone;
    if (found && std::none_of(remembered_.begin(), remembered_.end(),
                              [&](const Remembered& r) { return r.hash == hash; })) {
        // Slots are filled in turn, so a ninth token overwrites the oldest one.
        remembered_[nextRemembered_] = {token.bytes(), hash};
        nextRemembered_ = (nextRemembered_ + 1) % rememberedCount;
    }
    return found;
}

void PairingAuthority::heard(const PairingToken& token, double now) {
    // A token that belongs to no paired phone leaves no trace here.
    if (const PairedPhone* phone = holder(token)) lastHeard_[phone->id] = now;
}

std::vector<PairedPhone> PairingAuthority::talkingPhones(double now) const {
    std::vector<std::pair<double, const std::string*>> recent;
    for (const auto& [id, when] : lastHeard_)
        if (now - when < talkingWindow) recent.emplace_back(when, &id);
    // Latest first; equal times stay in id order, the order of the map. The pointers lead to map
    // keys, which do not move.
    std::stable_sort(recent.begin(), recent.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<PairedPhone> out;
    for (const auto& entry : recent) {
        const std::string& id = *entry.second;
        // lastHeard_ keeps its entries when a phone is revoked or forgotten, so an id without a
        // paired phone is passed over.
        auto it = std::find_if(phones_.begin(), phones_.end(), [&](const PairedPhone& p) { return p.id == id; });
        if (it != phones_.end()) out.push_back(*it);
    }
    return out;
}

std::optional<PairedPhone> PairingAuthority::talkingPhone(double now) const {
    auto list = talkingPhones(now);
    if (list.empty()) return std::nullopt;
    return list.front();
}

std::optional<std::string> PairingAuthority::phoneID(const PairingToken& token) const {
    if (const PairedPhone* phone = holder(token)) return phone->id;
    return std::nullopt;
}

bool PairingAuthority::admits(const PairingToken& token) const { return holder(token) != nullptr; }

bool PairingAuthority::revoke(const PairingToken& token) {
    // Hashed directly, as the cache is emptied on the next line anyway.
    const std::string hash = token.fingerprint();
    remembered_ = {};
    return std::erase_if(phones_, [&](const PairedPhone& p) { return secretTextEqual(p.tokenHash, hash); }) > 0;
}

namespace ComputerKinds {

std::string_view rawValue(ComputerKind kind) {
    switch (kind) {
        case ComputerKind::mac: return "mac";
        case ComputerKind::windows: return "windows";
        case ComputerKind::ipad: return "ipad";
        case ComputerKind::iphone: return "iphone";
    }
    return "mac";
}

std::optional<ComputerKind> fromRawValue(std::string_view raw) {
    // A new kind must be added to allCases as well as to rawValue, or its text is not recognised
    // here.
    for (ComputerKind k : allCases)
        if (rawValue(k) == raw) return k;
    return std::nullopt;
}

std::optional<std::string_view> wire(ComputerKind kind) {
    // fromWire reads missing text as mac, so each kind comes back unchanged.
    if (kind == ComputerKind::mac) return std::nullopt;
    return rawValue(kind);
}

ComputerKind fromWire(std::optional<std::string_view> text) {
    if (!text) return ComputerKind::mac;
    return fromRawValue(*text).value_or(ComputerKind::mac);
}

}  // namespace ComputerKinds

}  // namespace mirola
