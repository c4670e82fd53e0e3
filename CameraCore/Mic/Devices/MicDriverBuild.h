#pragma once
// The plug-in built with the app: where it lies, the digest of its content
// taken when it was built, and the helper that installs it. Defined by the
// library mirola_mic_driver_build, generated after the plug-in is built.
#include <filesystem>
#include <system_error>

#include "CameraCore/Mic/Devices/MicDriverInstaller.h"
#include "Platform/Paths/Paths.h"

namespace mirola::MicDriverBuild {

extern const char* const bundlePath;
extern const char* const bundleDigestHex;
extern const char* const helperPath;

// Where an installed app keeps the plug-in and its helper: <prefix>/lib/mirola
// beside <prefix>/bin.
inline std::filesystem::path installedFolder(const std::filesystem::path& executable) {
    return executable.parent_path().parent_path() / "lib" / "mirola";
}

// The plug-in goes into the user's own plug-in folder: no administrator
// rights needed. It comes from beside the running app when that was
// installed with it (the build tree may be long gone), else from the build.
inline MicDriverInstaller::Settings settings(const std::filesystem::path& executable) {
    const auto folder = paths::dataDir() / "Plug-Ins" / "HAL";
    const auto beside = installedFolder(executable);
    std::error_code ec;
    if (!executable.empty() && std::filesystem::is_directory(beside / MicDriverScript::bundleName, ec) &&
        std::filesystem::exists(beside / "mirola-mic-helper", ec)) {
        return {beside / MicDriverScript::bundleName, bundleDigestHex, folder, beside / "mirola-mic-helper", false};
    }
    return {bundlePath, bundleDigestHex, folder, helperPath, false};
}

}  // namespace mirola::MicDriverBuild
