/*
 * Answers questions about capturing and sending as pure functions: each result depends only on the
 * arguments, so callers keep the timers, attempt counts and saved choices and pass them in.
 * Pressure travels as a name, and underPressure is the one test of it, shared by the capture rate,
 * the send spacing and the picture scale. Mount codes, formats and stored video paths are small
 * mappings that settle what a missing or unrecognised value becomes.
 */
#include "CameraCore/Phone/CapturePolicy.h"

#include <algorithm>
#include <cmath>

namespace mirola {

namespace CapturePolicy {

std::string_view thermalName(int thermalState) {
    switch (thermalState) {
        case 0: return "nominal";
        case 1: return "fair";
        case 2: return "serious";
        case 3: return "critical";
        default: return "unknown";
    }
}

// thermalName never yields "shutdown", so that name has to come from another source. Names not
// listed here, "unknown" included, count as no pressure.
bool underPressure(std::string_view pressure) {
    return pressure == "serious" || pressure == "critical" || pressure == "shutdown";
}

int captureFPS(int wanted, std::string_view pressure) {
    return underPressure(pressure) ? std::min(wanted, pressureCappedFPS) : wanted;
}

// Both gaps sit just under a frame's spacing, so slight timing jitter drops no frame: at 15 fps
// frames come 0.067 s apart and pass 0.06, at 30 fps 0.033 s passes 0.028.
bool sendsFrame(double sinceLastSend, std::string_view pressure) {
    return sinceLastSend >= (underPressure(pressure) ? 0.06 : 0.028);
}

int previewAngle(double sendAngle, double bufferAngle) {
    auto quarters = [](double angle) -> int64_t {
        // Converting NaN or infinity to an integer is undefined, so such an angle counts as no
        // turn.
        if (!std::isfinite(angle)) return 0;
        return static_cast<int64_t>(std::round(angle / 90));
    };
    // The mask also brings negative sums into 0...3: -90 and 0 give -1, and -1 & 3 is 3, so 270.
    return static_cast<int>(((quarters(sendAngle) + quarters(bufferAngle)) & 3) * 90);
}

CaptureAction afterInterruptionEnded(bool captureWanted, bool sessionRunning) {
    return captureWanted && !sessionRunning ? CaptureAction::restart : CaptureAction::none;
}

CaptureAction afterRuntimeError(bool captureWanted) {
    return captureWanted ? CaptureAction::restart : CaptureAction::none;
}

// Doubles from one second: attempts 0 to 4 wait 1, 2, 4, 8 and 16 s, and later ones stay at 30. A
// negative attempt counts as 0.
double restartDelay(int attempt) {
    if (attempt >= 5) return 30;
    return std::pow(2.0, std::max(attempt, 0));
}

bool camWantedAfterAnswer(bool granted, bool askedByOwner, bool saved) { return granted && (askedByOwner || saved); }
bool holdsDisplayAwake(bool setting, bool cameraOn, bool micOn) { return cameraOn || (setting && micOn); }
bool sendsPicture(bool toMac, bool joinedHost) { return toMac || joinedHost; }

CodeReading codeReading(bool readerAdded, bool qrAvailable) {
    return readerAdded && qrAvailable ? CodeReading::metadata : CodeReading::frames;
}

bool readsCodeInFrame(double sinceLastRead) { return sinceLastRead >= 0.45; }

}  // namespace CapturePolicy

namespace MountPolicy {

std::string flipped(std::string_view mount) {
    if (mount == "pu") return "pd";
    if (mount == "pd") return "pu";
    if (mount == "lr") return "ll";
    if (mount == "ll") return "lr";
    return std::string(mount);
}

std::string current(const std::optional<std::string>& saved) { return saved ? *saved : std::string(defaultUpright); }

std::string upright(const std::optional<std::string>& remembered, const std::optional<std::string>& saved) {
    if (remembered) return *remembered;
    if (saved && saved->starts_with("p")) return *saved;
    return std::string(defaultUpright);
}

// Anything not starting with "p" passes as sideways here, so a saved "pd" gives the default while
// an empty saved code is returned as it is.
std::string sideways(const std::optional<std::string>& remembered, const std::optional<std::string>& saved) {
    if (remembered) return *remembered;
    if (saved && !saved->starts_with("p")) return *saved;
    return std::string(defaultSideways);
}

}  // namespace MountPolicy

namespace SendFormats {

SendFormat choose(bool hostTakesH264, bool overCable) {
    return hostTakesH264 && !overCable ? SendFormat::h264 : SendFormat::jpeg;
}

// The first row that fits wins, so the rows must stay in ascending order: an edge of 1000 passes
// 640 and 960 and takes 3000000.
int64_t h264Bitrate(int64_t maxEdge) {
    constexpr std::pair<int64_t, int64_t> rows[] = {{640, 900000}, {960, 1800000}, {1280, 3000000}, {1920, 6000000}};
    for (const auto& [edge, rate] : rows)
        if (maxEdge <= edge) return rate;
    return 6000000;
}

}  // namespace SendFormats

namespace SendSize {

double scale(double width, double height, std::string_view choice, std::string_view pressure,
             std::optional<double> maxEdge) {
    const double longest = std::max(width, height);
    const double shortest = std::min(width, height);
    if (!(longest > 0) || !(shortest > 0)) return 1;
    const bool reduced = choice == reducedChoice || CapturePolicy::underPressure(pressure);
    const double longCap = reduced ? 1280 : 1920;
    const double shortCap = reduced ? 720 : 1080;
    // Capping by longest and shortest side makes orientation irrelevant: 4032 by 3024 gives 0.476
    // and 0.357, and the smaller one brings it to 1440 by 1080.
    const double factor = std::min({1.0, longCap / longest, shortCap / shortest});
    if (maxEdge && *maxEdge > 0 && *maxEdge / longest < factor) return *maxEdge / longest;
    return factor;
}

}  // namespace SendSize

namespace VideoPaths {

std::optional<VideoPath> fromRawValue(std::string_view raw) {
    if (raw == "obs") return VideoPath::obs;
    if (raw == "extension") return VideoPath::ext;
    return std::nullopt;
}

std::string_view rawValue(VideoPath path) { return path == VideoPath::obs ? "obs" : "extension"; }

VideoPath resolve(const std::optional<std::string>& raw) {
    return raw && *raw == "obs" ? VideoPath::obs : VideoPath::ext;
}

}  // namespace VideoPaths

}  // namespace mirola
