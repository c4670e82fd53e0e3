/*
 * Picks a camera of the computer, a format for it and the times it runs, in functions that keep no
 * state and work only from their arguments. A device list goes through eligible(), which drops
 * what may not serve; shown() then applies the user's choices, and choose() is meant to take one
 * camera from what is left. holdMs() and settledHoldMs() form a pair: the first computes a target
 * delay, the second decides whether to move to it.
 */
#include "CameraCore/Vantry/ComputerCamera.h"

#include <algorithm>
#include <cmath>

#include "Shared/CameraContract.h"

namespace mirola {

std::string_view rawValue(HostCameraState state) {
    switch (state) {
        case HostCameraState::running: return "running";
        case HostCameraState::denied: return "denied";
        case HostCameraState::busy: return "busy";
        case HostCameraState::paused: return "paused";
        case HostCameraState::tooHot: return "tooHot";
        case HostCameraState::failed: return "failed";
    }
    return "failed";
}

namespace ComputerCamera {

namespace {
bool isOurs(std::string_view text) {
    return text == CameraContract::deviceUID || text == CameraContract::portraitDeviceUID;
}
}  // namespace

std::vector<Description> eligible(const std::vector<Description>& cameras) {
    std::vector<Description> out;
    for (const auto& c : cameras) {
        if (c.kind != Kind::builtIn && c.kind != Kind::external) continue;
        if (c.continuity) continue;
        if (c.modelID.starts_with("iPhone") || c.modelID.starts_with("iPad")) continue;
        // Our own virtual cameras: showing one would feed the program into itself.
        if (c.name == CameraContract::deviceName || c.name == CameraContract::portraitDeviceName) continue;
        // The loopback device the camera extension writes is found by a label
        // that contains our camera's name, so any such software camera is ours.
        if (c.isVirtual && (c.name.find(CameraContract::deviceName) != std::string::npos ||
                            c.name.find(CameraContract::portraitDeviceName) != std::string::npos))
            continue;
        if (isOurs(c.uniqueID) || isOurs(c.modelID)) continue;
        out.push_back(c);
    }
    return out;
}

// A stored choice wins in both directions, so the user can hide a real camera or show a virtual
// one; without a choice, only cameras fed by software are hidden.
bool isShown(const Description& camera, const std::map<std::string, bool>& choices) {
    if (auto it = choices.find(camera.uniqueID); it != choices.end()) return it->second;
    return !camera.isVirtual;
}

std::vector<Description> shown(const std::vector<Description>& cameras, const std::map<std::string, bool>& choices) {
    std::vector<Description> out;
    for (const auto& c : eligible(cameras))
        if (isShown(c, choices)) out.push_back(c);
    return out;
}

std::optional<Description> choose(const std::vector<Description>& shownCameras, const std::optional<std::string>& saved) {
    // A saved camera that is hidden or gone is not in the list, so the search falls through to the
    // first built-in one, then to the first of any kind.
    if (saved) {
        for (const auto& c : shownCameras)
            if (c.uniqueID == *saved) return c;
    }
    for (const auto& c : shownCameras)
        if (c.kind == Kind::builtIn) return c;
    if (shownCameras.empty()) return std::nullopt;
    return shownCameras.front();
}

bool shouldCapture(bool settingOn, bool cameraChosen, int64_t phonesConnected, bool appUsesCamera, bool vantryOpen) {
    return settingOn && cameraChosen && phonesConnected > 0 && (appUsesCamera || vantryOpen);
}

bool delivers(bool settingOn, bool cameraChosen, HostCameraState state) {
    return settingOn && cameraChosen && state == HostCameraState::running;
}

std::optional<size_t> nearestFormat(const std::vector<Format>& formats) {
    if (formats.empty()) return std::nullopt;
    std::vector<size_t> candidates;
    for (size_t i = 0; i < formats.size(); ++i)
        if (formats[i].minFPS <= captureFPS && captureFPS <= formats[i].maxFPS) candidates.push_back(i);
    // When no range includes 30 fps, each format becomes a candidate, so a list that is not empty
    // gives a result and front() below is valid.
    if (candidates.empty())
        for (size_t i = 0; i < formats.size(); ++i) candidates.push_back(i);
    auto distance = [&](size_t i) {
        return std::llabs(formats[i].width - captureWidth) + std::llabs(formats[i].height - captureHeight);
    };
    auto area = [&](size_t i) { return formats[i].width * formats[i].height; };
    size_t best = candidates.front();
    for (size_t i : candidates) {
        // On equal distance the larger picture wins: 1280 x 720 and 2560 x 1440 are both 640 + 360
        // = 1000 away, and the second is taken. If the areas are equal too, the earlier index
        // stays.
        if (distance(i) < distance(best) || (distance(i) == distance(best) && area(i) > area(best))) best = i;
    }
    return best;
}

std::optional<std::string_view> tileLine(HostCameraState state) {
    switch (state) {
        case HostCameraState::running: return std::nullopt;
        case HostCameraState::denied: return deniedLine;
        case HostCameraState::busy: return busyLine;
        case HostCameraState::paused: return pausedLine;
        case HostCameraState::tooHot: return tooHotLine;
        case HostCameraState::failed: return failedLine;
    }
    return std::nullopt;
}

bool showsAlone(const VantryScene& scene) { return scene.cameras.size() == 1 && scene.cameras.front() == id; }

double holdMs(bool micInUse, double micPathDelayMs, bool mixing, double largestMicDelayMs) {
    if (!micInUse) return baseHoldMs;
    // The hold follows how far the microphone path strays from the normal 120 ms: a path of 200 ms
    // gives 200 - 120 + 150 = 230, and mixing with a largest delay of 40 ms makes it 270.
    double d = micPathDelayMs - normalMicDelayMs + baseHoldMs;
    if (mixing) d += largestMicDelayMs;
    // A value that is not a number would reach the picture clock; hold the base.
    if (!std::isfinite(d)) return baseHoldMs;
    return std::clamp(d, 0.0, maxHoldMs);
}

double settledHoldMs(double current, double target) {
    if (!std::isfinite(target)) return current;
    // With 150 held, a target of 180 is 30 away and ignored, while 190 is 40 away and taken whole.
    return std::abs(target - current) >= holdStepMs ? target : current;
}

}  // namespace ComputerCamera
}  // namespace mirola
