#pragma once
// Lays a scene out as the tiles of the program picture. The camera pipeline
// uses it on the 1920 x 1080 program canvas and the window on its own view,
// so the drop spots always sit where the program draws the cameras.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CameraCore/Vantry/VantryScene.h"

namespace mirola {

// Canvas points, origin top-left, y growing downwards.
struct VantryRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const VantryRect&) const = default;
};

struct VantrySize {
    double width = 0;
    double height = 0;
    bool operator==(const VantrySize&) const = default;
};

// fill: the picture covers its tile, cropped. fit: the whole picture inside.
enum class TileFit { fill, fit };

struct VantryTile {
    std::optional<std::string> device;  // none: an empty slot, drawn as background
    VantryRect rect;
    TileFit fit = TileFit::fill;
    bool operator==(const VantryTile&) const = default;
};

struct VantryGeometry {
    static constexpr double gap = 8;
    static constexpr double pipWidthFraction = 0.3;
    static constexpr double pipInset = 32;
    static constexpr double stripWidthFraction = 0.25;
    static constexpr int stripSlots = 3;
    static constexpr double mainTwoFraction = 2.0 / 3.0;
    static constexpr std::array<uint8_t, 3> backgroundRGB{22, 24, 31};

    // Tiles in drawing order (picture-in-picture insets come after the big
    // camera). A canvas without area (or not finite) has no tiles.
    static std::vector<VantryTile> tiles(const VantryScene& scene, VantrySize canvas);
};

}  // namespace mirola
