#pragma once
// Joining the parts of one take file: parts of equal picture format (size and
// avcC) form runs; a run of several parts becomes one movie, pictures copied
// as stored and sound encoded once; the result is checked against its parts.
#include <optional>
#include <string>
#include <vector>

#include "CameraCore/Takes/H264Units.h"

namespace mirola::TakeJoin {

inline constexpr double minimumTimeout = 60.0;
inline constexpr double timeoutShare = 0.25;
inline constexpr double wholeTolerance = 0.5;

struct PictureFormat {
    int width = 0;
    int height = 0;
    std::optional<Bytes> avcC;
    bool operator==(const PictureFormat&) const = default;
};

// The format of a part's first picture track; none when it cannot be read.
std::optional<PictureFormat> format(const std::string& part);
// Consecutive parts of equal format; a part without a format joins the run
// before it (the first part starts the first run).
std::vector<std::vector<std::string>> formRuns(const std::vector<std::string>& parts,
                                               const std::vector<std::optional<PictureFormat>>& formats);
std::vector<std::vector<std::string>> formatRuns(const std::vector<std::string>& parts);

// "X" for index 0, "X (2)" for 1, and so on.
std::string fileName(const std::string& name, int index);
// The larger of a quarter of the run's length and a minute.
double timeoutFor(double lengthSeconds);

// Joins the run into `into` (QuickTime when its extension is "mov", else
// MPEG-4). None on success, else the reason.
std::optional<std::string> join(const std::vector<std::string>& run, const std::string& into);

// Both tracks present and the length within 0.5 s of the parts' sum.
bool isWhole(const std::string& joined, const std::vector<std::string>& run);
bool isWhole(double joinedSeconds, const std::vector<double>& partSeconds);

}  // namespace mirola::TakeJoin
