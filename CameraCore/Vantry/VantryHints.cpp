/*
 * Finds the tile that shows the device and rounds its longer side up to one of four edge classes,
 * sent as a single reply header.
 */
#include "CameraCore/Vantry/VantryHints.h"

#include <algorithm>
#include <cmath>

namespace mirola {

int VantryHints::maxEdge(const std::optional<VantryRect>& rect) {
    if (!rect) return edges.front();
    const double longer = std::max(rect->width, rect->height);
    // NaN fails every comparison below and would otherwise come out as the largest class.
    if (std::isnan(longer)) return edges.front();
    for (int edge : edges) {
        // The bound is inclusive: a longer side of 1280 gives 1280, while 1281 gives 1920, as does
        // anything larger.
        if (longer <= edge) return edge;
    }
    return edges.back();
}

std::vector<std::pair<std::string, std::string>> VantryHints::replyHeaders(std::string_view device,
                                                                          const std::vector<VantryTile>& tiles,
                                                                          bool fullSize,
                                                                          const std::set<std::string>& seated) {
    const auto shows = [&](const VantryTile& tile) { return tile.device && *tile.device == device; };
    const auto first = std::find_if(tiles.begin(), tiles.end(), shows);
    const bool isSeated = seated.find(std::string(device)) != seated.end();

    int edge = 0;
    // Full size counts only for a seated or shown device; any other still gets 640.
    if (fullSize && (isSeated || first != tiles.end())) {
        edge = edges.back();
    } else {
        edge = maxEdge(first != tiles.end() ? std::optional<VantryRect>(first->rect) : std::nullopt);
    }
    return {{std::string(header), std::to_string(edge)}};
}

}  // namespace mirola
