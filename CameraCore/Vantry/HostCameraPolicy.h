#pragma once
// The same camera rules for a device that hosts the multi-camera program
// itself (a phone or tablet in host mode): its tile words name the device
// with a noun, its own camera joins the phones as one more device, and its
// capture size follows its heat and how many phones take part.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CameraCore/Vantry/ComputerCamera.h"

namespace mirola {

// The host device's thermal state.
enum class ThermalLevel { nominal, fair, serious, critical };

// What the host's own camera captures: its full size, a smaller one, or
// nothing.
enum class HostCaptureSize { full, reduced, off };

namespace HostCameraPolicy {

// Phones that take part at which, without keeping up, the host's camera
// steps down a size.
inline constexpr int64_t phonesForReduced = 4;

inline constexpr std::string_view deniedLine = "Camera access is off in Settings";

// The line under the host camera's tile; none while it runs. `noun` names
// the host device ("iPad", "phone"): "Off while this iPad cools down".
std::optional<std::string> tileLine(HostCameraState state, std::string_view noun);
// The phones, then the host camera's id when it is on.
std::vector<std::string> devices(const std::vector<std::string>& phones, const std::string& hostCamera,
                                 bool hostCameraOn);
// Off when critical; full while not serious and fewer than four phones take
// part, or the host keeps up; reduced otherwise.
HostCaptureSize capture(ThermalLevel thermal, int64_t phonesSeated, bool keptUp);

}  // namespace HostCameraPolicy
}  // namespace mirola
