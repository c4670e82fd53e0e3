// Encoded pictures as a phone sends them: cutting, splitting and reading the
// parameter sets never fail, and a format, once made, describes a sane size.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "CameraCore/Takes/H264Units.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace mirola;
    static const bool quiet = [] { return std::freopen("/dev/null", "w", stdout) != nullptr; }();
    (void)quiet;
    const std::span<const uint8_t> bytes(data, size);
    for (const auto& unit : H264Units::nalUnits(bytes))
        if (unit.empty() || unit.size() > size) std::abort();
    const auto split = H264Units::split(bytes);
    if (const auto format = H264Units::format(split.parameterSets)) {
        if (format->width <= 0 || format->height <= 0 || format->width > 16384 || format->height > 32768) std::abort();
        if (format->avcC.size() < 7 || format->avcC[0] != 1) std::abort();
    }
    if (const auto sample = H264Units::sample(split.picture, true)) {
        size_t total = 0;
        for (const auto& unit : split.picture) total += unit.size() + 4;
        if (sample->data->size() != total) std::abort();
    }
    return 0;
}
