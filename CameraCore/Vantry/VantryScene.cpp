/*
 * Translates layouts and corners to their texts and back through two tables, and writes and reads
 * whole scenes as JSON on top of them. Both directions search the same table, so a layout or
 * corner text that is written is also accepted when read. Reading fills a local scene and hands it
 * out only after every member has passed its check.
 */
#include "CameraCore/Vantry/VantryScene.h"

#include <nlohmann/json.hpp>

#include "Platform/Json/Json.h"

namespace mirola {

namespace {

struct LayoutInfo {
    LayoutKind kind;
    std::string_view raw;
    int spots;
};

// Searched by kind or text, so the order matters only for the second row, which info() falls back
// on.
constexpr std::array<LayoutInfo, 6> layoutTable{{
    {LayoutKind::full, "full", 1},
    {LayoutKind::sideBySide, "sideBySide", 2},
    {LayoutKind::pictureInPicture, "pictureInPicture", 4},
    {LayoutKind::grid, "grid", 4},
    {LayoutKind::mainStrip, "mainStrip", 4},
    {LayoutKind::mainTwo, "mainTwo", 3},
}};

constexpr std::array<std::pair<Corner, std::string_view>, 4> cornerTable{{
    {Corner::topLeft, "topLeft"},
    {Corner::topRight, "topRight"},
    {Corner::bottomLeft, "bottomLeft"},
    {Corner::bottomRight, "bottomRight"},
}};

const LayoutInfo& info(LayoutKind layout) {
    for (const auto& entry : layoutTable) {
        if (entry.kind == layout) return entry;
    }
    // Reached only by a value without a row, such as a number cast to LayoutKind; it then counts
    // as sideBySide with 2 spots.
    return layoutTable[1];
}

// A member that must be a text, or absent / null.
bool readOptionalText(const nlohmann::json& object, const char* key, std::optional<std::string>& out) {
    // False means a wrong type, not a missing member: null leaves `out` untouched and succeeds,
    // while a number fails the whole scene.
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

}  // namespace

std::string_view rawValue(LayoutKind layout) { return info(layout).raw; }

std::optional<LayoutKind> layoutKindFromRaw(std::string_view raw) {
    for (const auto& entry : layoutTable) {
        if (entry.raw == raw) return entry.kind;
    }
    return std::nullopt;
}

int spots(LayoutKind layout) { return info(layout).spots; }

bool hasBigSpot(LayoutKind layout) {
    // Written as exclusions, so a layout added later has a big spot unless it is named here.
    return layout != LayoutKind::sideBySide && layout != LayoutKind::grid;
}

std::string_view rawValue(Corner corner) {
    for (const auto& [kind, raw] : cornerTable) {
        if (kind == corner) return raw;
    }
    return "bottomRight";
}

std::optional<Corner> cornerFromRaw(std::string_view raw) {
    for (const auto& [kind, text] : cornerTable) {
        if (text == raw) return kind;
    }
    return std::nullopt;
}

std::string VantryScene::json() const {
    // The ordered type keeps members as inserted; nlohmann's plain json would sort them by key.
    nlohmann::ordered_json object;
    object["layout"] = std::string(rawValue(layout));
    // Set before the loop so that a scene without cameras still writes an empty array; fromJson
    // refuses a scene lacking the member.
    object["cameras"] = nlohmann::ordered_json::array();
    for (const auto& id : cameras) object["cameras"].push_back(id);
    if (main) object["main"] = *main;
    object["corner"] = std::string(rawValue(corner));
    if (cut) object["cut"] = *cut;
    // Ids come from phones: a broken UTF-8 sequence is replaced, not thrown on.
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<VantryScene> VantryScene::fromJson(std::string_view text) {
    const auto object = json::parseMembers(text, {"layout", "cameras", "corner", "main", "cut"});
    if (object.is_discarded() || !object.is_object()) return std::nullopt;

    const auto layoutIt = object.find("layout");
    const auto camerasIt = object.find("cameras");
    const auto cornerIt = object.find("corner");
    if (layoutIt == object.end() || camerasIt == object.end() || cornerIt == object.end()) return std::nullopt;
    // Checked before the get_ref calls below, which throw on a value of another type.
    if (!layoutIt->is_string() || !camerasIt->is_array() || !cornerIt->is_string()) return std::nullopt;

    VantryScene scene;
    const auto layout = layoutKindFromRaw(layoutIt->get_ref<const std::string&>());
    const auto corner = cornerFromRaw(cornerIt->get_ref<const std::string&>());
    if (!layout || !corner) return std::nullopt;
    scene.layout = *layout;
    scene.corner = *corner;
    for (const auto& id : *camerasIt) {
        // One id that is not a text rejects the scene; order and duplicates are kept as read.
        if (!id.is_string()) return std::nullopt;
        scene.cameras.push_back(id.get<std::string>());
    }
    if (!readOptionalText(object, "main", scene.main)) return std::nullopt;
    if (!readOptionalText(object, "cut", scene.cut)) return std::nullopt;
    return scene;
}

}  // namespace mirola
