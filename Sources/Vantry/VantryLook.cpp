/*
 * Works out what the Vantry window shows and says: spots, menus, labels, hints, small layout
 * drawings and the place of the tips. The functions compute their results from their arguments and
 * keep no state, so they can be called in any order. Scene geometry comes from
 * VantryGeometry::tiles on a common canvas, which callers here turn into fractions or scale down.
 * The spots from previewSpots feed acceptDrop, spotLabel and spotActions. Spot numbers count from
 * 0 in the data and from 1 in the words.
 */
#include "Sources/Vantry/VantryLook.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "CameraCore/Camera/CameraPipeline.h"
#include "CameraCore/Vantry/ComputerCamera.h"

namespace mirola::VantryLook {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

// roundMs turns NaN and infinity into 0 first, since casting those to an integer is undefined.
std::string num(double value) { return std::to_string(static_cast<long long>(roundMs(value))); }

// Whether `words` begin with `heading` (in any case, as whole words; a stop
// ending the heading aside).
bool beginsWith(const std::string& words, std::string heading) {
    while (!heading.empty() && (heading.back() == '.' || heading.back() == ' ')) heading.pop_back();
    // A heading of nothing but stops and spaces matches no words, rather than all of them.
    if (heading.empty() || words.size() < heading.size()) return false;
    for (size_t i = 0; i < heading.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(words[i])) != std::tolower(static_cast<unsigned char>(heading[i])))
            return false;
    }
    // The next character must not be a letter or digit: "Record" begins "Record every camera" but
    // not "Recording".
    return words.size() == heading.size() || !std::isalnum(static_cast<unsigned char>(words[heading.size()]));
}

}  // namespace

std::vector<PreviewSpot> previewSpots(bool vantryActive, const VantryScene& scene, const VantryControl& control,
                                      const std::vector<VantryDevice>& devices) {
    std::vector<PreviewSpot> out;
    // While one camera is cut to, there are no spots to arrange, so the list is empty.
    if (!vantryActive || scene.cut) return out;
    for (const auto& tile : VantryGeometry::tiles(scene, canvas)) {
        if (!tile.device) continue;
        auto spot = control.spot(*tile.device);
        if (!spot) continue;
        // The id stands in as the name when the device is missing from the list.
        std::string name = *tile.device;
        for (const auto& d : devices) {
            if (d.id == *tile.device) {
                name = d.name;
                break;
            }
        }
        // The rectangle is given as fractions of the canvas, so it fits a preview of whatever
        // size: a tile starting halfway across has x 0.5.
        out.push_back({*tile.device, name, static_cast<int>(*spot), control.spots(),
                       {tile.rect.x / canvas.width, tile.rect.y / canvas.height, tile.rect.width / canvas.width,
                        tile.rect.height / canvas.height}});
    }
    return out;
}

std::set<std::string> onProgram(bool vantryActive, const VantryScene& scene, const std::vector<std::string>& seated) {
    std::set<std::string> out;
    if (vantryActive) {
        for (const auto& tile : VantryGeometry::tiles(scene, canvas))
            if (tile.device) out.insert(*tile.device);
        return out;
    }
    // The computer shown alone is settled first; after that at most one seated device is named,
    // and the set may stay empty.
    if (ComputerCamera::showsAlone(scene)) return {std::string(ComputerCamera::id)};
    if (auto single = CameraPipeline::singleSourceDevice(scene, seated)) out.insert(*single);
    return out;
}

// Looks at the first dragged item alone. Dropping a device on its own spot, or an id that is not
// known, gives nothing.
std::optional<std::string> acceptDrop(const std::vector<std::string>& items, const PreviewSpot& spot,
                                      const std::vector<std::string>& known) {
    if (items.empty()) return std::nullopt;
    const auto& item = items.front();
    if (item == spot.device || !contains(known, item)) return std::nullopt;
    return item;
}

std::string spotLabel(const PreviewSpot& spot) {
    return spot.name + ", spot " + std::to_string(spot.spot + 1) + " of " + std::to_string(spot.of);
}

// Spot 0 is the big one where the layout has one, so it can appear under two titles. From the
// second of three spots the list is "Make big" (0), "Move to spot 1" (0) and "Move to spot 3" (2).
std::vector<SpotAction> spotActions(const PreviewSpot& spot, bool hasBigSpot) {
    std::vector<SpotAction> out;
    if (hasBigSpot && spot.spot != 0) out.push_back({"Make big", 0});
    for (int n = 0; n < spot.of; ++n)
        if (n != spot.spot) out.push_back({"Move to spot " + std::to_string(n + 1), n});
    return out;
}

ArrangeMenu arrangeMenu(const std::string& id, bool canRemove, const VantryScene& scene,
                        const VantryControl& control, bool hasBigSpot) {
    ArrangeMenu menu;
    menu.remove = canRemove;
    // A device outside the scene has no spot to move from and gets the remove entry alone.
    if (!contains(scene.cameras, id)) return menu;
    auto spot = control.spot(id);
    const auto at = [&](int n) { return spot && static_cast<int>(*spot) == n; };
    if (hasBigSpot) menu.makeBig = SpotAction{"Make big", 0, !at(0)};
    // Unlike spotActions, the current spot stays in the list, with its last field false. A device
    // without a spot gets true throughout.
    for (int n = 0; n < control.spots(); ++n) menu.moveTo.push_back({"Spot " + std::to_string(n + 1), n, !at(n)});
    return menu;
}

// The same test decides whether arrangeMenu offers moves, so dragging and the menu agree.
bool canDrag(const std::string& id, const VantryScene& scene) { return contains(scene.cameras, id); }

std::string_view pillText(bool vantryActive) { return vantryActive ? "On Mirola Camera" : "Turn on two cameras"; }

std::string keyRange(size_t devices) {
    if (devices <= 1) return "1";
    if (devices == 2) return "1 or 2";
    // Capped at 4, the highest digit keyFor accepts: six devices still give "1 to 4".
    return "1 to " + std::to_string(std::min<size_t>(devices, 4));
}

std::string hint(bool autoOn, const VantryScene& scene, size_t devices) {
    // Auto comes before the cut, so its tip shows even while one camera is alone on the program.
    if (autoOn) return std::string(VantryWords::autoTip);
    if (scene.cut) return "Press 0 to go back to the layout.";
    const auto k = keyRange(devices);
    switch (scene.layout) {
    case LayoutKind::pictureInPicture:
    case LayoutKind::mainStrip:
    case LayoutKind::mainTwo:
        // In these layouts a click promotes a camera within the layout; in the others below it
        // shows the camera alone.
        return "Click a camera to make it the big one. Press " + k + " to show one alone, and 0 to go back.";
    case LayoutKind::full:
    case LayoutKind::sideBySide:
    case LayoutKind::grid:
        break;
    }
    return "Click a camera, or press " + k + ", to show it alone. Press 0 to go back.";
}

std::optional<WindowKey> keyFor(char key) {
    if (key < '0' || key > '4') return std::nullopt;
    // The cast needs WindowKey's values to equal the digits 0 to 4.
    return static_cast<WindowKey>(key - '0');
}

size_t phoneCount(const std::vector<VantryDevice>& devices) {
    return static_cast<size_t>(std::count_if(devices.begin(), devices.end(), [](auto& d) { return !d.isComputer; }));
}

// The computer does not count: three phones and the computer still leave the add tile, a fourth
// phone removes it.
bool showsAddTile(const std::vector<VantryDevice>& devices) { return phoneCount(devices) <= 3; }

double rowWidth(const std::vector<VantryDevice>& devices) {
    const size_t n = devices.size() + (showsAddTile(devices) ? 1 : 0);
    // One gap fewer than tiles. With no devices the add tile still counts, giving one tile width
    // and no gap. The zero check keeps n - 1 from wrapping around.
    return n == 0 ? 0 : static_cast<double>(n) * tileWidth + static_cast<double>(n - 1) * tileGap;
}

std::string pictureLabel(const VantryDevice& device, int key) {
    return device.name + ", camera " + std::to_string(key);
}

std::string pictureHelp(const VantryDevice& device) {
    if (device.isComputer) return {};
    return device.cameraOn ? "Show " + device.name : "Camera is off";
}

// Camera off wins over everything else; a phone's own line is not used, while the computer's is
// shown as it stands.
std::string pictureStatus(const VantryDevice& device) {
    if (!device.cameraOn) return "Camera off";
    if (!device.isComputer) return "Not sending";
    return device.line ? *device.line : "Not running";
}

std::string computerLine(const VantryDevice& device, bool onProgram) {
    if (!device.cameraOn) return "Camera off";
    // The line is shortened to two outcomes: anything but allHiddenLine reads "Not running".
    if (device.line) return *device.line == ComputerCamera::allHiddenLine ? "All hidden" : "Not running";
    return onProgram ? "On Mirola Camera" : "";
}

// True in exactly the case where computerLine says "On Mirola Camera"; the two have to change
// together.
bool computerLineLit(const VantryDevice& device, bool onProgram) {
    return device.cameraOn && !device.line && onProgram;
}

// Covers the digits that keyFor maps to a camera; 0 goes back and has no badge.
bool showsKeyBadge(int key) { return key >= 1 && key <= 4; }

std::string switchHelp(std::string_view label, bool on) {
    std::string lower(label);
    // Taking unsigned char matters: tolower is undefined for the negative values a plain char can
    // hold.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return "Turn " + lower + (on ? " off" : " on");
}

std::string controlName(std::string_view control, const VantryDevice& device) {
    return std::string(control) + " of " + device.name;
}

// With fewer than two shown choices there is nothing to choose between, and the section stays
// away.
bool showsUseSection(const std::vector<CameraChoice>& choices) {
    return std::count_if(choices.begin(), choices.end(), [](auto& c) { return c.shown; }) >= 2;
}

// Halves round away from zero, so 12.5 becomes 13.
double roundMs(double ms) { return std::isfinite(ms) ? std::round(ms) : 0; }

std::string delayText(double ms) { return num(ms) + " ms"; }

std::string delayValue(double ms) { return num(ms) + " milliseconds"; }

std::string_view autoDelayHelp(bool autoDelay) {
    return autoDelay ? "Set the delay by hand" : "Line this mic up with the others";
}

// The finite check is needed because clamp would pass NaN through. Infinity gives an empty bar,
// not a full one.
double levelFill(double level) { return std::isfinite(level) ? std::clamp(level, 0.0, 1.0) : 0; }

std::string addDeviceWords(const std::string& code, const std::string& invite) {
    if (code.empty()) return "Add device";
    // Keeps the digits and puts a space between them, so "483-920" becomes "4 8 3 9 2 0".
    std::string digits;
    for (char c : code) {
        if (c < '0' || c > '9') continue;
        if (!digits.empty()) digits += ' ';
        digits += c;
    }
    if (!invite.empty())
        return "Add device. Scan the QR code with Mirola on your iPhone or iPad, or enter " + digits;
    return "Add device. Enter " + digits + " in Mirola";
}

std::string_view layoutName(LayoutKind kind) {
    switch (kind) {
    case LayoutKind::full: return "Full";
    case LayoutKind::sideBySide: return "Side by side";
    case LayoutKind::pictureInPicture: return "Picture in picture";
    case LayoutKind::grid: return "Grid";
    case LayoutKind::mainStrip: return "Main + strip";
    case LayoutKind::mainTwo: return "Main + two";
    }
    // Reached only by a value outside the listed kinds, since each case returns.
    return "";
}

// layoutDrawing fills its sample scene with this many cameras, so a wrong count would change the
// drawing.
int layoutCameras(LayoutKind kind) {
    switch (kind) {
    case LayoutKind::full: return 1;
    case LayoutKind::sideBySide:
    case LayoutKind::pictureInPicture: return 2;
    case LayoutKind::mainTwo: return 3;
    case LayoutKind::grid:
    case LayoutKind::mainStrip: return 4;
    }
    return 1;
}

std::string_view cornerName(Corner corner) {
    switch (corner) {
    case Corner::topLeft: return "Top left";
    case Corner::topRight: return "Top right";
    case Corner::bottomLeft: return "Bottom left";
    case Corner::bottomRight: return "Bottom right";
    }
    return "";
}

bool layoutSelected(LayoutKind kind, const VantryScene& scene, bool autoOn) {
    // During a cut no layout is marked as selected, unless auto is on.
    return kind == scene.layout && (!scene.cut || autoOn);
}

std::vector<MiniTile> layoutDrawing(LayoutKind kind, Corner corner, double width, double height) {
    VantryScene scene;
    scene.layout = kind;
    scene.corner = corner;
    for (int i = 1; i <= layoutCameras(kind); ++i) scene.cameras.push_back(std::to_string(i));
    // The 6 is a margin of 3 on both sides, matched by the + 3 in the offsets below.
    const double sx = (width - 6) / canvas.width, sy = (height - 6) / canvas.height;
    std::vector<MiniTile> out;
    int i = 0;
    for (const auto& tile : VantryGeometry::tiles(scene, canvas)) {
        // Tiles are inset by another half unit all round. In a drawing 46 wide, a tile spanning
        // the canvas starts at 3.5 and is 39 wide, ending at 42.5.
        VantryRect r{tile.rect.x * sx + 3 + 0.5, tile.rect.y * sy + 3 + 0.5, tile.rect.width * sx - 1,
                     tile.rect.height * sy - 1};
        // Marks the small pictures of picture in picture; this counts on the large one coming
        // first from tiles().
        out.push_back({r, kind == LayoutKind::pictureInPicture && i >= 1});
        ++i;
    }
    return out;
}

TipPoint tipPosition(const VantryRect& target, double width, double height) {
    const double midX = target.x + target.width / 2, midY = target.y + target.height / 2;
    // Keeps x at least 176 from both edges. Below a width of 352 both cannot hold and the
    // right-hand limit wins: a width of 300 gives 124.
    const double x = std::min(std::max(midX, 176.0), width - 176);
    double y;
    // A target taller than 40% of the window gets the tip at its middle. Otherwise the tip goes to
    // the roomier side, 91 away: in a height of 600, a target at 500 and 40 high gives 409, and
    // one at 20 gives 151.
    if (target.height > 0.4 * height) y = midY;
    else if (midY > 0.5 * height) y = target.y - 91;
    else y = target.y + target.height + 91;
    return {x, y};
}

bool tipGatePasses(const TipGate& gate) {
    // A tip already showing, a window without the keys or tips seen before each rule it out,
    // however many cameras are live.
    if (gate.tip || !gate.windowKey || gate.seen) return false;
    return gate.liveCameras >= 2 && !gate.busyRecording;
}

std::string tipCount(int index, int steps) { return std::to_string(index + 1) + " of " + std::to_string(steps); }

std::string tipCardLabel(int index, int steps, const std::string& title, const std::string& body) {
    // A step whose words begin with its heading ("Record", "Record every
    // camera here.") is read with its words alone, not the heading twice.
    const std::string said = beginsWith(body, title) ? body : title + " " + body;
    return "Vantry tips, step " + tipCount(index, steps) + ". " + said;
}

// Both conditions count: a camera switched off is left out even if its last picture is still
// around.
size_t liveCameraCount(const std::vector<VantryDevice>& devices, const std::set<std::string>& withPicture) {
    return static_cast<size_t>(std::count_if(devices.begin(), devices.end(),
                                             [&](auto& d) { return d.cameraOn && withPicture.count(d.id) > 0; }));
}

}  // namespace mirola::VantryLook
