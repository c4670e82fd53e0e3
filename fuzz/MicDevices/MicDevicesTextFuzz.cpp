// Texts from outside that the microphone device code reads: /proc cgroup
// lines, the install helper's refusal, plug-in version strings.
#include <cstddef>
#include <cstdint>
#include <string>

#include "CameraCore/Mic/Devices/MicDriverInstaller.h"
#include "CameraCore/Mic/Devices/RunningApps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto id = mirola::ProcRunningApps::flatpakID(text);
    if (id.size() > text.size()) __builtin_trap();
    const auto name = mirola::MicDriverInstaller::conflictName(text);
    if (name != "another plug-in" && text.find(name) == std::string::npos) __builtin_trap();
    // Two versions split at the first newline; the order must be consistent.
    const auto cut = text.find('\n');
    const std::string a = text.substr(0, cut), b = cut == std::string::npos ? std::string() : text.substr(cut + 1);
    const int ab = mirola::MicDriverPolicy::compareVersions(a, b), ba = mirola::MicDriverPolicy::compareVersions(b, a);
    if (ab != -ba || mirola::MicDriverPolicy::compareVersions(a, a) != 0) __builtin_trap();
    return 0;
}
