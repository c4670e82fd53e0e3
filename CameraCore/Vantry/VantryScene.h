#pragma once
// The vocabulary of the multi-camera program: which layout, which cameras,
// the big camera, the picture-in-picture corner and the camera shown alone.
// Shared by the scene control, the geometry, the program inputs, the camera
// pipeline and the command server.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirola {

enum class LayoutKind { full, sideBySide, pictureInPicture, grid, mainStrip, mainTwo };

// In the order the window's layout row shows them.
inline constexpr std::array<LayoutKind, 6> allLayoutKinds{
    LayoutKind::full,      LayoutKind::sideBySide, LayoutKind::pictureInPicture,
    LayoutKind::grid,      LayoutKind::mainStrip,  LayoutKind::mainTwo};

std::string_view rawValue(LayoutKind layout);
std::optional<LayoutKind> layoutKindFromRaw(std::string_view raw);
// Places a camera can be moved to by hand.
int spots(LayoutKind layout);
// Every layout but sideBySide and grid gives one camera the big spot.
bool hasBigSpot(LayoutKind layout);

enum class Corner { topLeft, topRight, bottomLeft, bottomRight };

std::string_view rawValue(Corner corner);
std::optional<Corner> cornerFromRaw(std::string_view raw);

struct VantryScene {
    LayoutKind layout = LayoutKind::sideBySide;
    std::vector<std::string> cameras;  // device ids in display order
    std::optional<std::string> main;   // the big camera
    Corner corner = Corner::bottomRight;
    std::optional<std::string> cut;    // shown alone, whatever the layout

    bool operator==(const VantryScene&) const = default;

    // {"layout":..,"cameras":[..],"main":..,"corner":..,"cut":..}, members in
    // that order, "main" and "cut" only when set.
    std::string json() const;
    // Needs "layout", "cameras" (texts) and "corner" with known values, in any
    // member order; "main" and "cut" may be absent or null. Anything else
    // malformed gives none, never a partly read scene.
    static std::optional<VantryScene> fromJson(std::string_view text);
};

}  // namespace mirola
