/*
 * Tells whether an address text means this machine, by stripping its decorations and comparing
 * what is left.
 */
#include "CameraCore/Link/PairingWire.h"

namespace mirola::PairingWire {

bool isLoopback(std::string_view address) {
    if (auto percent = address.find('%'); percent != std::string_view::npos) address = address.substr(0, percent);
    constexpr std::string_view mapped = "::ffff:";
    if (address.size() >= mapped.size()) {
        bool same = true;
        for (size_t i = 0; i < mapped.size(); ++i) {
            char c = address[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != mapped[i]) { same = false; break; }
        }
        if (same) address.remove_prefix(mapped.size());
    }
    return address == "127.0.0.1" || address == "::1";
}

}  // namespace mirola::PairingWire
