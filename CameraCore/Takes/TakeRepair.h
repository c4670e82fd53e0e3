#pragma once
// Parts of a take are fragmented movies: ftyp, moov, then moof+mdat pairs.
// A part cut short by a crash or a full disk ends in a torn box; repair cuts
// it back to its last whole fragment. TakeMetadata makes the creation date
// every file of a take carries.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/MediaWriter/MediaWriter.h"

namespace mirola {

namespace TakeRepair {

struct Box {
    std::string type;
    int64_t start = 0;
    int64_t end = 0;  // past the last byte; file length + 1 when the box runs past the end
    bool closedIn(int64_t length) const { return end <= length; }
};

// Top-level boxes in file order; the walk stops at the first header it
// cannot use.
std::vector<Box> boxes(std::span<const uint8_t> bytes);

struct CutResult {
    bool kept = false;  // at least one whole fragment remains
    int error = 0;      // errno when the file could not be read or cut; 0 otherwise
    // Pictures in the whole fragments, kept or not; none when the headers
    // do not say (no picture track, a box that cannot be read).
    std::optional<int64_t> pictures;
};

// A fragment is whole when a closed moof is followed by a closed mdat. Cuts
// the part just after its last whole fragment when anything follows it and
// answers kept; with no whole fragment the file is left as it is.
CutResult cutToClosedFragments(const std::string& path);

// The samples of the picture tracks (handler "vide" in moov) that the whole
// fragments' moofs list; none when the headers do not say.
std::optional<int64_t> pictures(std::span<const uint8_t> bytes);

}  // namespace TakeRepair

namespace TakeMetadata {
// One item: the take's start date as "YYYY-MM-DDThh:mm:ssZ" (UTC, whole seconds).
std::vector<MetadataItem> start(std::chrono::system_clock::time_point date);
std::string isoDate(std::chrono::system_clock::time_point date);
}  // namespace TakeMetadata

}  // namespace mirola
