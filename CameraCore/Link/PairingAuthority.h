#pragma once
// Decides pairing attempts against the code now showing and remembers when
// each paired phone was last heard. A plain value: the pairing desk owns one,
// guards it with its lock and feeds it the camera clock's now.
#include <array>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "CameraCore/Link/PairingToken.h"

namespace mirola {

struct PairedPhone {
    std::string id;
    std::string name;
    std::string tokenHash;  // the fingerprint of the phone's token
    bool operator==(const PairedPhone&) const = default;
};

struct PairingOutcome {
    enum class Kind { paired, wrongCode, tooManyTries, notShowing };
    Kind kind = Kind::notShowing;
    std::optional<PairingToken> token;  // paired
    int triesLeft = 0;                  // wrongCode
    int retryAfter = 0;                 // tooManyTries, whole seconds

    static PairingOutcome paired(PairingToken t) { return {Kind::paired, t, 0, 0}; }
    static PairingOutcome wrongCode(int left) { return {Kind::wrongCode, std::nullopt, left, 0}; }
    static PairingOutcome tooManyTries(int after) { return {Kind::tooManyTries, std::nullopt, 0, after}; }
    static PairingOutcome notShowing() { return {}; }
    bool operator==(const PairingOutcome&) const = default;
};

class PairingAuthority {
public:
    static constexpr double showWindow = 120.0;
    static constexpr int triesPerCode = 5;
    static constexpr double lockoutSeconds = 30.0;
    static constexpr double talkingWindow = 6.0;

    PairingAuthority(std::vector<PairedPhone> phones, std::function<std::string()> makeCode,
                     std::function<PairingToken()> makeToken = [] { return PairingToken::random(); });

    std::string showCode(double now);
    PairingOutcome attempt(std::string_view code, const std::string& phoneID, const std::string& phoneName,
                           double now);

    void heard(const PairingToken& token, double now);
    std::vector<PairedPhone> talkingPhones(double now) const;
    std::optional<PairedPhone> talkingPhone(double now) const;

    std::optional<std::string> phoneID(const PairingToken& token) const;
    bool admits(const PairingToken& token) const;
    bool revoke(const PairingToken& token);
    void forgetAll() {
        phones_.clear();
        remembered_ = {};
    }

    const std::vector<PairedPhone>& phones() const { return phones_; }
    const std::optional<std::string>& code() const { return code_; }
    double shownAt() const { return shownAt_; }
    int failures() const { return failures_; }
    double lockedUntil() const { return lockedUntil_; }

private:
    const PairedPhone* holder(const PairingToken& token) const;
    std::string fingerprintOf(const PairingToken& token) const;

    // The fingerprints of tokens lately found to be a paired phone's: a phone
    // shows its token with every datagram and picture, and hashing it each
    // time cost more than all the rest of taking a datagram. Only found
    // tokens are kept (a stranger's never), and none once phones are forgotten.
    struct Remembered {
        PairingToken::Bytes token{};
        std::string hash;  // empty: an unused slot
    };
    static constexpr size_t rememberedCount = 8;
    mutable std::array<Remembered, rememberedCount> remembered_{};
    mutable size_t nextRemembered_ = 0;

    std::vector<PairedPhone> phones_;
    std::function<std::string()> makeCode_;
    std::function<PairingToken()> makeToken_;
    std::optional<std::string> code_;
    double shownAt_ = -std::numeric_limits<double>::infinity();
    int failures_ = 0;
    double lockedUntil_ = -std::numeric_limits<double>::infinity();
    std::map<std::string, double> lastHeard_;
};

enum class ComputerKind { mac, windows, ipad, iphone };

namespace ComputerKinds {
inline constexpr ComputerKind allCases[] = {ComputerKind::mac, ComputerKind::windows, ComputerKind::ipad,
                                            ComputerKind::iphone};
std::string_view rawValue(ComputerKind kind);
std::optional<ComputerKind> fromRawValue(std::string_view raw);  // exact, case-sensitive
// What is sent to phones: nothing for a Mac.
std::optional<std::string_view> wire(ComputerKind kind);
ComputerKind fromWire(std::optional<std::string_view> text);    // unknown or none: mac
}  // namespace ComputerKinds

}  // namespace mirola
