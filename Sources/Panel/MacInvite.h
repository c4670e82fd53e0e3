#pragma once
// The pairing invite this computer shows as a QR code: its name, pairing id,
// the current code, the command port and its private addresses, as a
// "mirola://join" link; and the QR code of a link as a small image.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Pixels/Image.h"

namespace mirola {

namespace MacInvite {
inline constexpr uint16_t commandPort = 8793;

struct Inputs {
    std::optional<std::string> computerName;  // none: "Mac"
    std::string macID;
    std::vector<std::string> addresses;  // best first
    uint16_t port = commandPort;
};

// The link for a plain six-character code; empty for any other code or when
// the computer has no address a phone could dial.
std::string link(std::string_view code, const Inputs& inputs);
// The same with this computer's name, the shared pairing desk's id and the
// current invite addresses.
std::string link(std::string_view code, uint16_t port = commandPort);

// The name people know this computer by: the pretty host name the desktop's
// host-name service keeps (PRETTY_HOSTNAME of machineInfo), else the host
// name; none when neither can be read.
std::optional<std::string> computerName(const std::string& machineInfo = "/etc/machine-info");
// PRETTY_HOSTNAME's value from the text of a machine-info file (quotes and
// backslash escapes undone); none when absent or empty.
std::optional<std::string> prettyHostName(std::string_view machineInfo);
}  // namespace MacInvite

namespace QRCodeImage {
// Modules of white around the code, so that readers find its edges.
inline constexpr int quietZone = 4;
// Distinct links kept rendered; the oldest used goes first.
inline constexpr size_t cacheLimit = 16;

// The QR code (correction level L) of the text's UTF-8 bytes as an opaque
// BGRA image, one pixel per module, black on white, with the quiet zone.
// The same text gives the same image object while it is cached; none when
// the text cannot be encoded. Any thread.
ImageRef make(std::string_view text);
size_t cachedCount();
}  // namespace QRCodeImage

namespace InviteQRTile {
inline constexpr double panelSide = 233;
inline constexpr double vantrySide = 188;
inline constexpr std::string_view accessibilityLabel = "QR code to pair with Mirola";
inline constexpr std::string_view wellAccessibilityLabel =
    "QR code. Scan it with Mirola on your iPhone or iPad, or enter the code below";

inline double cornerRadius(double side) { return side * 16 / 152; }
// Points per module: the most whole device pixels that keep the code within
// 94 % of the side, at least one. A scale of 1 or less counts as 1.
// `codeWidth` counts the code's own modules, not its quiet zone.
double module(double side, double scale, int64_t codeWidth);
// The code's own modules across a QRCodeImage of this width.
inline int64_t codeWidth(int64_t imageWidth) { return imageWidth - 2 * QRCodeImage::quietZone; }
}  // namespace InviteQRTile

}  // namespace mirola
