/*
 * Maps live destinations to their texts, ingest address and program shape, and moves a stream
 * along a fixed quality ladder. LiveQuality holds a rung index where 0 is the best and 5 the
 * lowest, so a step down raises the index. The caller feeds report with send measurements and the
 * time in seconds, and gets back the rung to use from then on. HeatPolicy keeps no state; its
 * rungFloor gives an index on the same scale, fit to pass to setFloor.
 */
#include "CameraCore/Phone/LiveQuality.h"

#include <algorithm>

namespace mirola {

namespace LiveDestinations {

std::optional<LiveDestination> fromRawValue(std::string_view raw) {
    // The match is exact, so "youtube" is found while the display name "YouTube" gives none.
    for (LiveDestination d : allCases)
        if (rawValue(d) == raw) return d;
    return std::nullopt;
}

std::string_view rawValue(LiveDestination d) {
    switch (d) {
        case LiveDestination::youtube: return "youtube";
        case LiveDestination::facebook: return "facebook";
        case LiveDestination::instagram: return "instagram";
        case LiveDestination::twitch: return "twitch";
        case LiveDestination::x: return "x";
        case LiveDestination::custom: return "custom";
    }
    return "custom";
}

std::string_view name(LiveDestination d) {
    switch (d) {
        case LiveDestination::youtube: return "YouTube";
        case LiveDestination::facebook: return "Facebook";
        case LiveDestination::instagram: return "Instagram";
        case LiveDestination::twitch: return "Twitch";
        case LiveDestination::x: return "X";
        case LiveDestination::custom: return "Custom";
    }
    return "Custom";
}

std::string_view help(LiveDestination d) {
    switch (d) {
        case LiveDestination::youtube:
            return "YouTube Studio, Go live, Stream tab: copy the stream key. Needs a verified channel and an age of "
                   "16+; the first live can take up to 24 hours to be enabled. No subscriber minimum from an encoder.";
        case LiveDestination::facebook:
            return "The key is shown only on a computer; a persistent key, copied once, then reused. Account 60+ days "
                   "old and 100+ followers. Horizontal only.";
        case LiveDestination::instagram:
            return "Get the key from Instagram Live Producer on instagram.com. Needs a public account with 1,000+ "
                   "followers; a new key every time.";
        case LiveDestination::twitch: return "Creator Dashboard, persistent key, 13+.";
        case LiveDestination::x:
            return "Live streaming needs X Premium; X Media Studio's Producer gives a reusable source.";
        case LiveDestination::custom:
            return "Any RTMP or RTMPS server: paste its URL and the key. A TikTok key, if you have one, goes here.";
    }
    return "";
}

std::optional<std::string> ingest(LiveDestination d, const LiveIngestSettings& settings) {
    switch (d) {
        case LiveDestination::youtube: return settings.youtube;
        case LiveDestination::facebook: return settings.facebook;
        case LiveDestination::twitch: return settings.twitch;
        // Instagram, X and custom have no fixed address here, so the caller has to get one
        // elsewhere.
        default: return std::nullopt;
    }
}

bool horizontalOnly(LiveDestination d) { return d == LiveDestination::facebook; }
bool remembersKey(LiveDestination d) { return d != LiveDestination::instagram; }
ProgramShape suggestedShape(LiveDestination d) {
    return d == LiveDestination::instagram ? ProgramShape::vertical : ProgramShape::horizontal;
}

// The order of the tests sets the priority: a running recording keeps its shape even for Facebook,
// Facebook overrides the user's pick, and the pick overrides the suggestion. Instagram with
// nothing picked turns vertical; with horizontal picked it stays horizontal.
ProgramShape shape(LiveDestination d, ProgramShape from, bool userPicked, bool recording) {
    if (recording) return from;
    if (d == LiveDestination::facebook) return ProgramShape::horizontal;
    if (userPicked) return from;
    return suggestedShape(d);
}

}  // namespace LiveDestinations

// The bitrate falls at every rung, while size and frame rate may stay, as from rung 0 to 1. The
// clamps to 5, startRung and rungFloor all rely on this order and count.
const std::array<LiveRung, 6>& LiveRung::ladder() {
    static const std::array<LiveRung, 6> rungs = {{{1920, 1080, 30, 6000000},
                                                   {1920, 1080, 30, 4500000},
                                                   {1280, 720, 30, 3500000},
                                                   {1280, 720, 30, 2500000},
                                                   {1280, 720, 24, 2000000},
                                                   {960, 540, 24, 1200000}}};
    return rungs;
}

LiveQuality::LiveQuality(int start) : index_(std::clamp(start, 0, 5)) {}

// The upper thresholds leave headroom over the rung they open: 9,000,000 is 1.5 times rung 0's
// bitrate, 6,000,000 a third more than rung 1's. An unknown or lower speed starts at rung 2, and
// report steps down from there if needed.
int LiveQuality::startRung(std::optional<double> measuredUploadBps) {
    if (!measuredUploadBps) return 2;
    if (*measuredUploadBps >= 9000000) return 0;
    if (*measuredUploadBps >= 6000000) return 1;
    return 2;
}

void LiveQuality::setFloor(int floor) {
    floor_ = std::clamp(floor, 0, 5);
    // Every call restarts the 30-second healthy wait, so lowering the floor never lets the very
    // next report climb on time gathered before.
    healthySince_.reset();
    // A floor of 4 moves rung 1 to 4 at once, outside the 2-second spacing in report. A lower
    // floor leaves the index alone; climbing is left to report.
    if (index_ < floor_) {
        index_ = floor_;
        slowSince_.reset();
    }
}

const LiveRung& LiveQuality::report(double sentBps, double queuedBytes, double now) {
    const double r = static_cast<double>(rung().bitrate);
    // Seconds needed to send the queue at the rung's bitrate: 750,000 bytes at 6,000,000 bits per
    // second is 1 second, too much to be healthy but no cause to step down.
    const double backlog = queuedBytes * 8 / r;
    const bool healthy = backlog < 0.5 && sentBps >= 0.95 * r;
    // Rates from 80 up to 95 percent are neither slow nor healthy and clear both timers. On the
    // 2,500,000 rung that is 2,000,000 up to 2,375,000.
    const bool slow = sentBps < 0.8 * r;
    bool slowForLong = false;
    if (slow) {
        if (!slowSince_) slowSince_ = now;
        slowForLong = now - *slowSince_ >= 3;
    } else {
        slowSince_.reset();
    }
    const bool stepDown = slowForLong || backlog > 2;
    if (stepDown) {
        // Steps down are at least 2 seconds apart, giving the lower bitrate time to show in the
        // numbers. During that wait slowSince_ is kept, so a step still due is taken by the first
        // report after it.
        if (!steppedAt_ || now - *steppedAt_ >= 2) {
            index_ = std::min(index_ + 1, 5);
            steppedAt_ = now;
            slowSince_.reset();
            healthySince_.reset();
        } else {
            healthySince_.reset();
        }
    } else if (healthy) {
        if (!healthySince_) healthySince_ = now;
        // One rung at a time: the timer is cleared after a climb, so the next rung needs its own
        // 30 healthy seconds.
        if (now - *healthySince_ >= 30 && index_ > floor_) {
            --index_;
            healthySince_.reset();
        }
    } else {
        healthySince_.reset();
    }
    return rung();
}

namespace HeatPolicy {

std::optional<int> cameraEdgeCap(int thermalState, bool fullScreen) {
    if (thermalState <= 1) return std::nullopt;
    // Full screen escapes the cap only in this state; from 3 up it is 640 either way.
    if (thermalState == 2) return fullScreen ? std::nullopt : std::optional<int>(960);
    return 640;
}

int rungFloor(int thermalState) {
    if (thermalState <= 1) return 0;
    if (thermalState == 2) return 2;
    return 4;
}

}  // namespace HeatPolicy

}  // namespace mirola
