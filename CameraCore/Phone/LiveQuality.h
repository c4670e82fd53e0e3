#pragma once
// Streaming the program live from a hosting phone: the destinations with
// their names, help and ingest addresses, the shape each wants, the ladder
// of six quality rungs with its adaptive controller, and the thermal limits.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirola {

// The multi-camera program's shape.
enum class ProgramShape { horizontal, vertical };

enum class LiveDestination { youtube, facebook, instagram, twitch, x, custom };

// The fixed ingest addresses are the phone's settings; these are their
// defaults (RTMPS on port 443).
struct LiveIngestSettings {
    std::string youtube = "rtmps://a.rtmps.youtube.com:443/live2";
    std::string facebook = "rtmps://live-api-s.facebook.com:443/rtmp/";
    std::string twitch = "rtmps://ingest.global-contribute.live-video.net:443/app";
};

namespace LiveDestinations {
inline constexpr std::array<LiveDestination, 6> allCases = {LiveDestination::youtube, LiveDestination::facebook,
                                                            LiveDestination::instagram, LiveDestination::twitch,
                                                            LiveDestination::x, LiveDestination::custom};
std::optional<LiveDestination> fromRawValue(std::string_view raw);
std::string_view rawValue(LiveDestination d);
std::string_view name(LiveDestination d);
std::string_view help(LiveDestination d);
std::optional<std::string> ingest(LiveDestination d, const LiveIngestSettings& settings = {});
bool horizontalOnly(LiveDestination d);
bool remembersKey(LiveDestination d);
ProgramShape suggestedShape(LiveDestination d);
ProgramShape shape(LiveDestination d, ProgramShape from, bool userPicked, bool recording);
}  // namespace LiveDestinations

struct LiveRung {
    double width = 0;
    double height = 0;
    int fps = 0;
    int64_t bitrate = 0;
    bool operator==(const LiveRung&) const = default;

    static const std::array<LiveRung, 6>& ladder();
};

class LiveQuality {
public:
    explicit LiveQuality(int start);

    const LiveRung& rung() const { return LiveRung::ladder()[static_cast<size_t>(index_)]; }
    static int startRung(std::optional<double> measuredUploadBps);
    void setFloor(int floor);
    const LiveRung& report(double sentBps, double queuedBytes, double now);

    int index() const { return index_; }
    int floor() const { return floor_; }
    // When the last step down was due and taken (also at the bottom rung).
    std::optional<double> steppedAt() const { return steppedAt_; }

private:
    int index_;
    int floor_ = 0;
    std::optional<double> slowSince_;
    std::optional<double> healthySince_;
    std::optional<double> steppedAt_;
};

namespace HeatPolicy {
// The thermal state's raw value: 0 nominal, 1 fair, 2 serious, 3 critical
// (and any later state).
std::optional<int> cameraEdgeCap(int thermalState, bool fullScreen);
int rungFloor(int thermalState);
}  // namespace HeatPolicy

}  // namespace mirola
