/*
 * Turns record orders and phone states into header values and back, and keeps the record of which
 * device was told what. On a heartbeat, RecorderBook::heartbeatHeaders first passes the phone's
 * reported state to the desk, then asks the desk for the order to send back. The desk compares
 * link, seat and last state to decide between a start order, a stop order and none. RecorderSeat
 * and RecorderSeating work out camera numbers. The book guards its desk and seats with one mutex,
 * and a stopped desk lives on until marks() finds no phone left to wait for.
 */
#include "CameraCore/Takes/RecordOrders.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "CameraCore/Takes/TakeSettings.h"
#include "Platform/Text/Text.h"

namespace mirola {
namespace {

using namespace text;

std::string trimSpaceTab(std::string_view s) { return std::string(trimAsciiSpace(s)); }

// Works on code points rather than bytes, so white space that takes several bytes in UTF-8 goes
// too. A text of nothing but white space comes back empty.
std::string trimWhite(std::string_view s) {
    const std::u32string cps = decodeUtf8(s);
    size_t start = 0, end = cps.size();
    while (start < end && isWhiteSpace(cps[start])) ++start;
    while (end > start && isWhiteSpace(cps[end - 1])) --end;
    return encodeUtf8(std::u32string_view(cps).substr(start, end - start));
}

// Accepts 36 characters with hyphens after 8, 13, 18 and 23, hex digits in either case elsewhere.
// The cast matters: isxdigit is undefined for a negative char.
bool isUUID(std::string_view s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
}

// Case is ignored because isUUID lets both through, so a phone may spell the same take id
// differently.
bool sameUUID(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::toupper(x) == std::toupper(y); });
}

// Escapes all but ASCII letters, digits and four marks, so a name can hold neither the ';' nor the
// '=' that RecordOrder::parse splits on: "A;B" travels as "A%3BB".
std::string percentEncode(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (std::isalnum(c) && c < 0x80) {
            out.push_back(char(c));
        } else if (c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(char(c));
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

// MARK: - Phone states

namespace PhoneRecordStates {

const char* rawValue(PhoneRecordState state) {
    switch (state) {
        case PhoneRecordState::recording: return "recording";
        case PhoneRecordState::stopped: return "stopped";
        case PhoneRecordState::noSpace: return "nospace";
        case PhoneRecordState::failed: return "failed";
    }
    return "failed";
}

// The state word must match rawValue exactly, case included, and the id must pass isUUID; anything
// else gives no state at all.
std::optional<std::pair<std::string, PhoneRecordState>> parse(std::string_view value) {
    // "take;state": exactly one ';'.
    const size_t semi = value.find(';');
    if (semi == std::string_view::npos || value.find(';', semi + 1) != std::string_view::npos) return std::nullopt;
    const std::string_view take = value.substr(0, semi), word = value.substr(semi + 1);
    if (!isUUID(take)) return std::nullopt;
    for (auto state : {PhoneRecordState::recording, PhoneRecordState::stopped, PhoneRecordState::noSpace,
                       PhoneRecordState::failed})
        if (word == rawValue(state)) return std::make_pair(std::string(take), state);
    return std::nullopt;
}

std::string header(const std::string& take, PhoneRecordState state) { return take + ";" + rawValue(state); }

}  // namespace PhoneRecordStates

// MARK: - Orders

std::string RecordOrder::header() const {
    // A stop order leaves the start time out, so a round trip through parse gives it back as 0. A
    // start order reads like "take=<id>;start=1500000;name=Left%20Cam".
    std::string out = "take=" + take;
    out += stop ? std::string(";stop") : ";start=" + std::to_string(startMicros);
    if (name) out += ";name=" + percentEncode(*name);
    return out;
}

// Reads the fields in any order and skips unknown keys and empty pieces. A repeated known key or a
// malformed take, start or stop refuses the whole order, while a bad name costs only the name.
std::optional<RecordOrder> RecordOrder::parse(std::string_view value) {
    std::optional<std::string> take;
    std::optional<uint64_t> start;
    bool stop = false;
    std::optional<std::string> name;
    unsigned seen = 0;  // one bit per known key
    size_t at = 0;
    for (bool more = true; more;) {
        const size_t next = value.find(';', at);
        more = next != std::string_view::npos;
        const std::string_view piece = value.substr(at, more ? next - at : std::string_view::npos);
        // After the last piece next is npos and this wraps to 0, which does no harm because more
        // is already false and ends the loop.
        at = next + 1;
        if (piece.empty()) continue;
        const size_t eq = piece.find('=');
        const std::string_view key = piece.substr(0, eq);
        // No value and an empty value are kept apart: "stop" has none and is accepted, "stop=" has
        // an empty one and is refused below.
        const std::optional<std::string_view> val =
            eq == std::string_view::npos ? std::nullopt : std::optional(piece.substr(eq + 1));
        const unsigned bit = key == "take" ? 1u : key == "start" ? 2u : key == "stop" ? 4u : key == "name" ? 8u : 0u;
        if (!bit) continue;
        if (seen & bit) return std::nullopt;
        seen |= bit;
        if (key == "take") {
            if (!val || !isUUID(*val)) return std::nullopt;
            take = std::string(*val);
        } else if (key == "start") {
            if (!val || val->empty() || val->size() > 20 ||
                !std::all_of(val->begin(), val->end(), [](char c) { return c >= '0' && c <= '9'; }))
                return std::nullopt;
            uint64_t n = 0;
            for (char c : *val) {
                const uint64_t digit = uint64_t(c - '0');
                // Tests before multiplying, as the product could wrap. With n at
                // 1844674407370955161 a last digit of 5 still passes and gives the largest
                // uint64_t; a 6 is refused.
                if (n > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
                n = n * 10 + digit;
            }
            start = n;
        } else if (key == "stop") {
            if (val) return std::nullopt;
            stop = true;
        } else if (val) {
            const auto decoded = percentDecode(*val);
            if (decoded && isValidUtf8(*decoded)) {
                const std::string trimmed = trimWhite(*decoded);
                const size_t count = graphemeCount(trimmed);
                // Length is counted in graphemes after trimming, so a name of spaces counts 0 and
                // is left out while the order stands.
                if (count >= 1 && count <= maxNameLength) name = trimmed;
            }
        }
    }
    if (!take) return std::nullopt;
    // Stop wins when both keys came, and the start time is then discarded. With neither key there
    // is no order.
    if (stop) return RecordOrder{*take, 0, true, name};
    if (start) return RecordOrder{*take, *start, false, name};
    return std::nullopt;
}

// MARK: - Desk

std::optional<RecordOrder> RecordDesk::order(const std::string& device, const std::optional<std::string>& name,
                                              bool onWiFi, bool seated, double now) {
    if (choice == RecordChoice::programOnly) return std::nullopt;
    const auto previous = links.find(device);
    // Must be read before the next line overwrites the link with the present one.
    const bool wasEligible = previous != links.end() && previous->second.onWiFi && previous->second.seated;
    links[device] = Link{onWiFi, seated};
    if (!onWiFi || !seated) return std::nullopt;
    if (!stoppedAt) {
        // The order time is set once, and again when a device comes back on Wi-Fi or to its seat
        // without ever having reported. mark() measures its grace from it: ordered at 10 s and
        // back at 50 s, a silent phone is marked from 53 s, not at once.
        if (!orderedAt.count(device) || (!wasEligible && !states.count(device))) orderedAt[device] = now;
        return RecordOrder{take, startMicros, false, name};
    }
    const auto state = states.find(device);
    // Stop goes only to devices that once got a start, and is repeated until they report stopped
    // or 30 s have passed. A phone that reported no space or a failure is still told to stop.
    if (orderedAt.count(device) && (state == states.end() || state->second != PhoneRecordState::stopped) &&
        now - *stoppedAt < stopGiveUpSeconds)
        return RecordOrder{take, 0, true, std::nullopt};
    return std::nullopt;
}

void RecordDesk::heard(std::string_view value, const std::string& device) {
    const auto parsed = PhoneRecordStates::parse(value);
    // A report about another take must not change this one's states.
    if (!parsed || !sameUUID(parsed->first, take)) return;
    const auto stored = states.find(device);
    // Stopped is final: a "recording" that arrives late would otherwise bring the stop orders
    // back.
    if (stored != states.end() && stored->second == PhoneRecordState::stopped) return;
    states[device] = parsed->second;
}

int64_t RecordDesk::roomMinutes(int64_t freeBytes, RecordChoice choice, int cameras) {
    const int64_t cameraBytes =
        recordsCameras(choice) ? int64_t(std::max(cameras, 0)) * TakeSettings::camera().bytesPerMinute() : 0;
    const int64_t programBytes = recordsProgram(choice) ? TakeSettings::program().bytesPerMinute() : 0;
    const int64_t total = programBytes + cameraBytes;
    // Nothing to record, for instance cameras only with no camera, would divide by zero; it counts
    // as unlimited room instead.
    if (total <= 0) return std::numeric_limits<int64_t>::max();
    return std::max<int64_t>(freeBytes, 0) / total;
}

void RecordDesk::stop(double now) {
    // Keeps the first stop time, so that repeated calls do not stretch the 30 s in which phones
    // are told to stop.
    if (!stoppedAt) stoppedAt = now;
}

bool RecordDesk::stillStopping(double now) const {
    if (!stoppedAt || now - *stoppedAt >= stopGiveUpSeconds) return false;
    for (const auto& [device, at] : orderedAt) {
        const auto link = links.find(device);
        // order() gives a phone without Wi-Fi or a seat no stop order, so waiting for its answer
        // would only hold the take open.
        if (link == links.end() || !link->second.onWiFi || !link->second.seated) continue;
        const auto state = states.find(device);
        if (state == states.end() || state->second != PhoneRecordState::stopped) return true;
    }
    return false;
}

// A device known to be off Wi-Fi is marked by its seat alone; for the others the mark follows what
// the phone reported. A full or failed phone keeps its mark after the stop, a recording one loses
// it.
TileMark RecordDesk::mark(const std::string& device, double now) const {
    const bool recording = !stoppedAt;
    if (const auto link = links.find(device); link != links.end() && !link->second.onWiFi)
        return link->second.seated && recording ? TileMark::rec : TileMark::none;
    const auto ordered = orderedAt.find(device);
    if (ordered == orderedAt.end()) return TileMark::none;
    if (const auto state = states.find(device); state != states.end()) {
        switch (state->second) {
            case PhoneRecordState::recording: return recording ? TileMark::rec : TileMark::none;
            case PhoneRecordState::stopped: return TileMark::none;
            case PhoneRecordState::noSpace: return TileMark::phoneFull;
            case PhoneRecordState::failed: return TileMark::phoneFailed;
        }
    }
    // Ordered but not yet heard from: silence becomes a mark only after 3 s, so an order at 10 s
    // shows from 13 s.
    return recording && now - ordered->second >= stateGraceSeconds ? TileMark::noPhoneCopy : TileMark::none;
}

// MARK: - Seats

RecorderSeat::Seats RecorderSeat::assign(const std::vector<std::string>& devices, const Tiles& tiles,
                                         const std::set<int>& reserved, const NameSource& name) {
    std::set<int> taken = reserved;
    // Every tile's number is taken, even if its device does not record. With tiles A and B,
    // devices B and C and 3 reserved, B gets 2 and C gets 4.
    for (size_t i = 0; i < tiles.size(); ++i) taken.insert(int(i) + 1);
    Seats out;
    for (const auto& device : devices) {
        if (out.count(device)) continue;
        const auto onTile = std::find_if(tiles.begin(), tiles.end(), [&](const auto& t) { return t.first == device; });
        // The tile's position decides even if that number is reserved; update() settles such a
        // clash in the tile's favour.
        if (onTile != tiles.end()) {
            out[device] = RecorderSeat{int(onTile - tiles.begin()) + 1, onTile->second};
            continue;
        }
        int n = 1;
        while (taken.count(n)) ++n;
        taken.insert(n);
        out[device] = RecorderSeat{n, name ? name(device).value_or("") : ""};
    }
    return out;
}

RecorderSeat::Seats RecorderSeating::update(const std::vector<std::string>& seated, const RecorderSeat::Tiles& tiles,
                                            const RecorderSeat::NameSource& name, double now) {
    const std::set<std::string> seatedSet(seated.begin(), seated.end());
    RecorderSeat::Seats kept;
    for (const auto& [device, seat] : seats_) {
        const auto seen = lastSeen_.find(device);
        // Only absent devices are kept here; those in seated get their seats from assign(). The
        // time of a kept device is not renewed, so its grace runs from when it was last seated.
        if (!seatedSet.count(device) && seen != lastSeen_.end() && now - seen->second < grace) kept[device] = seat;
    }
    std::set<int> reserved;
    for (const auto& [device, seat] : kept) reserved.insert(seat.number);
    auto result = RecorderSeat::assign(seated, tiles, reserved, name);
    std::set<int> used;
    for (const auto& [device, seat] : result) used.insert(seat.number);
    for (const auto& [device, seat] : kept)
        if (!used.count(seat.number)) result.emplace(device, seat);
    for (const auto& device : seated) lastSeen_[device] = now;
    // Forgets devices whose seat is gone, so the map does not grow with each phone that ever came
    // by.
    std::erase_if(lastSeen_, [&](const auto& entry) { return !result.count(entry.first); });
    seats_ = result;
    return result;
}

// MARK: - Book

RecorderBook& RecorderBook::shared() {
    static RecorderBook book;
    return book;
}

// Also clears the seats, so seat() has to be called after begin() for the new take.
void RecorderBook::begin(std::optional<RecordDesk> desk) {
    std::lock_guard guard(lock_);
    desk_ = std::move(desk);
    deskStopped_ = false;
    seated_.clear();
}

void RecorderBook::stop(double now) {
    std::lock_guard guard(lock_);
    // With a desk the seats must outlive the stop: order() hands stop orders to seated phones
    // only. marks() clears them later.
    if (desk_) {
        desk_->stop(now);
        deskStopped_ = true;
    } else {
        seated_.clear();
    }
}

void RecorderBook::seat(RecorderSeat::Seats seats) {
    std::lock_guard guard(lock_);
    seated_ = std::move(seats);
}

bool RecorderBook::isSeated(const std::string& device) const {
    std::lock_guard guard(lock_);
    return seated_.count(device) > 0;
}

std::optional<RecordOrder> RecorderBook::order(const std::string& device, bool onWiFi, double now) {
    std::lock_guard guard(lock_);
    if (!desk_) return std::nullopt;
    const auto seat = seated_.find(device);
    std::optional<std::string> name;
    // Cut first, trimmed after, as the cut at 40 characters may itself leave a space at the end.
    if (seat != seated_.end()) name = trimSpaceTab(prefixCharacters(seat->second.tile, RecordOrder::maxNameLength));
    return desk_->order(device, name, onWiFi, seat != seated_.end(), now);
}

void RecorderBook::heard(std::string_view value, const std::string& device, double) {
    std::lock_guard guard(lock_);
    if (desk_) desk_->heard(value, device);
}

std::vector<std::pair<std::string, std::string>> RecorderBook::heartbeatHeaders(
    const std::optional<std::string>& device, bool onWiFi, const std::optional<std::string>& state, double now) {
    if (!device) return {};
    // Heard before the order is made, so a phone reporting "stopped" is not told to stop again in
    // the same answer. No lock is held here: heard() and order() each take it, and the mutex is
    // not recursive.
    if (state) heard(*state, *device, now);
    const auto order = this->order(*device, onWiFi, now);
    if (!order) return {};
    return {{std::string(RecordOrder::headerName), order->header()},
            {"X-Mirola-Host-Time", std::to_string(micros(now))}};
}

std::map<std::string, TileMark> RecorderBook::marks(const std::vector<std::string>& devices, double now) {
    std::lock_guard guard(lock_);
    if (!desk_) return {};
    // This call is more than a query: after a stop it is what releases the desk, and idle() stays
    // false until it runs or begin() replaces the desk.
    if (deskStopped_ && !desk_->stillStopping(now)) {
        // The take is over for the phones.
        desk_.reset();
        seated_.clear();
        return {};
    }
    std::set<std::string> ids(devices.begin(), devices.end());
    // Seated devices are looked at even when the caller did not list them.
    for (const auto& [device, seat] : seated_) ids.insert(device);
    std::map<std::string, TileMark> out;
    for (const auto& id : ids)
        if (const auto m = desk_->mark(id, now); m != TileMark::none) out[id] = m;
    return out;
}

bool RecorderBook::idle() const {
    std::lock_guard guard(lock_);
    return !desk_;
}

uint64_t RecorderBook::micros(double seconds) {
    // Written as a negation so that NaN gives 0 as well.
    if (!(seconds > 0)) return 0;
    const double us = std::floor(seconds * 1'000'000);
    // As a double this literal is 2^64, the first value the cast below could not hold.
    if (us >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return uint64_t(us);
}

}  // namespace mirola
