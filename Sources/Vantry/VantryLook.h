#pragma once
// What the Vantry window shows and offers, worked out from the model's
// published values without any drawing, so the rules can be checked on their
// own and the widgets stay thin.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "CameraCore/Vantry/VantryControl.h"
#include "CameraCore/Vantry/VantryGeometry.h"
#include "Sources/Vantry/VantryModel.h"

namespace mirola {

// One drop spot over the program picture; rect in fractions of the canvas.
struct PreviewSpot {
    std::string device;
    std::string name;
    int spot = 0;
    int of = 0;
    VantryRect rect;
    bool operator==(const PreviewSpot&) const = default;
};

// An accessibility action or menu item: a title and the spot it moves to
// (spot 0 for "Make big").
struct SpotAction {
    std::string title;
    int toSpot = 0;
    bool enabled = true;
    bool operator==(const SpotAction&) const = default;
};

struct ArrangeMenu {
    bool remove = false;                 // "Remove camera"
    std::optional<SpotAction> makeBig;   // "Make big"
    std::vector<SpotAction> moveTo;      // "Move to spot" items
    bool operator==(const ArrangeMenu&) const = default;
};

enum class WindowKey { uncut, cut1, cut2, cut3, cut4 };

struct TipPoint {
    double x = 0;
    double y = 0;
    bool operator==(const TipPoint&) const = default;
};

struct TipGate {
    std::optional<int> tip;
    bool windowKey = false;
    bool seen = false;
    int liveCameras = 0;
    bool busyRecording = false;
};

namespace VantryLook {

inline constexpr VantrySize canvas{1920, 1080};
inline constexpr std::string_view title = "Mirola Vantry";
inline constexpr std::string_view programLabel = "What the call sees";
inline constexpr std::string_view tipsSeenKey = "vantryTipsSeen";
inline constexpr double tileWidth = 196, tileHeight = 214, tileGap = 12;
inline constexpr double width = 880, height = 840, minWidth = 852, minHeight = 700;

// Spots and devices on the program.
std::vector<PreviewSpot> previewSpots(bool vantryActive, const VantryScene& scene, const VantryControl& control,
                                      const std::vector<VantryDevice>& devices);
std::set<std::string> onProgram(bool vantryActive, const VantryScene& scene, const std::vector<std::string>& seated);
// The id a drop moves, or none when the drop is refused.
std::optional<std::string> acceptDrop(const std::vector<std::string>& items, const PreviewSpot& spot,
                                      const std::vector<std::string>& known);
std::string spotLabel(const PreviewSpot& spot);
std::vector<SpotAction> spotActions(const PreviewSpot& spot, bool hasBigSpot);
ArrangeMenu arrangeMenu(const std::string& id, bool canRemove, const VantryScene& scene,
                        const VantryControl& control, bool hasBigSpot);
bool canDrag(const std::string& id, const VantryScene& scene);

// Bar, hint and keys.
std::string_view pillText(bool vantryActive);
std::string keyRange(size_t devices);
std::string hint(bool autoOn, const VantryScene& scene, size_t devices);
std::optional<WindowKey> keyFor(char key);

// Tile row.
size_t phoneCount(const std::vector<VantryDevice>& devices);
bool showsAddTile(const std::vector<VantryDevice>& devices);
// Width the row needs; the window scrolls the row when it is wider than it has.
double rowWidth(const std::vector<VantryDevice>& devices);

// Tiles.
std::string pictureLabel(const VantryDevice& device, int key);
std::string pictureHelp(const VantryDevice& device);
std::string pictureStatus(const VantryDevice& device);
std::string computerLine(const VantryDevice& device, bool onProgram);
bool computerLineLit(const VantryDevice& device, bool onProgram);
bool showsKeyBadge(int key);
std::string switchHelp(std::string_view label, bool on);
// A tile's control as assistive tools name it, with the device it acts on:
// "Camera of Ana's iPhone".
std::string controlName(std::string_view control, const VantryDevice& device);
bool showsUseSection(const std::vector<CameraChoice>& choices);

// Controls.
double roundMs(double ms);
std::string delayText(double ms);
std::string delayValue(double ms);
std::string_view autoDelayHelp(bool autoDelay);
double levelFill(double level);
std::string addDeviceWords(const std::string& code, const std::string& invite);
std::string_view layoutName(LayoutKind kind);
int layoutCameras(LayoutKind kind);
std::string_view cornerName(Corner corner);
bool layoutSelected(LayoutKind kind, const VantryScene& scene, bool autoOn);
// The miniature's rectangles in a W x H drawing, and whether each is bright.
struct MiniTile {
    VantryRect rect;
    bool bright = false;
    bool operator==(const MiniTile&) const = default;
};
std::vector<MiniTile> layoutDrawing(LayoutKind kind, Corner corner, double width, double height);

// Tips.
TipPoint tipPosition(const VantryRect& target, double width, double height);
// True when the walkthrough should open by itself now.
bool tipGatePasses(const TipGate& gate);
std::string tipCount(int index, int steps);
std::string tipCardLabel(int index, int steps, const std::string& title, const std::string& body);
size_t liveCameraCount(const std::vector<VantryDevice>& devices, const std::set<std::string>& withPicture);

}  // namespace VantryLook
}  // namespace mirola
