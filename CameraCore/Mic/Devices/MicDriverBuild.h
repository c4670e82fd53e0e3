#pragma once
// The plug-in built with the app: where it lies, the digest of its content
// taken when it was built, and the helper that installs it. Defined by the
// library mirola_mic_driver_build, generated after the plug-in is built.
#include "CameraCore/Mic/Devices/MicDriverInstaller.h"
#include "Platform/Paths/Paths.h"

namespace mirola::MicDriverBuild {

extern const char* const bundlePath;
extern const char* const bundleDigestHex;
extern const char* const helperPath;

// The user's own plug-in folder: no administrator rights needed.
inline MicDriverInstaller::Settings settings() {
    return {bundlePath, bundleDigestHex, paths::dataDir() / "Plug-Ins" / "HAL", helperPath, false};
}

}  // namespace mirola::MicDriverBuild
