#pragma once
// The phone's texts about pairing with a computer and joining a phone host,
// and which parts its connect screen shows. Apostrophes are U+2019.
#include <optional>
#include <string>
#include <string_view>

#include "CameraCore/Link/PairingAuthority.h"
#include "CameraCore/Phone/MacLinkPolicy.h"
#include "CameraCore/Phone/USBApprovals.h"

namespace mirola {

// How the phone got an invite: read from a QR code or opened as a link.
enum class InviteSource { scanned, link };

namespace ComputerWords {

inline constexpr std::string_view cannotReach =
    "Can\u2019t reach that computer. Check that Mirola is open on it and that it\u2019s on the same network.";
inline constexpr std::string_view whereTheCodeIs =
    "It\u2019s in the Mirola window on a PC, or under the Mirola icon in the menu bar on a Mac.";
inline constexpr std::string_view whereTheAddressIs =
    "On a Mac, it\u2019s in the Mirola panel: open its settings and look under Paired phones. On a PC, it\u2019s the "
    "IPv4 address in Windows network settings. You still need the code.";
inline constexpr std::string_view scanTitle = "Scan the code on your computer";
inline constexpr std::string_view scanHint = "Open Mirola on your computer and point this camera at the code it shows.";
inline constexpr std::string_view notAnInvite =
    "That isn\u2019t a Mirola code. Scan the one Mirola shows on your computer.";
inline constexpr std::string_view typeTheCodeInstead = "Type the code instead";
inline constexpr std::string_view brokenInvite =
    "That code didn\u2019t work. Scan the one Mirola shows on your computer now.";
inline constexpr std::string_view newerInvite =
    "That code is from a newer Mirola. Update Mirola from the App Store, then scan it again.";

// The product's web address is the phone's setting.
std::string download(std::string_view webAddress);

std::string_view name(std::optional<ComputerKind> kind);
std::string your(std::optional<ComputerKind> kind, bool capitalized);
std::string thisOne(std::optional<ComputerKind> kind, bool capitalized);
std::string tooManyTries(int retryAfter);
std::string tooManyTriesThenScan(int retryAfter, std::optional<ComputerKind> kind);
std::string codeExpired(std::optional<ComputerKind> kind);
// The computer answered that it shows no code. Where Mirola is on it is said
// for the kind the invite names; a desktop's invite names none, and a
// desktop keeps Mirola in its tray.
std::string noCodeShowing(std::optional<ComputerKind> kind);
std::string linkCodeExpired(std::optional<ComputerKind> kind);
std::string triesLeft(int n);
std::string pairWith(std::string_view name);
std::string linkNote(std::optional<ComputerKind> kind);
// No source: a typed code.
std::string phoneHostNeedsUpdate(ComputerKind kind, std::optional<InviteSource> from);

}  // namespace ComputerWords

namespace HostJoinWords {

inline constexpr std::string_view title = "Join a host";
inline constexpr std::string_view whereToJoin =
    "On a phone, open Mirola, then Settings and Join a host, and scan the code.";
inline constexpr std::string_view scanTitle = "Scan the code on the host";
inline constexpr std::string_view scanHint = "Point this camera at the code on the iPad or iPhone hosting Mirola.";
inline constexpr std::string_view looking = "Looking for a host";
inline constexpr std::string_view typeNote = "Type the code the host shows. You join it for this session only.";

std::string computerPaused(std::string_view whileOn);
std::string notSending(std::string_view to);
std::string computersCode(std::optional<ComputerKind> kind);

}  // namespace HostJoinWords

struct ConnectLayout {
    struct JoinHostPart {
        std::optional<std::string> joinedName;  // none: offer joining
        bool operator==(const JoinHostPart&) const = default;
    };

    bool pairsComputer = false;
    std::optional<ComputerKind> computerKind;
    JoinHostPart joinHost;

    ConnectLayout(const std::optional<PairedComputer>& paired, const std::optional<USBApprovedMac>& onCable,
                  const std::optional<std::string>& joinedHost);

    bool operator==(const ConnectLayout&) const = default;
};

}  // namespace mirola
