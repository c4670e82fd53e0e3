/*
 * Turns the playout's running totals into an occasional log line about audible skips. look() hands
 * the totals to line_, which works with since() for the difference between two readings and any()
 * for whether it holds something to tell; when a line is due, describe() puts that difference into
 * words. A new kind of skip has to be added to since(), any() and describe() alike, or it goes
 * untold.
 */
#include "CameraCore/Mic/Hub/PlayoutSkipLog.h"

#include <cmath>
#include <vector>

namespace mirola {

namespace {

MicPlayout::Stats since(const MicPlayout::Stats& now, const MicPlayout::Stats& before) {
    // A total below the earlier one is taken as counted afresh: 7 after 5 gives 2, but 3 after 5
    // gives 3, never a negative number.
    auto d = [](int64_t a, int64_t b) { return a >= b ? a - b : a; };
    MicPlayout::Stats s;
    s.pauses = d(now.pauses, before.pauses);
    s.pauseSamples = d(now.pauseSamples, before.pauseSamples);
    s.cuts = d(now.cuts, before.cuts);
    s.cutSamples = d(now.cutSamples, before.cutSamples);
    s.rises = d(now.rises, before.rises);
    s.riseSamples = d(now.riseSamples, before.riseSamples);
    s.droppedOwed = d(now.droppedOwed, before.droppedOwed);
    s.drops = d(now.drops, before.drops);
    s.jumps = d(now.jumps, before.jumps);
    return s;
}

// The sample sums are left out, as they only give the length of events counted here.
bool any(const MicPlayout::Stats& s) { return s.pauses || s.cuts || s.rises || s.droppedOwed || s.drops || s.jumps; }

std::string times(int64_t n) { return std::to_string(n) + (n == 1 ? " time" : " times"); }

// 48 samples make a millisecond, rounded up so that a short skip never reads as 0 ms: 1 and 48
// give 1, 49 gives 2.
std::string millis(int64_t samples) { return std::to_string((samples + 47) / 48) + " ms"; }

}  // namespace

bool PlayoutSkipLog::owes(const MicPlayout::Stats& totals) const { return line_.owes(totals); }

// Expects at least one non-zero counter, as any() tests; with none, the sentence would end after
// "the playout". Negative seconds are shown as 0.
std::string PlayoutSkipLog::describe(const MicPlayout::Stats& s, double seconds) {
    std::vector<std::string> parts;
    if (s.pauses) parts.push_back("paused " + times(s.pauses) + " for a phone's late sound (" + millis(s.pauseSamples) + " of silence)");
    if (s.cuts) parts.push_back("brought the delay back down " + times(s.cuts) + " (" + millis(s.cutSamples) + " skipped)");
    if (s.rises) parts.push_back("raised the delay " + times(s.rises) + " (" + millis(s.riseSamples) + " heard again)");
    if (s.droppedOwed) parts.push_back("skipped " + millis(s.droppedOwed) + " after the hub stood still");
    if (s.drops) parts.push_back("left a late phone out " + times(s.drops));
    if (s.jumps) parts.push_back("brought a phone that came with a backlog back to its time " + times(s.jumps));
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
    return "Mirola audio: the phones' sound skipped in the last " + std::to_string(std::lround(std::max(seconds, 0.0))) +
           " s: the playout " + out;
}

PlayoutSkipLog::PlayoutSkipLog() : line_(leastBetweenLines, since, any) {}

std::optional<std::string> PlayoutSkipLog::look(const MicPlayout::Stats& totals, double now) {
    const auto due = line_.due(totals, now);
    if (!due) return std::nullopt;
    return describe(due->first, due->second);
}

}  // namespace mirola
