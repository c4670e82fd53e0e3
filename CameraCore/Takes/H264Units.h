#pragma once
// H.264 access units that arrive already encoded, in the Annex B byte stream
// (units behind 00 00 01 start codes), made ready for storing as they are:
// cut into units, parameter sets apart, packed with 4-byte length prefixes.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Platform/MediaWriter/MediaWriter.h"

namespace mirola {

using Bytes = std::vector<uint8_t>;

// What the parameter sets describe: the avcC record (4-byte lengths) and the
// picture size read from the sequence parameter set.
struct H264Format {
    Bytes avcC;
    int width = 0;
    int height = 0;
    bool operator==(const H264Format&) const = default;
};

namespace H264Units {

struct Split {
    std::vector<Bytes> parameterSets;  // SPS (7) and PPS (8), in stream order
    std::vector<Bytes> picture;        // every other unit but delimiters (9)
};

std::vector<Bytes> nalUnits(std::span<const uint8_t> bytes);
Split split(std::span<const uint8_t> accessUnit);
// None for an empty list (silently) or sets that do not describe a stream
// (with the line "Mirola host: unusable SPS/PPS (<status>)" on standard output).
std::optional<H264Format> format(const std::vector<Bytes>& parameterSets);
// The units, each behind its length as 4 big-endian bytes; none when a unit
// is too long for that.
std::optional<EncodedPicture> sample(const std::vector<Bytes>& units, bool keyframe);

// The picture size a sequence parameter set gives, or none.
struct SpsSize {
    int width = 0;
    int height = 0;
};
std::optional<SpsSize> spsSize(std::span<const uint8_t> sps);

}  // namespace H264Units
}  // namespace mirola
