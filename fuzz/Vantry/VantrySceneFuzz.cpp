// Saved scene text from the defaults file: reading never crashes, a scene
// that reads writes back to the same scene, and whatever it names lays out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "CameraCore/Vantry/VantryControl.h"
#include "CameraCore/Vantry/VantryGeometry.h"
#include "CameraCore/Vantry/VantryHints.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto scene = mirola::VantryScene::fromJson(text);
    if (scene) {
        const auto again = mirola::VantryScene::fromJson(scene->json());
        // Ids with broken UTF-8 are written with replacements; all else round-trips.
        if (!again || again->layout != scene->layout || again->corner != scene->corner ||
            again->cameras.size() != scene->cameras.size()) {
            std::abort();
        }
        const auto tiles = mirola::VantryGeometry::tiles(*scene, {1920, 1080});
        for (const auto& id : scene->cameras) mirola::VantryHints::replyHeaders(id, tiles, false, {});
    }
    mirola::VantryScene base;
    base.cameras = {"A", "B"};
    const mirola::VantryControl control(text, base);
    if (control.scene().cameras != base.cameras) std::abort();
    if (scene && (control.scene().layout != scene->layout || control.scene().corner != scene->corner)) std::abort();
    return 0;
}
