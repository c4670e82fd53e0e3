/*
 * Turns a scene and a canvas size into the rectangles its cameras fill, measured from the top left
 * corner. tiles() first settles the cases that show a single picture, then finds the big camera
 * and hands over to the helper for the layout, which appends its tiles to the shared output list.
 * Sizes are rounded down, and where a layout has a portrait form it is used on a canvas narrower
 * than it is high.
 */
#include "CameraCore/Vantry/VantryGeometry.h"

#include <algorithm>
#include <cmath>

namespace mirola {

namespace {

using G = VantryGeometry;

bool contains(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Past the end the tile has no device, so a layout keeps its shape with fewer cameras than places.
std::optional<std::string> at(const std::vector<std::string>& ids, size_t i) {
    if (i < ids.size()) return ids[i];
    return std::nullopt;
}

// Tiny canvases (layout miniatures) can leave less than a gap: a tile then
// shrinks to nothing rather than getting a negative size.
VantryTile tile(std::optional<std::string> device, double x, double y, double w, double h,
                TileFit fit = TileFit::fill) {
    return VantryTile{std::move(device), VantryRect{x, y, std::max(w, 0.0), std::max(h, 0.0)}, fit};
}

void sideBySide(const VantryScene& scene, double W, double H, bool portrait, std::vector<VantryTile>& out) {
    if (portrait) {
        // Both halves get the same rounded size: a height of 1001 with a gap of 10 would give 495
        // each, and the odd pixel stays free at the far edge.
        const double h = std::floor((H - G::gap) * 0.5);
        out.push_back(tile(at(scene.cameras, 0), 0, 0, W, h));
        out.push_back(tile(at(scene.cameras, 1), 0, h + G::gap, W, h));
    } else {
        const double w = std::floor((W - G::gap) * 0.5);
        out.push_back(tile(at(scene.cameras, 0), 0, 0, w, H));
        out.push_back(tile(at(scene.cameras, 1), w + G::gap, 0, w, H));
    }
}

void pictureInPicture(const VantryScene& scene, const std::string& big, const std::vector<std::string>& others,
                      double W, double H, bool portrait, std::vector<VantryTile>& out) {
    out.push_back(tile(big, 0, 0, W, H));
    const double w = std::floor(W * G::pipWidthFraction);
    // The small tile is 9:16 in portrait and 16:9 otherwise, as 0.0625 is 1/16: a width of 480
    // gives a height of 270, and in portrait 270 gives 480.
    const double h = portrait ? std::floor(w * 16 / 9) : std::floor(w * 9 * 0.0625);
    const bool left = scene.corner == Corner::topLeft || scene.corner == Corner::bottomLeft;
    const bool top = scene.corner == Corner::topLeft || scene.corner == Corner::topRight;
    const double x = left ? G::pipInset : W - G::pipInset - w;
    // The stack grows away from its corner, down from the top or up from the bottom, one tile
    // height and gap at a time. Only real cameras get a small tile here, three at most.
    for (size_t k = 0; k < others.size() && k < 3; ++k) {
        const double step = static_cast<double>(k) * (h + G::gap);
        const double y = top ? G::pipInset + step : (H - G::pipInset - h) - step;
        out.push_back(tile(others[k], x, y, w, h));
    }
}

void grid(const VantryScene& scene, double W, double H, std::vector<VantryTile>& out) {
    const double w = std::floor((W - G::gap) * 0.5);
    const double h = std::floor((H - G::gap) * 0.5);
    // i % 2 is the column and i / 2 the row, so the third camera (i = 2) starts the second row.
    // Main plays no part, and a fifth camera gets no tile.
    for (size_t i = 0; i < 4; ++i) {
        out.push_back(tile(at(scene.cameras, i), static_cast<double>(i % 2) * (w + G::gap),
                           static_cast<double>(i / 2) * (h + G::gap), w, h));
    }
}

void mainStrip(const std::string& big, const std::vector<std::string>& others, double W, double H, bool portrait,
               std::vector<VantryTile>& out) {
    if (portrait) {
        const double s = std::floor(H * G::stripWidthFraction);
        const double m = H - s - G::gap;
        out.push_back(tile(big, 0, 0, W, m));
        const double slot = std::floor((W - 2 * G::gap) / G::stripSlots);
        out.push_back(tile(at(others, 0), 0, m + G::gap, slot, s));
        out.push_back(tile(at(others, 1), slot + G::gap, m + G::gap, slot, s));
        // The last tile takes what rounding left over, so the strip ends flush with the canvas.
        out.push_back(tile(at(others, 2), 2 * (slot + G::gap), m + G::gap, W - 2 * (slot + G::gap), s));
    } else {
        const double s = std::floor(W * G::stripWidthFraction);
        const double m = W - s - G::gap;
        out.push_back(tile(big, 0, 0, m, H));
        const double slot = std::floor((H - 2 * G::gap) / G::stripSlots);
        out.push_back(tile(at(others, 0), m + G::gap, 0, s, slot));
        out.push_back(tile(at(others, 1), m + G::gap, slot + G::gap, s, slot));
        out.push_back(tile(at(others, 2), m + G::gap, 2 * (slot + G::gap), s, H - 2 * (slot + G::gap)));
    }
}

void mainTwo(const std::string& big, const std::vector<std::string>& others, double W, double H, bool portrait,
             std::vector<VantryTile>& out) {
    if (portrait) {
        const double b = std::floor((H - G::gap) * G::mainTwoFraction);
        const double w = std::floor((W - G::gap) * 0.5);
        out.push_back(tile(big, 0, 0, W, b));
        out.push_back(tile(at(others, 0), 0, b + G::gap, w, H - b - G::gap));
        out.push_back(tile(at(others, 1), w + G::gap, b + G::gap, W - w - G::gap, H - b - G::gap));
    } else {
        const double b = std::floor((W - G::gap) * G::mainTwoFraction);
        // Only the first of the two is rounded: at a height of 1001 and a gap of 10 it would be
        // 495 and the second 496, which fills the side. Further cameras are left out.
        const double h = std::floor((H - G::gap) * 0.5);
        out.push_back(tile(big, 0, 0, b, H));
        out.push_back(tile(at(others, 0), b + G::gap, 0, W - b - G::gap, h));
        out.push_back(tile(at(others, 1), b + G::gap, h + G::gap, W - b - G::gap, H - h - G::gap));
    }
}

}  // namespace

std::vector<VantryTile> VantryGeometry::tiles(const VantryScene& scene, VantrySize canvas) {
    std::vector<VantryTile> out;
    const double W = canvas.width;
    const double H = canvas.height;
    if (scene.cameras.empty()) return out;
    // NaN would pass both comparisons with zero, so it needs the isfinite test.
    if (!std::isfinite(W) || !std::isfinite(H) || W <= 0 || H <= 0) return out;

    // A cut to a camera that is not in the scene is ignored; a valid one takes the whole canvas
    // whatever the layout.
    if (scene.cut && contains(scene.cameras, *scene.cut)) {
        out.push_back(tile(*scene.cut, 0, 0, W, H, TileFit::fit));
        return out;
    }
    const std::string big = scene.main && contains(scene.cameras, *scene.main) ? *scene.main : scene.cameras.front();
    if (scene.cameras.size() == 1) {
        out.push_back(tile(big, 0, 0, W, H, TileFit::fit));
        return out;
    }
    std::vector<std::string> others;
    for (const auto& id : scene.cameras) {
        if (id != big) others.push_back(id);
    }

    // A square canvas counts as landscape.
    const bool portrait = W < H;
    switch (scene.layout) {
        case LayoutKind::full: out.push_back(tile(big, 0, 0, W, H, TileFit::fit)); break;
        case LayoutKind::sideBySide: sideBySide(scene, W, H, portrait, out); break;
        case LayoutKind::pictureInPicture: pictureInPicture(scene, big, others, W, H, portrait, out); break;
        case LayoutKind::grid: grid(scene, W, H, out); break;
        case LayoutKind::mainStrip: mainStrip(big, others, W, H, portrait, out); break;
        case LayoutKind::mainTwo: mainTwo(big, others, W, H, portrait, out); break;
    }
    return out;
}

}  // namespace mirola
