#pragma once
// Tells each phone, in the reply to its picture, the largest picture edge
// worth sending for the tile it occupies, so a phone in a small inset sends
// small pictures and the network and the decoder do less work.
#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CameraCore/Vantry/VantryGeometry.h"

namespace mirola {

struct VantryHints {
    static constexpr std::array<int, 4> edges{640, 960, 1280, 1920};
    static constexpr std::string_view header = "X-Mirola-Max-Edge";

    // The smallest edge class not below the rectangle's longer side; 640 for
    // no rectangle.
    static int maxEdge(const std::optional<VantryRect>& rect);

    // Always exactly one (header, value) pair. `tiles` are laid out on the
    // 1920 x 1080 program canvas; `seated` are the phones sending now.
    static std::vector<std::pair<std::string, std::string>> replyHeaders(std::string_view device,
                                                                        const std::vector<VantryTile>& tiles,
                                                                        bool fullSize,
                                                                        const std::set<std::string>& seated);
};

}  // namespace mirola
