#pragma once
// The app's one authority on trust: the paired phones, this computer's
// pairing id, the cable signing key and the pairing code. Wraps one
// PairingAuthority behind a lock, feeds it the clock, and keeps what must
// outlive the app: the phone list and the id in the user defaults, the cable
// key in the keychain. Only token hashes are ever stored, and no token, hash,
// code or key reaches a log line.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CameraCore/Link/AddressProof.h"
#include "CameraCore/Link/HTTPHead.h"
#include "CameraCore/Link/PairReply.h"
#include "CameraCore/Link/PairingAuthority.h"
#include "CameraCore/Link/SenderGate.h"
#include "CameraCore/Link/USBMacKey.h"
#include "Platform/Clock/Clock.h"

namespace mirola {

class Defaults;
class Keychain;

namespace PairingStore {
inline constexpr std::string_view phonesKey = "pairedPhones";
inline constexpr std::string_view macIDKey = "pairingMacID";
inline constexpr std::string_view cableKeyName = "cableSigningKey";
inline constexpr size_t maxNameCharacters = 64;

// The stored phone list: a JSON array of {"id","name","tokenHash"}; none when
// the bytes are not such an array.
std::optional<std::vector<PairedPhone>> decodePhones(std::string_view json);
std::string encodePhones(const std::vector<PairedPhone>& phones);
// A fresh random UUID, upper case with hyphens.
std::string makeUUID();
// The name a phone sent: percent-decoded (kept as sent when that fails or
// gives no UTF-8), then its first 64 user-perceived characters.
std::string phoneName(std::optional<std::string_view> header);
}  // namespace PairingStore

class PairingDesk {
public:
    // Where the cable key this run uses came from.
    enum class KeySource { keychain, movedFromDefaults, created, thisRunOnly };

    // The app's desk over the standard defaults and keychain and the camera clock.
    static PairingDesk& shared();

    PairingDesk(Defaults& defaults, Keychain& keychain, ClockFn clock, std::function<std::string()> makeCode,
                std::function<PairingToken()> makeToken = [] { return PairingToken::random(); });
    PairingDesk(const PairingDesk&) = delete;
    PairingDesk& operator=(const PairingDesk&) = delete;

    const std::string& macID() const { return macID_; }
    // Handed by value to the cable bridge.
    const USBMacKey& cableKey() const { return cableKey_; }
    KeySource cableKeySource() const { return keySource_; }

    // Token -> phone id under the desk's lock. Holds the desk weakly: once the
    // desk is gone it names nobody.
    SenderGate::PhoneLookup phoneLookup() const;
    // Trusts the cable bridge; names phones with phoneLookup().
    SenderGate gate() const;

    std::string showCode();
    PairReply pair(const HTTPHead& head, std::string_view macName);
    std::optional<ProofReply> prove(const HTTPHead& head, std::string_view localIP, std::string_view macName) const;
    bool unpair(const PairingToken& token);
    void forgetAll();
    void heard(const PairingToken& token);

    std::optional<std::string> phoneID(const PairingToken& token) const;
    std::optional<std::string> talkingPhoneName() const;
    std::vector<std::string> talkingPhoneIDs() const;
    std::optional<std::string> name(std::string_view id) const;
    size_t pairedCount() const;
    std::vector<std::string> phoneIDs() const;
    std::vector<std::string> phoneNames() const;

private:
    struct Trust {
        mutable std::mutex lock;
        PairingAuthority authority;
        uint64_t changes = 0;  // counts list changes, to order stores
        explicit Trust(PairingAuthority a) : authority(std::move(a)) {}
    };

    void loadCableKey();
    void persist();

    Defaults& defaults_;
    Keychain& keychain_;
    ClockFn clock_;
    std::shared_ptr<Trust> trust_;
    std::string macID_;
    USBMacKey cableKey_;
    KeySource keySource_ = KeySource::created;

    // Held while the phone list is copied and written, so stores keep the
    // order of the changes; `stored_` is the change count last written.
    std::mutex storeLock_;
    uint64_t stored_ = 0;
};

}  // namespace mirola
