#pragma once
// The answer to POST /pair, its status and JSON body, and the phone's
// reading of it.
#include <optional>
#include <string>
#include <string_view>

#include "CameraCore/Link/PairingToken.h"

namespace mirola {

struct PairReply {
    enum class Kind { paired, wrongCode, tooManyTries, notShowing };
    Kind kind = Kind::notShowing;
    // paired
    std::optional<PairingToken> token;
    std::string macID;
    std::string macName;
    std::optional<std::string> macKey;  // cable public key, 64 lower-case hex digits
    std::optional<std::string> hostKind;  // the host's wire kind; never for this computer
    int triesLeft = 0;                  // wrongCode
    int retryAfter = 0;                 // tooManyTries, whole seconds

    static PairReply paired(PairingToken token, std::string macID, std::string macName,
                            std::optional<std::string> macKey, std::optional<std::string> kind = std::nullopt);
    static PairReply wrongCode(int triesLeft);
    static PairReply tooManyTries(int retryAfter);
    static PairReply notShowing();

    // 200, 403, 429, 409.
    int status() const;
    // Compact JSON with sorted keys.
    std::string body() const;

    // The phone's reading of an answer; none for anything it cannot read.
    static std::optional<PairReply> read(int status, std::string_view body);

    bool operator==(const PairReply&) const = default;
};

}  // namespace mirola
