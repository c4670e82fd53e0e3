#pragma once
// What "Mirola Mic" lost between the plug-in and the sound server while
// some program recorded it, and the log line that says so: a computer with
// every core busy makes the sound skip now and then, and neither the user
// nor a developer should have to guess whether it did, nor on which side
// (the app's own stop, as a debugger or a paused virtual machine makes it,
// apart from both).
// At most one line a minute, with what was lost since the line before.
#include <cstdint>
#include <optional>
#include <string>

#include "Platform/Log/SummedLine.h"

namespace mirola {

// Counted since the start, on either server.
struct FeedLosses {
    uint64_t ranDry = 0;        // PipeWire: periods the feed had too little for (silence there)
    uint64_t dropped = 0;       // PipeWire: frames the feed cut to keep its delay short
    uint64_t serverLate = 0;    // PipeWire: periods the graph asked for a period or more late
    uint64_t serverMissed = 0;  // PulseAudio: frames the server did not take in time (its pipe full)
    // The app's own stops, seen on its own clock (PulseAudio: the thread that
    // feeds the pipe): what its catch-up after one lost is not counted above.
    uint64_t appStops = 0;
    uint64_t appStoppedMs = 0;

    bool any() const { return ranDry || dropped || serverLate || serverMissed || appStops; }
    FeedLosses& operator+=(const FeedLosses& o);
    friend bool operator==(const FeedLosses&, const FeedLosses&) = default;
};

class FeedLossLog {
public:
    static constexpr double leastBetweenLines = 60;  // seconds

    FeedLossLog();

    // now: seconds on a steady clock. The line to log, when something was
    // lost since the last one and the last one is a minute old (or none
    // was logged yet); what is not told yet waits for the next line.
    std::optional<std::string> look(const FeedLosses& totals, double now);

    // One line's words for what was lost over `seconds`.
    static std::string describe(const FeedLosses& lost, double seconds, uint32_t rate);

private:
    log::SummedLine<FeedLosses> line_;
};

}  // namespace mirola
