#pragma once
// The way a phone reaches a computer, and the status words both ends show
// for a connected phone (the computer's panel and the phone's own line).
#include <optional>
#include <string>
#include <string_view>

namespace mirola {

enum class MacRoute { wifi, usb };

namespace MacRoutes {
inline std::string_view rawValue(MacRoute r) { return r == MacRoute::usb ? "usb" : "wifi"; }
inline std::string_view label(MacRoute r) { return r == MacRoute::usb ? "USB" : "Wi-Fi"; }
// Only the raw words make a route; the label "Wi-Fi" does not.
inline std::optional<MacRoute> fromRaw(std::string_view raw) {
    if (raw == "wifi") return MacRoute::wifi;
    if (raw == "usb") return MacRoute::usb;
    return std::nullopt;
}
}  // namespace MacRoutes

namespace RoutePolicy {
// "Connected" or "Sending", then " · " and the route's label when there is one.
inline std::string connectedWords(bool sending, std::optional<MacRoute> route) {
    std::string words = sending ? "Sending" : "Connected";
    if (route) {
        words += " \u00B7 ";
        words += MacRoutes::label(*route);
    }
    return words;
}
}  // namespace RoutePolicy

}  // namespace mirola
