#pragma once
// What the camera extension reads about itself at start: its build number,
// its placeholder picture and the one program it takes frames from.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/MediaIO/MediaIO.h"
#include "Platform/Pixels/PixelBuffer.h"
#include "Shared/CameraContract.h"

namespace mirola::ExtensionResources {

// The extension's data files, in its data folder.
inline constexpr std::string_view placeholderFileName = "placeholder.bgra";
inline constexpr std::string_view appPathFileName = "mirola-camera.app";
// Test hook: the app program to admit instead of the one recorded at build
// time; honoured only when set, and logged at start.
inline constexpr std::string_view appOverrideVariable = "MIROLA_CAMERA_APP_EXECUTABLE";

// A build value as a signed 64-bit number: optional "+" or "-", then decimal
// digits and nothing else; 0 for anything else (empty, "1.2", out of range).
int64_t buildNumber(std::string_view text);

// Where the extension in `executableFolder` finds its data files: an
// installed one (<prefix>/bin) in <prefix>/lib/mirola, where the install puts
// them, so only programs lie in bin; a built one beside itself.
std::filesystem::path dataFolder(const std::filesystem::path& executableFolder);

// The camera's placeholder: the painted art, or the raw rows of the resource
// file (exactly width x height x 4 bytes, top row first), or, when that file
// is missing or of another size, a plain fill of the contract's background.
// None when no buffer can be had.
PixelBufferRef loadPlaceholder(const CameraDeviceSpec& spec, const std::filesystem::path& resource);

// The app program recorded in appPathFile: its first line, an absolute path,
// resolved to the form the kernel shows for a running program. None when the
// file is missing or holds no absolute path.
std::optional<std::filesystem::path> recordedApp(const std::filesystem::path& appPathFile);

// The app's signing id for a client running exactly the app program (also
// when an update replaced its file since the client started it); none for
// every other client, and for all when the app is unknown.
std::optional<std::string> signingIDFor(const mediaio::ClientIdentity& client,
                                        const std::optional<std::filesystem::path>& app);

}  // namespace mirola::ExtensionResources
