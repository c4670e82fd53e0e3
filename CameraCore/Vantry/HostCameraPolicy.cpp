/*
 * Answers for a host device some of what ComputerCamera answers for a computer, borrowing its
 * states and several of its lines, and adds a device list and a capture size chosen from heat and
 * load.
 */
#include "CameraCore/Vantry/HostCameraPolicy.h"

namespace mirola {

namespace HostCameraPolicy {

std::optional<std::string> tileLine(HostCameraState state, std::string_view noun) {
    switch (state) {
        case HostCameraState::running: return std::nullopt;
        // The bare name finds this namespace's own line, not the ComputerCamera one about the
        // group.
        case HostCameraState::denied: return std::string(deniedLine);
        case HostCameraState::busy: return std::string(ComputerCamera::busyLine);
        case HostCameraState::paused: return std::string(ComputerCamera::pausedLine);
        case HostCameraState::tooHot: return "Off while this " + std::string(noun) + " cools down";
        case HostCameraState::failed: return std::string(ComputerCamera::failedLine);
    }
    return std::nullopt;
}

std::vector<std::string> devices(const std::vector<std::string>& phones, const std::string& hostCamera,
                                 bool hostCameraOn) {
    std::vector<std::string> out = phones;
    if (hostCameraOn) out.push_back(hostCamera);
    return out;
}

HostCaptureSize capture(ThermalLevel thermal, int64_t phonesSeated, bool keptUp) {
    if (thermal == ThermalLevel::critical) return HostCaptureSize::off;
    // Keeping up lifts the phone limit but not the heat limit: at fair, four phones with keptUp
    // give full; at serious, even one phone gives reduced.
    if (thermal != ThermalLevel::serious && (phonesSeated < phonesForReduced || keptUp)) return HostCaptureSize::full;
    return HostCaptureSize::reduced;
}

}  // namespace HostCameraPolicy
}  // namespace mirola
