/*
 * Writes the fixed request lines first, then the optional lines, which all pass through one
 * filter, and last the blank line that ends the head.
 */
#include "CameraCore/Link/LoopbackServices.h"

namespace mirola::LoopbackServices {

namespace {
bool isPlainWord(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}
}  // namespace

std::string frameHead(const LoopbackPicture& picture, std::optional<std::string_view> device) {
    // bodyBytes must be the exact number of JPEG bytes sent after the head, since Content-Length
    // tells the receiver where the body stops.
    std::string head =
        "POST /frame HTTP/1.1\r\n"
        "Host: 127.0.0.1\r\n"
        "Content-Type: image/jpeg\r\n"
        "Content-Length: " +
        std::to_string(picture.bodyBytes) +
        "\r\n"
        "X-Mirola-Cable: 1\r\n"
        "Connection: close\r\n";
    auto line = [&head](std::string_view name, std::string_view value) {
        // A refused value drops its header name too: "a b" or "" adds nothing, while "fair" adds a
        // full line.
        if (!isPlainWord(value)) return;
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    };
    if (device) line("X-Mirola-Device", *device);
    line("X-Mount", picture.mount);
    line("X-Thermal", picture.thermal);
    line("X-Pressure", picture.pressure);
    head += "\r\n";
    return head;
}

}  // namespace mirola::LoopbackServices
