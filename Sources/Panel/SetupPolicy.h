#pragma once
// The small rules that say whether the camera half of setup is done and
// whether the app must first be installed. Plain values in and out.
#include "Sources/AppCore/ActivationPolicy.h"
#include "Sources/AppCore/CameraInstaller.h"

namespace mirola {

namespace ActivationPolicy {
// The camera step of setup is done: the extension is on and cameras may be used.
bool cameraIsReady(ActivationState state, CameraAccess access);
// The app must be moved into the applications folder before the extension
// can be turned on (error 3 is the extension manager's "unsupported place").
bool mustMoveToApplications(const ActivationSnapshot& snapshot, bool inApplications);
}  // namespace ActivationPolicy

}  // namespace mirola
