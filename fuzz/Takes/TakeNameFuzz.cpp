// Device and tile names as phones send them, made fit for file names: the
// result is valid UTF-8 of at most 120 bytes with no slash, colon or control
// character, and making it safe again changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "CameraCore/Takes/TakeFolders.h"
#include "Platform/Text/Text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace mirola;
    const std::string name(reinterpret_cast<const char*>(data), size);
    const std::string safe = TakeName::safe(name);
    if (safe.size() > TakeName::maxNameBytes || !text::isValidUtf8(safe)) std::abort();
    for (unsigned char c : safe)
        if (c == '/' || c == ':' || c < 0x20 || c == 0x7F) std::abort();
    // A camera file named by the safe name makes it safe again inside: the
    // name must come back unchanged.
    static const TakeName take("1 Jan 00.00");
    static const std::string camera = take.camera(1, "");
    const std::string file = take.camera(1, safe);
    if (file.find('/') != std::string::npos) std::abort();
    if (safe.empty() ? file != camera : file.compare(camera.size(), std::string::npos, " (" + safe + ")") != 0)
        std::abort();
    return 0;
}
