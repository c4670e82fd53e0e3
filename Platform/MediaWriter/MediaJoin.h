#pragma once
// Reading take parts back and joining them: what a part holds (picture size
// and avcC, sound format, length, creation date), and a remux of several
// parts into one plain (non-fragmented) movie, pictures copied as stored and
// sound decoded and encoded once for the whole run.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/MediaWriter/MediaWriter.h"

namespace mirola {

struct MediaPartInfo {
    double duration = 0;  // seconds; the longest track
    bool hasVideo = false;
    bool hasSound = false;
    int width = 0;
    int height = 0;
    std::optional<std::vector<uint8_t>> avcC;  // of the first picture track, when it has one
    std::optional<int> sampleRate;             // of the first sound track
    std::optional<int> channels;
    std::vector<MetadataItem> metadata;
};

// None (with the reason in `error` when given) when the file cannot be read
// as a movie or its length is unknown.
std::optional<MediaPartInfo> readMediaInfo(const std::string& path, MediaError* error = nullptr);

struct JoinRequest {
    std::vector<std::string> parts;
    std::string destination;  // replaced if present
    MediaContainer container = MediaContainer::mp4;
    int64_t soundBitRate = 128'000;
    int fallbackSampleRate = 48'000;
    int fallbackChannels = 1;
    double timeout = 60;  // seconds of wall-clock time for the copy
};

enum class JoinOutcome { joined, failed, timedOut };
struct JoinResult {
    JoinOutcome outcome = JoinOutcome::failed;
    std::optional<MediaError> error;
};

// Lays the parts end to end by their full lengths; a track shorter than its
// part leaves a gap (silence for sound). On anything but `joined` the
// destination is removed.
JoinResult joinMedia(const JoinRequest& request);

}  // namespace mirola
