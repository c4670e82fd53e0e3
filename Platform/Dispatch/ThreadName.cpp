/*
 * Turns a queue label into a thread name of at most 15 bytes: known prefix off, "mirola." on, then
 * shortening in two stages when it is too long.
 */
#include "Platform/Dispatch/ThreadName.h"

#include <array>
#include <vector>

namespace mirola {

namespace {

constexpr size_t kernelLimit = 15;

// Reverse-domain and project words the labels start with.
constexpr std::array<std::string_view, 4> labelPrefixes{"ex.mirola.mac.", "ex.mirola.", "orvanex.", "mirola."};

}  // namespace

std::string threadName(std::string_view label) {
    for (std::string_view prefix : labelPrefixes) {
        // The first match wins, so a longer prefix must stand before its own beginning. A label
        // that is nothing but a prefix stays whole.
        if (label.starts_with(prefix) && label.size() > prefix.size()) {
            label.remove_prefix(prefix.size());
            break;
        }
    }
    // A label of a program of ours of its own ("mirola-phone.cable") says so already.
    const std::string lead = label.starts_with("mirola") ? "" : "mirola.";
    std::string name = lead + std::string(label);
    // "ex.mirola.mac.receiver.video" becomes "mirola.rec.video", 16 bytes, and ends as
    // "mirola.rec.vide". Without a lead only the end is cut: "mirola-phone.cable" gives
    // "mirola-phone.ca".
    if (name.size() > kernelLimit && !lead.empty()) {
        std::vector<std::string_view> parts;
        for (size_t from = 0;;) {
            const size_t dot = label.find('.', from);
            parts.push_back(label.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
            if (dot == std::string_view::npos) break;
            from = dot + 1;
        }
        name = lead;
        for (size_t i = 0; i < parts.size(); ++i) {
            if (i > 0) name += '.';
            name += i + 1 < parts.size() ? parts[i].substr(0, 3) : parts[i];
        }
    }
    if (name.size() > kernelLimit) name.resize(kernelLimit);
    return name;
}

}  // namespace mirola
