/*
 * Builds user-facing sentences about pairing, codes and joining a host, and derives the connect
 * layout from what is paired, cabled or joined. The noun for a device comes from name, which your
 * and thisOne prefix and the longer sentences reuse through your, so a wording change there
 * spreads to them. An absent kind reads as "computer". No state is kept between calls.
 */
#include "CameraCore/Phone/ComputerWords.h"

namespace mirola {

namespace ComputerWords {

std::string download(std::string_view webAddress) {
    return "Get Mirola for Mac or Windows at " + std::string(webAddress);
}

// The view points at string literals, so it stays valid after the call.
std::string_view name(std::optional<ComputerKind> kind) {
    if (!kind) return "computer";
    switch (*kind) {
        case ComputerKind::mac: return "Mac";
        case ComputerKind::windows: return "PC";
        case ComputerKind::ipad: return "iPad";
        case ComputerKind::iphone: return "iPhone";
    }
    // Reached only by a value outside the enumerators handled above; without a default case,
    // compilers can warn when a new kind is left out.
    return "computer";
}

std::string your(std::optional<ComputerKind> kind, bool capitalized) {
    return (capitalized ? "Your " : "your ") + std::string(name(kind));
}

std::string thisOne(std::optional<ComputerKind> kind, bool capitalized) {
    return (capitalized ? "This " : "this ") + std::string(name(kind));
}

std::string tooManyTries(int retryAfter) {
    return "Too many tries. Wait " + std::to_string(retryAfter) +
           " seconds, then enter the new code your computer shows.";
}

// With 30 and a Mac this ends "Wait 30 seconds, then scan the new code on your Mac."
std::string tooManyTriesThenScan(int retryAfter, std::optional<ComputerKind> kind) {
    return "Too many tries. Wait " + std::to_string(retryAfter) + " seconds, then scan the new code on " +
           your(kind, false) + ".";
}

std::string codeExpired(std::optional<ComputerKind> kind) {
    return "That code has changed. Scan the new one on " + your(kind, false) + ".";
}

std::string noCodeShowing(std::optional<ComputerKind> kind) {
    std::string where;
    if (!kind) where = " It\u2019s in the tray.";
    else if (*kind == ComputerKind::mac) where = " It\u2019s in the menu bar.";
    return "Open Mirola on " + your(kind, false) + " so it shows the code, then try again." + where;
}

std::string linkCodeExpired(std::optional<ComputerKind> kind) {
    return "That link\u2019s code has changed. Scan the new one on " + your(kind, false) + ".";
}

// Only 1 takes the singular; 0 gives "0 tries left."
std::string triesLeft(int n) { return n == 1 ? "1 try left." : std::to_string(n) + " tries left."; }

std::string pairWith(std::string_view name) { return "Pair with " + std::string(name) + "?"; }

std::string linkNote(std::optional<ComputerKind> kind) {
    return "You opened a Mirola link. Pair only if this is " + your(kind, false) +
           " and it\u2019s showing a code right now.";
}

// The kind picks the device noun, while the source picks both "link" or "code" and the closing
// step, so the two vary independently.
std::string phoneHostNeedsUpdate(ComputerKind kind, std::optional<InviteSource> from) {
    std::string device;
    switch (kind) {
        case ComputerKind::ipad: device = "an iPad"; break;
        case ComputerKind::iphone: device = "an iPhone"; break;
        case ComputerKind::mac:
        case ComputerKind::windows: device = "a device"; break;
    }
    // Stays in place when the source is absent too, since an empty optional equals neither value
    // tested below.
    std::string wayBack = "type its code again";
    if (from == InviteSource::scanned) wayBack = "scan it again";
    if (from == InviteSource::link) wayBack = "open the link again";
    // The leading std::string is needed: a literal and the pointer chosen by the conditional
    // cannot be added to each other.
    return std::string("That ") + (from == InviteSource::link ? "link" : "code") + " is from " + device +
           " hosting Mirola. Joining it needs a newer Mirola on this device. Update Mirola from the App Store, then " +
           wayBack + ".";
}

}  // namespace ComputerWords

namespace HostJoinWords {

std::string computerPaused(std::string_view whileOn) { return "Paused while joined to " + std::string(whileOn); }
std::string notSending(std::string_view to) { return "Not sending to " + std::string(to); }
// Uses the capitalized form inside the sentence, as in "Pair it under Your Mac in Settings."
std::string computersCode(std::optional<ComputerKind> kind) {
    return "That\u2019s a computer\u2019s code. Pair it under " + ComputerWords::your(kind, true) + " in Settings.";
}

}  // namespace HostJoinWords

// Pairing is offered only when there is neither a paired computer nor an approved one on the
// cable; either alone turns it off. ComputerKinds::shown takes the cable first, the reverse of the
// parameter order here.
ConnectLayout::ConnectLayout(const std::optional<PairedComputer>& paired,
                             const std::optional<USBApprovedMac>& onCable,
                             const std::optional<std::string>& joinedHost)
    : pairsComputer(!paired && !onCable),
      computerKind(ComputerKinds::shown(onCable, paired)),
      joinHost{joinedHost} {}

}  // namespace mirola
