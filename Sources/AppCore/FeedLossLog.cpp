/*
 * Turns running totals of lost sound into an occasional log line. look hands the totals to a
 * SummedLine, which was given the least gap between lines, since to subtract two totals, and any()
 * to tell whether something was lost. When a line is due, describe puts the difference into words,
 * grouped by the app, the sound server and the feed.
 */
#include "Sources/AppCore/FeedLossLog.h"

#include <cmath>
#include <cstdio>
#include <vector>

namespace mirola {

namespace {

std::string times(uint64_t n) { return std::to_string(n) + (n == 1 ? " time" : " times"); }

std::string millis(uint64_t frames, uint32_t rate) {
    // Rounds up so that a small loss never reads as 0 ms: at 48000, one frame gives 1 ms and 480
    // frames give 10 ms. A rate of 0 would divide by zero, so the frame count is then used as it
    // is.
    const uint64_t ms = rate ? (frames * 1000 + rate - 1) / rate : frames;
    return std::to_string(ms) + " ms";
}

std::string joined(const std::vector<std::string>& parts, const char* glue) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : glue) + p;
    return out;
}

FeedLosses since(const FeedLosses& now, const FeedLosses& before) {
    // A count never goes back; one that did started again (a new feed).
    auto d = [](uint64_t a, uint64_t b) { return a >= b ? a - b : a; };
    // Filled by position: the order must stay that of the fields in FeedLosses.
    return {d(now.ranDry, before.ranDry),          d(now.dropped, before.dropped),
            d(now.serverLate, before.serverLate),  d(now.serverMissed, before.serverMissed),
            d(now.appStops, before.appStops),      d(now.appStoppedMs, before.appStoppedMs)};
}

}  // namespace

FeedLosses& FeedLosses::operator+=(const FeedLosses& o) {
    ranDry += o.ranDry;
    dropped += o.dropped;
    serverLate += o.serverLate;
    serverMissed += o.serverMissed;
    appStops += o.appStops;
    appStoppedMs += o.appStoppedMs;
    return *this;
}

std::string FeedLossLog::describe(const FeedLosses& lost, double seconds, uint32_t rate) {
    std::vector<std::string> server, feed;
    if (lost.serverLate) server.push_back("came late " + times(lost.serverLate));
    if (lost.serverMissed) server.push_back("did not take " + millis(lost.serverMissed, rate) + " in time");
    if (lost.ranDry) feed.push_back("ran dry " + times(lost.ranDry));
    if (lost.dropped) feed.push_back("cut " + millis(lost.dropped, rate) + " to keep its delay short");
    std::vector<std::string> parts;
    // One stop of 2500 ms reads "2.5 s"; the number of stops is added only from two up.
    if (lost.appStops) {
        char stood[32];
        std::snprintf(stood, sizeof stood, "%.1f", double(lost.appStoppedMs) / 1000);
        parts.push_back(std::string("the app itself stood still ") + stood + " s" +
                        (lost.appStops > 1 ? " (" + times(lost.appStops) + ")" : std::string()));
    }
    if (!server.empty()) parts.push_back("the sound server " + joined(server, " and "));
    if (!feed.empty()) parts.push_back("the feed " + joined(feed, " and "));
    // Expects a loss for which any() holds; otherwise nothing follows the colon.
    return "Mirola Mic: the sound skipped in the last " + std::to_string(std::lround(std::max(seconds, 0.0))) +
           " s: " + joined(parts, "; ");
}

FeedLossLog::FeedLossLog() : line_(leastBetweenLines, since, [](const FeedLosses& lost) { return lost.any(); }) {}

std::optional<std::string> FeedLossLog::look(const FeedLosses& totals, double now) {
    const auto due = line_.due(totals, now);
    if (!due) return std::nullopt;
    // Frames are turned into time at 48000 a second, so 4800 lost frames read as 100 ms.
    return describe(due->first, due->second, 48000);
}

}  // namespace mirola
