/*
 * Tracks who is sending, the newest untaken frame of each device, and running counts.
 * pictureArrived() marks the sender active and collects reply headers, deliver() counts a frame
 * and puts it in its device's slot, and takeLatestFrames() empties the slots. One mutex guards
 * this state and the callbacks. Callbacks are copied out under it and run after its release, so
 * they may call back into this object.
 */
#include "CameraCore/Link/ReceivedFrame.h"

#include <algorithm>
#include <limits>

#include "Platform/Dispatch/ActivityBell.h"

namespace mirola {

// Plain decimal digits only: "007" gives 7, while an empty text, "+5" or " 5" gives none.
std::optional<uint64_t> ReceivedFrame::readUnsigned(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests for overflow before it can happen. With value 1844674407370955161, a digit 5
        // reaches exactly the 64-bit maximum and passes, while a 6 lowers the bound to
        // 1844674407370955160 and is refused.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

ReceivedFrame ReceivedFrame::make(FrameBody body, const HTTPHead& head, double receivedAt, std::string device) {
    ReceivedFrame frame;
    frame.body = std::move(body);
    frame.mount = head.mount;
    frame.receivedAt = receivedAt;
    frame.device = std::move(device);
    frame.contentType = head.contentType;
    // An absent or unreadable number leaves the field empty; the frame itself is still accepted.
    frame.captureMicros = readUnsigned(head.pairingField("X-Mirola-Capture-Time"));
    frame.sequence = readUnsigned(head.pairingField("X-Mirola-Seq"));
    // Only the exact text "1" counts, and a missing header compares unequal.
    frame.keyframe = head.pairingField("X-Mirola-Keyframe") == std::optional<std::string>("1");
    return frame;
}

void ActiveSenders::record(const std::string& device, bool cable, double now, const ReceiverLimits& limits) {
    // Stale entries go first, so a device that returns after its idle limit joins again as a new
    // entry at the end.
    std::erase_if(entries_, [now](const Entry& e) { return !fresh(e, now); });
    const double idle = cable ? limits.cableIdleSeconds : limits.senderIdleSeconds;
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.device == device; });
    if (it == entries_.end()) {
        entries_.push_back({device, now, idle});
        return;
    }
    // A cable relay is steady, so its start counts as activity; a phone's
    // activity moves only when a picture is complete.
    if (cable) it->lastActivity = now;
    // The limit follows the latest connection, so a device that moves between cable and network
    // gets the right one.
    it->idleSeconds = idle;
}

void ActiveSenders::touch(const std::string& device, double now) {
    for (auto& e : entries_) {
        // A stale entry is not revived here; only record() can seat the device again.
        if (e.device == device && fresh(e, now)) e.lastActivity = now;
    }
}

// Filters without erasing, since it is const; stale entries stay until the next record().
std::vector<std::string> ActiveSenders::seated(double now) const {
    std::vector<std::string> out;
    for (const auto& e : entries_) {
        if (fresh(e, now)) out.push_back(e.device);
    }
    return out;
}

// An empty clock is replaced here because the other methods call clock_ unchecked.
ReceiverSharedState::ReceiverSharedState(ReceiverLimits limits, ClockFn clock)
    : limits_(limits), clock_(clock ? std::move(clock) : clocks::camera()) {}

// Callers work on copies, so the old function may still run briefly after a setter returns. What
// it captures must live that long.
void ReceiverSharedState::setReplyHeaders(ReplyHeadersFn fn) {
    std::lock_guard g(lock_);
    replyHeaders_ = std::move(fn);
}
void ReceiverSharedState::setFrameTap(FrameTap fn) {
    std::lock_guard g(lock_);
    frameTap_ = std::move(fn);
}
void ReceiverSharedState::setOnFrameAvailable(FrameAvailable fn) {
    std::lock_guard g(lock_);
    onFrameAvailable_ = std::move(fn);
}
void ReceiverSharedState::setStatsProvider(StatsProvider fn) {
    std::lock_guard g(lock_);
    statsProvider_ = std::move(fn);
}
ReceiverSharedState::ReplyHeadersFn ReceiverSharedState::replyHeaders() const {
    std::lock_guard g(lock_);
    return replyHeaders_;
}
ReceiverSharedState::FrameTap ReceiverSharedState::frameTap() const {
    std::lock_guard g(lock_);
    return frameTap_;
}
ReceiverSharedState::FrameAvailable ReceiverSharedState::onFrameAvailable() const {
    std::lock_guard g(lock_);
    return onFrameAvailable_;
}
ReceiverSharedState::StatsProvider ReceiverSharedState::statsProvider() const {
    std::lock_guard g(lock_);
    return statsProvider_;
}

std::vector<ReceivedFrame> ReceiverSharedState::takeLatestFrames() {
    std::vector<ReceivedFrame> out;
    {
        std::lock_guard g(lock_);
        out.reserve(latestFrames_.size());
        for (auto& [device, frame] : latestFrames_) out.push_back(std::move(frame));
        // The frames were moved from, so their slots must go too. The next deliver() then counts
        // as a fresh insert and not as an overwrite.
        latestFrames_.clear();
    }
    // Oldest first, sorted outside the lock to keep it short.
    std::stable_sort(out.begin(), out.end(),
                     [](const ReceivedFrame& a, const ReceivedFrame& b) { return a.receivedAt < b.receivedAt; });
    return out;
}

// Empties the slots of all devices and returns only the newest frame; the others are dropped.
std::optional<ReceivedFrame> ReceiverSharedState::takeLatestFrame() {
    auto all = takeLatestFrames();
    if (all.empty()) return std::nullopt;
    return std::move(all.back());
}

std::vector<std::string> ReceiverSharedState::seatedDevices() const {
    const double now = clock_();
    std::lock_guard g(lock_);
    return senders_.seated(now);
}

ReceiverCounters ReceiverSharedState::snapshot() const {
    std::lock_guard g(lock_);
    return counters_;
}

bool ReceiverSharedState::isStreaming() const { return streamingFor().has_value(); }

std::optional<double> ReceiverSharedState::streamingFor() const {
    const double now = clock_();
    std::lock_guard g(lock_);
    if (!counters_.lastReceiptAt) return std::nullopt;
    const double left = HostTiming::streamingWindow - (now - *counters_.lastReceiptAt);
    // Exactly zero seconds left already counts as not streaming.
    if (!(left > 0)) return std::nullopt;
    return left;
}

std::optional<uint16_t> ReceiverSharedState::boundPort() const {
    std::lock_guard g(lock_);
    return boundPort_;
}

void ReceiverSharedState::count(ReceiverCount which) {
    std::lock_guard g(lock_);
    switch (which) {
        case ReceiverCount::rejectedOversize: ++counters_.rejectedOversize; break;
        case ReceiverCount::rejectedMalformed: ++counters_.rejectedMalformed; break;
        case ReceiverCount::truncatedBodies: ++counters_.truncatedBodies; break;
        case ReceiverCount::idleDrops: ++counters_.idleDrops; break;
        case ReceiverCount::listenerStarts: ++counters_.listenerStarts; break;
        case ReceiverCount::rejectedUnpaired: ++counters_.rejectedUnpaired; break;
    }
}

void ReceiverSharedState::setBoundPort(std::optional<uint16_t> port) {
    std::lock_guard g(lock_);
    boundPort_ = port;
}

void ReceiverSharedState::recordSender(const std::string& device, bool cable) {
    const double now = clock_();
    {
        std::lock_guard g(lock_);
        senders_.record(device, cable, now, limits_);
    }
    // A phone is sending: whoever stopped polling while none did looks again.
    ActivityBell::shared().ring();
}

ReceiverSharedState::Arrival ReceiverSharedState::pictureArrived(const std::string& device, bool cable) {
    Arrival arrival;
    ReplyHeadersFn headers;
    arrival.now = clock_();
    {
        std::lock_guard g(lock_);
        senders_.record(device, cable, arrival.now, limits_);
        counters_.lastReceiptAt = arrival.now;
        // For a phone already listed, record() leaves the activity time alone, so touch() moves it
        // now that a picture is here. It needs the entry that record() has just ensured.
        senders_.touch(device, arrival.now);
        headers = replyHeaders_;
    }
    ActivityBell::shared().ring();
    if (headers) arrival.extraHeaders = headers(device);
    return arrival;
}

void ReceiverSharedState::deliver(ReceivedFrame frame, const HTTPHead& head) {
    // The tap sees each frame, even one later overwritten, and must run before the frame is moved
    // into its slot.
    if (auto tap = frameTap()) tap(frame);
    FrameAvailable available;
    {
        std::lock_guard g(lock_);
        auto& receipt = counters_.devices[frame.device];
        ++receipt.frames;
        receipt.lastReceiptAt = frame.receivedAt;
        // A header that is absent keeps the last reported value, whereas the content type is
        // replaced every time.
        if (head.mount) receipt.mount = head.mount;
        if (head.thermal) receipt.thermal = head.thermal;
        if (head.pressure) receipt.pressure = head.pressure;
        receipt.contentType = head.contentType;
        ++counters_.frames;
        counters_.latestBytes = static_cast<int64_t>(frame.size());
        if (head.mount) counters_.lastMount = head.mount;
        if (head.thermal) counters_.thermal = head.thermal;
        if (head.pressure) counters_.pressure = head.pressure;
        auto [it, inserted] = latestFrames_.try_emplace(frame.device);
        // An occupied slot means the previous frame was not taken. Three deliveries from one
        // device without a take add 3 to `frames` and 2 to `overwritten`.
        if (!inserted) ++counters_.overwritten;
        it->second = std::move(frame);
        available = onFrameAvailable_;
    }
    // Called after unlocking, so the callback can take the frames at once; under the lock that
    // would deadlock.
    if (available) available();
}

std::string ReceiverSharedState::stats() const {
    auto provider = statsProvider();
    // With no provider the result is still a valid, empty JSON object.
    if (!provider) return "{}";
    return provider();
}

}  // namespace mirola
