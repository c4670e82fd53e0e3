#pragma once
// What the playout did to the phones' sound that a listener hears as a skip
// (silence while a phone's sound came late, sound skipped as the delay came
// back down or the hub caught up, sound read again as the delay rose, a
// phone left out or brought back to its time), and the log line that says
// so: at most one a minute, with what happened since the line before, so
// each skip is told once.
#include <optional>
#include <string>

#include "CameraCore/Mic/Playout/MicPlayout.h"
#include "Platform/Log/SummedLine.h"

namespace mirola {

class PlayoutSkipLog {
public:
    static constexpr double leastBetweenLines = 60;  // seconds

    PlayoutSkipLog();

    // totals: the playout's counters since the start (they never go back);
    // now: seconds on a steady clock. The line to log, when something was
    // skipped since the last one and the last one is a minute old (or none
    // was logged yet).
    std::optional<std::string> look(const MicPlayout::Stats& totals, double now);
    // Whether something skipped is not told yet.
    bool owes(const MicPlayout::Stats& totals) const;

    static std::string describe(const MicPlayout::Stats& since, double seconds);

private:
    log::SummedLine<MicPlayout::Stats> line_;
};

}  // namespace mirola
