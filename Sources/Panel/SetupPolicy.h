#pragma once
// The small rules that say whether the app runs from its installed folder
// and whether the camera half of setup is done. Plain values in and out.
#include <string_view>

#include "Sources/AppCore/ActivationPolicy.h"
#include "Sources/AppCore/CameraInstaller.h"

namespace mirola {

namespace AppLocation {
// Whether a bundle path lies inside the applications folder (default
// "/Applications"; the app passes its installed bin folder). The path is
// standardised lexically first ("." and ".." removed, links not followed),
// and the data-volume alias "/System/Volumes/Data/..." counts as "/...".
bool isInApplications(std::string_view bundlePath, std::string_view applicationsFolder = "/Applications");
}  // namespace AppLocation

namespace ActivationPolicy {
// The camera step of setup is done: the extension is on and cameras may be used.
bool cameraIsReady(ActivationState state, CameraAccess access);
// The app must be moved into the applications folder before the extension
// can be turned on (error 3 is the extension manager's "unsupported place").
bool mustMoveToApplications(const ActivationSnapshot& snapshot, bool inApplications);
}  // namespace ActivationPolicy

}  // namespace mirola
