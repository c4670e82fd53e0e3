/*
 * Two stateless checks on the activation state, one joined with camera access, the other with the
 * app's location.
 */
#include "Sources/Panel/SetupPolicy.h"

namespace mirola {

bool ActivationPolicy::cameraIsReady(ActivationState state, CameraAccess access) {
    return access == CameraAccess::granted && state == ActivationState::activated;
}

bool ActivationPolicy::mustMoveToApplications(const ActivationSnapshot& snapshot, bool inApplications) {
    switch (snapshot.state) {
        case ActivationState::unknown:
        case ActivationState::notInstalled: return !inApplications;
        // Error 3 asks for the move even when inApplications is true.
        case ActivationState::failed: return !inApplications || snapshot.errorCode == 3;
        default: return false;
    }
}

}  // namespace mirola
