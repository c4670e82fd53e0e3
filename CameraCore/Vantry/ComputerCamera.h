#pragma once
// The computer's own camera as one more multi-camera device: which capture
// devices may serve, which the user shows or hides, which one is used, the
// capture format, when it should run, the lip-sync hold of its pictures and
// the words its tile shows. Pure rules; the capture controller applies them.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CameraCore/Vantry/VantryScene.h"

namespace mirola {

// What the computer's camera is doing, in the order the tile explains it.
enum class HostCameraState { running, denied, busy, paused, tooHot, failed };
std::string_view rawValue(HostCameraState state);

namespace ComputerCamera {

inline constexpr std::string_view id = "this-computer";

// builtIn: part of the computer; external: plugged in; continuity: a phone
// lent as a camera by the system; other: anything else.
enum class Kind { builtIn, external, continuity, other };

struct Description {
    std::string uniqueID;
    std::string name;
    std::string modelID;
    Kind kind = Kind::other;
    bool isVirtual = false;   // fed by software, not a sensor
    bool continuity = false;
    bool operator==(const Description&) const = default;
};

struct Format {
    int64_t width = 0;
    int64_t height = 0;
    double minFPS = 0;
    double maxFPS = 0;
    bool operator==(const Format&) const = default;
};

inline constexpr int64_t captureWidth = 1920;
inline constexpr int64_t captureHeight = 1080;
inline constexpr double captureFPS = 30;

// Settings keys.
inline constexpr std::string_view onKey = "computerCameraOn";
inline constexpr std::string_view shownKey = "computerCameraShown";
inline constexpr std::string_view chosenKey = "computerCameraID";

inline constexpr std::string_view allHiddenLine = "All cameras hidden. Show one in Cameras.";
// Access to a camera node comes from membership of the "video" group.
inline constexpr std::string_view deniedLine =
    "Camera access is off. Add your user to the \"video\" group, then log in again.";
inline constexpr std::string_view busyLine = "Another app is using the camera";
inline constexpr std::string_view pausedLine = "Paused while Mirola isn't full screen";
inline constexpr std::string_view tooHotLine = "Off while this computer cools down";
inline constexpr std::string_view failedLine = "The camera couldn't start";
inline constexpr std::string_view waitingLine = "Starts when a phone connects";

// Hold of the camera's pictures, milliseconds.
inline constexpr double baseHoldMs = 150;
inline constexpr double normalMicDelayMs = 120;
inline constexpr double maxHoldMs = 500;
inline constexpr double holdStepMs = 33;

std::vector<Description> eligible(const std::vector<Description>& cameras);
bool isShown(const Description& camera, const std::map<std::string, bool>& choices);
std::vector<Description> shown(const std::vector<Description>& cameras, const std::map<std::string, bool>& choices);
std::optional<Description> choose(const std::vector<Description>& shownCameras, const std::optional<std::string>& saved);

bool shouldCapture(bool settingOn, bool cameraChosen, int64_t phonesConnected, bool appUsesCamera, bool vantryOpen);
bool delivers(bool settingOn, bool cameraChosen, HostCameraState state);
// Index of the format nearest 1920 x 1080 that holds 30 fps; none without formats.
std::optional<size_t> nearestFormat(const std::vector<Format>& formats);
std::optional<std::string_view> tileLine(HostCameraState state);
bool showsAlone(const VantryScene& scene);

// The hold that keeps the camera in step with the phones' sound.
double holdMs(bool micInUse, double micPathDelayMs, bool mixing, double largestMicDelayMs);
// Moves only in steps of at least one frame, so the pictures do not stutter.
double settledHoldMs(double current, double target);

}  // namespace ComputerCamera
}  // namespace mirola
