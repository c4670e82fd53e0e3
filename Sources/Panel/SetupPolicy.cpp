#include "Sources/Panel/SetupPolicy.h"

#include <filesystem>
#include <string>

namespace mirola {

bool AppLocation::isInApplications(std::string_view bundlePath, std::string_view applicationsFolder) {
    std::string path = std::filesystem::path(bundlePath).lexically_normal().string();
    constexpr std::string_view dataVolume = "/System/Volumes/Data/";
    if (path.starts_with(dataVolume)) path.erase(0, dataVolume.size() - 1);
    std::string folder(applicationsFolder);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    folder += '/';
    return path.starts_with(folder);
}

bool ActivationPolicy::cameraIsReady(ActivationState state, CameraAccess access) {
    return access == CameraAccess::granted && state == ActivationState::activated;
}

bool ActivationPolicy::mustMoveToApplications(const ActivationSnapshot& snapshot, bool inApplications) {
    switch (snapshot.state) {
        case ActivationState::unknown:
        case ActivationState::notInstalled: return !inApplications;
        case ActivationState::failed: return !inApplications || snapshot.errorCode == 3;
        default: return false;
    }
}

}  // namespace mirola
