/*
 * Groups a take file's parts into runs that can share one movie, joins a run and checks the
 * outcome. formatRuns reads each part's format and leaves the grouping to formRuns, which touches
 * no file. join turns one run into one movie under a time limit drawn from the run's length, and
 * isWhole then compares that movie with its parts. No state is kept between calls.
 */
#include "CameraCore/Takes/TakeJoin.h"

#include <cmath>
#include <filesystem>

#include "Platform/Log/Log.h"
#include "Platform/MediaWriter/MediaJoin.h"

namespace mirola::TakeJoin {

std::optional<PictureFormat> format(const std::string& part) {
    const auto info = readMediaInfo(part);
    if (!info || !info->hasVideo) return std::nullopt;
    return PictureFormat{info->width, info->height, info->avcC};
}

// Each part is compared with the last known format, not with its neighbour's, so a part without
// one cannot hide a change. Formats A, none, B, B give two runs: parts 1 and 2, then 3 and 4.
// Parts beyond the end of `formats` count as having none.
std::vector<std::vector<std::string>> formRuns(const std::vector<std::string>& parts,
                                               const std::vector<std::optional<PictureFormat>>& formats) {
    std::vector<std::vector<std::string>> runs;
    std::optional<PictureFormat> previous;
    for (size_t i = 0; i < parts.size(); ++i) {
        const auto& f = i < formats.size() ? formats[i] : std::nullopt;
        if (runs.empty() || (f && previous && *f != *previous))
            runs.push_back({parts[i]});
        else
            runs.back().push_back(parts[i]);
        if (f) previous = f;
    }
    return runs;
}

std::vector<std::vector<std::string>> formatRuns(const std::vector<std::string>& parts) {
    std::vector<std::optional<PictureFormat>> formats;
    for (const auto& part : parts) formats.push_back(format(part));
    return formRuns(parts, formats);
}

std::string fileName(const std::string& name, int index) {
    return index == 0 ? name : name + " (" + std::to_string(index + 1) + ")";
}

// A run of 1200 s gets 300 s; below 240 s the minimum of 60 s applies.
double timeoutFor(double lengthSeconds) { return std::max(timeoutShare * lengthSeconds, minimumTimeout); }

std::optional<std::string> join(const std::vector<std::string>& run, const std::string& into) {
    double length = 0;
    // The timeout needs the whole length, so one unreadable part ends the join here, before
    // joinMedia is called.
    for (const auto& part : run) {
        MediaError error;
        const auto info = readMediaInfo(part, &error);
        if (!info) return error.describe();
        length += info->duration;
    }
    JoinRequest request;
    request.parts = run;
    request.destination = into;
    std::string ext = std::filesystem::path(into).extension().string();
    // Lower case first, so that ".MOV" selects QuickTime too.
    for (auto& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    request.container = ext == ".mov" ? MediaContainer::mov : MediaContainer::mp4;
    request.timeout = timeoutFor(length);
    const auto result = joinMedia(request);
    switch (result.outcome) {
        case JoinOutcome::joined:
            return std::nullopt;
        case JoinOutcome::timedOut:
            log::error("Mirola take: the join took over " + std::to_string(int64_t(request.timeout)) +
                       " s; each part goes on its own");
            return std::string("the join took too long");
        case JoinOutcome::failed:
            break;
    }
    return result.error ? result.error->describe() : std::string("the join failed");
}

bool isWhole(double joinedSeconds, const std::vector<double>& partSeconds) {
    double sum = 0;
    for (double s : partSeconds) sum += s;
    // Too long fails like too short: for two parts of 10 s, 19.6 s passes and 20.6 s does not.
    return std::fabs(joinedSeconds - sum) <= wholeTolerance;
}

bool isWhole(const std::string& joined, const std::vector<std::string>& run) {
    const auto info = readMediaInfo(joined);
    if (!info || !info->hasVideo || !info->hasSound) return false;
    std::vector<double> parts;
    for (const auto& part : run) {
        const auto p = readMediaInfo(part);
        if (!p) return false;
        parts.push_back(p->duration);
    }
    return isWhole(info->duration, parts);
}

}  // namespace mirola::TakeJoin
