/*
 * Turns phone times and receipt times into offsets, host seconds minus phone seconds, and adds the
 * chosen offset to a capture time. Arrivals give a rough offset through their minimum, since delay
 * on the way can only make an offset larger. Clock rounds give a finer one, accepted only while it
 * agrees with the arrivals. With a slew limit set, each arrival also moves a smoothed offset,
 * which hostTime then prefers, so a clock round shows in the answer only after the next arrival.
 * ClockRound carries three stamps as text, and ClockStamps lets each issued stamp be redeemed once
 * per device.
 */
#include "CameraCore/Phone/DeviceClock.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace mirola {

DeviceClock::DeviceClock(double window, std::optional<double> slewLimit) : window_(window), slewLimit_(slewLimit) {}

void DeviceClock::observe(uint64_t captureMicros, double receivedAt) {
    observeOffset(receivedAt - static_cast<double>(captureMicros) / 1e6, receivedAt);
}

void DeviceClock::observe(uint64_t captureMicros, int64_t samples, double sampleRate, double receivedAt) {
    if (!std::isfinite(sampleRate) || sampleRate <= 0) return;
    // The block ends samples / sampleRate after its first sample: 960 samples at 48000 add 0.02 s.
    // A negative count is taken as 0.
    const double end = static_cast<double>(captureMicros) / 1e6 + static_cast<double>(std::max<int64_t>(samples, 0)) / sampleRate;
    observeOffset(receivedAt - end, receivedAt);
}

void DeviceClock::observeOffset(double offset, double now) {
    // A time that is no number would poison every minimum after it.
    if (!std::isfinite(offset) || !std::isfinite(now)) return;
    // A jump of more than 5 s is treated as a different phone clock, so all learnt offsets go.
    // This must precede the push: an old, smaller offset would otherwise stay the minimum until it
    // left the window.
    if (auto current = currentOffset(); current && std::abs(offset - *current) > resetBeyond) {
        samples_.clear();
        roundTrips_.clear();
        smoothed_.reset();
    }
    samples_.push_back({now, offset});
    std::erase_if(samples_, [&](const Arrival& a) { return now - a.receivedAt > window_; });
    std::erase_if(roundTrips_, [&](const Round& r) { return now - r.hostTime > roundTripWindow; });
    if (slewLimit_) slew(*slewLimit_, now);
}

void DeviceClock::observeRoundTrip(uint64_t sentMicros, double hostTime, uint64_t answeredMicros) {
    // The order check comes before the subtraction because unsigned stamps would wrap to a huge
    // span.
    if (answeredMicros < sentMicros || !std::isfinite(hostTime)) return;
    const uint64_t span = answeredMicros - sentMicros;
    const double trip = static_cast<double>(span) / 1e6;
    if (trip > longestTrip) return;
    // The midpoint without adding the two stamps, which could overflow.
    const double midpoint = (static_cast<double>(sentMicros) + static_cast<double>(span) / 2) / 1e6;
    // Assumes the host read its clock halfway through the trip. Sent 1000000, answered 1200000 and
    // host time 50 give a midpoint of 1.1 s, an offset of 48.9 and a trip of 0.2.
    const double offset = hostTime - midpoint;
    if (!trusted(offset)) return;
    if (const Round* best = roundTripSample(); best && std::abs(offset - best->offset) > resetBeyond) roundTrips_.clear();
    roundTrips_.push_back({hostTime, offset, trip});
    std::erase_if(roundTrips_, [&](const Round& r) { return hostTime - r.hostTime > roundTripWindow; });
}

std::optional<double> DeviceClock::currentOffset() const {
    if (samples_.empty()) return std::nullopt;
    double least = samples_.front().offset;
    for (const Arrival& a : samples_) least = std::min(least, a.offset);
    return least;
}

bool DeviceClock::trusted(double offset) const {
    auto arrival = currentOffset();
    return !arrival || (offset >= *arrival - trustBelow && offset <= *arrival + trustAbove);
}

// The shortest trip leaves the least room for error in the midpoint. On a tie the earlier round
// stays.
const DeviceClock::Round* DeviceClock::roundTripSample() const {
    const Round* best = nullptr;
    for (const Round& r : roundTrips_)
        if (!best || r.trip < best->trip) best = &r;
    return best;
}

// Trust is tested again here because the arrival minimum may have moved since the round was
// stored. If the shortest round fails, the next shortest is not tried; callers fall back to
// arrivals.
std::optional<double> DeviceClock::usedRoundTripOffset() const {
    const Round* best = roundTripSample();
    if (!best || !trusted(best->offset)) return std::nullopt;
    return best->offset;
}

std::optional<double> DeviceClock::roundTrip() const {
    const Round* best = roundTripSample();
    if (!best) return std::nullopt;
    return best->trip;
}

void DeviceClock::slew(double limit, double now) {
    std::optional<double> target = usedRoundTripOffset();
    if (!target) target = currentOffset();
    if (!target) {
        lastObserved_ = now;
        return;
    }
    // Gaps above 0.05 s, and the first value, are taken at once; smaller ones close by at most
    // limit times elapsed seconds. With a limit of 0.01 and 0.5 s elapsed, a gap of 0.02 shrinks
    // by 0.005. The clamp stops a backward time from reversing the step and a long pause from
    // allowing a big one.
    if (smoothed_ && std::abs(*target - *smoothed_) <= slewJumpBeyond) {
        const double elapsed = std::clamp(now - lastObserved_.value_or(now), 0.0, 1.0);
        const double step = limit * elapsed;
        const double gap = *target - *smoothed_;
        smoothed_ = std::abs(gap) <= step ? *target : *smoothed_ + (gap > 0 ? step : -step);
    } else {
        smoothed_ = target;
    }
    lastObserved_ = now;
}

std::optional<double> DeviceClock::hostTime(uint64_t captureMicros) const {
    std::optional<double> offset;
    if (slewLimit_ && smoothed_) offset = smoothed_;
    else offset = usedRoundTripOffset();
    if (!offset) offset = currentOffset();
    if (!offset) return std::nullopt;
    return static_cast<double>(captureMicros) / 1e6 + *offset;
}

std::optional<ClockRound> ClockRound::parse(std::string_view header) {
    std::vector<uint64_t> values;
    size_t at = 0;
    while (at <= header.size()) {
        // The last piece ends at the header's size, so at becomes size + 1 and the loop stops.
        const size_t comma = std::min(header.find(',', at), header.size());
        std::string_view piece = header.substr(at, comma - at);
        at = comma + 1;
        // Only pieces empty before trimming are dropped: "1, ,2,3" has a blank element.
        if (piece.empty()) continue;
        while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
        while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
        if (piece.empty()) return std::nullopt;
        // One leading plus is allowed, which from_chars would refuse. A lone plus leaves an empty
        // piece and fails below, as does a minus.
        if (piece.front() == '+') piece.remove_prefix(1);
        uint64_t v = 0;
        auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
        if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
        values.push_back(v);
        if (values.size() > 3) return std::nullopt;
    }
    // Only the phone's two stamps are compared; the host's comes from another clock.
    if (values.size() != 3 || values[2] < values[0]) return std::nullopt;
    return ClockRound{values[0], values[1], values[2]};
}

std::string ClockRound::header() const {
    return std::to_string(sentMicros) + "," + std::to_string(hostMicros) + "," + std::to_string(answeredMicros);
}

// At least one stamp is kept, so a stamp just issued can be redeemed even if keep is zero or
// negative.
ClockStamps::ClockStamps(int keep) : keep_(std::max(keep, 1)) {}

void ClockStamps::issued(uint64_t stamp, const std::string& device) {
    auto& list = issued_[device];
    list.push_back(stamp);
    // The oldest stamps sit at the front and are dropped first, so a late answer to one of them no
    // longer redeems.
    if (list.size() > static_cast<size_t>(keep_))
        list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - static_cast<size_t>(keep_)));
}

bool ClockStamps::redeem(uint64_t stamp, const std::string& device) {
    auto it = issued_.find(device);
    if (it == issued_.end()) return false;
    auto found = std::find(it->second.begin(), it->second.end(), stamp);
    if (found == it->second.end()) return false;
    // Erasing the stamp is what makes a second redeem of it fail.
    it->second.erase(found);
    return true;
}

}  // namespace mirola
