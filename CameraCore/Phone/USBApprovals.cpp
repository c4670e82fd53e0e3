/*
 * Keeps the approved Macs and the recent refusals, and answers from both when a Mac's key turns
 * up. A stored list comes in through parse and the constructor, changes through approve, rename
 * and the forget methods, and goes back out through json. Refusals are not part of the stored
 * form. Times come from the caller, so every call must use the same clock.
 */
#include "CameraCore/Phone/USBApprovals.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "Platform/Json/Json.h"
#include "Platform/Text/Text.h"

namespace mirola {

std::string USBApprovedMac::json() const {
    json::ObjectWriter w;
    w.string("id", id).string("key", key);
    if (kind) w.string("kind", *kind);
    w.string("name", name);
    return w.str();
}

namespace USBApprovedList {

std::string json(const std::vector<USBApprovedMac>& macs) {
    std::string out = "[";
    for (size_t i = 0; i < macs.size(); ++i) {
        if (i) out += ',';
        out += macs[i].json();
    }
    return out + "]";
}

std::optional<std::vector<USBApprovedMac>> parse(std::string_view text) {
    nlohmann::json list;
    try {
        // Malformed text gives a discarded value instead of an exception, and the array check
        // below turns that into none.
        list = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    } catch (...) {
        return std::nullopt;
    }
    if (!list.is_array()) return std::nullopt;
    std::vector<USBApprovedMac> macs;
    for (const auto& entry : list) {
        if (!entry.is_object()) continue;
        // Returns a pointer into the parsed entry, valid while list lives; a missing or non-text
        // field gives null.
        auto text = [&](const char* name) -> const std::string* {
            auto it = entry.find(name);
            return it != entry.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
        };
        const std::string* key = text("key");
        const std::string* id = text("id");
        const std::string* name = text("name");
        if (!key || !id || !name) continue;
        USBApprovedMac mac{*key, *id, *name, std::nullopt};
        if (const std::string* kind = text("kind")) mac.kind = *kind;
        macs.push_back(std::move(mac));
    }
    return macs;
}

}  // namespace USBApprovedList

USBApprovals::USBApprovals(std::vector<USBApprovedMac> macs) {
    // Keep the last entry of each id, in the order those entries stand.
    std::set<std::string> seen;
    std::vector<USBApprovedMac> kept;
    // Walking backwards meets the last entry of an id first: A1, B, A2 keeps A2 and B, and the
    // reversed assign restores the order B, A2.
    for (auto it = macs.rbegin(); it != macs.rend(); ++it) {
        if (seen.insert(it->id).second) kept.push_back(std::move(*it));
    }
    macs_.assign(std::make_move_iterator(kept.rbegin()), std::make_move_iterator(kept.rend()));
}

// Approval is checked first, so a known key gets in even during the quiet time or when nobody can
// be asked. After a decline at 100, other unknown keys are refused until 130 and the declined one
// until 700.
USBApprovals::Verdict USBApprovals::verdict(std::string_view key, bool canAsk, double now) const {
    if (std::any_of(macs_.begin(), macs_.end(), [&](const auto& m) { return m.key == key; })) return Verdict::allow;
    if (!canAsk || now < quietUntil_) return Verdict::refuse;
    for (const auto& [refused, until] : turnedDown_) {
        if (refused == key && now < until) return Verdict::refuse;
    }
    return Verdict::ask;
}

// Leaves one entry for this key and this id. A known key is overwritten in place and keeps its
// position; a new one goes to the end. The general quiet time is not lifted.
void USBApprovals::approve(std::string_view key, std::string_view id, std::string_view name,
                           std::optional<std::string> kind) {
    std::erase_if(turnedDown_, [&](const auto& entry) { return entry.first == key; });
    // A Mac that made a new key replaces its old entry.
    std::erase_if(macs_, [&](const auto& m) { return m.id == id && m.key != key; });
    USBApprovedMac mac{std::string(key), std::string(id), std::string(name), std::move(kind)};
    auto existing = std::find_if(macs_.begin(), macs_.end(), [&](const auto& m) { return m.key == key; });
    if (existing != macs_.end()) {
        *existing = std::move(mac);
        return;
    }
    macs_.push_back(std::move(mac));
    // The front holds the entries added longest ago, so a seventeenth Mac pushes out the first.
    if (macs_.size() > mostMacs) macs_.erase(macs_.begin(), macs_.end() - static_cast<std::ptrdiff_t>(mostMacs));
}

void USBApprovals::decline(std::string_view key, double now) {
    // Removing the old refusal first puts the key at the end with a fresh deadline, so the trim
    // below drops the one declined longest ago.
    std::erase_if(turnedDown_, [&](const auto& entry) { return entry.first == key; });
    turnedDown_.emplace_back(std::string(key), now + rememberNoFor);
    if (turnedDown_.size() > mostRefusals) {
        turnedDown_.erase(turnedDown_.begin(), turnedDown_.end() - static_cast<std::ptrdiff_t>(mostRefusals));
    }
    quietUntil_ = now + quietAfterNo;
}

// False for an unknown key as well as for unchanged values, so the caller can store the list just
// on true.
bool USBApprovals::rename(std::string_view key, std::string_view name, const std::optional<std::string>& kind) {
    auto mac = std::find_if(macs_.begin(), macs_.end(), [&](const auto& m) { return m.key == key; });
    if (mac == macs_.end()) return false;
    if (mac->name == name && mac->kind == kind) return false;
    mac->name = std::string(name);
    mac->kind = kind;
    return true;
}

// Records no refusal, so the key is judged as an unknown one next time.
void USBApprovals::forget(std::string_view key) {
    std::erase_if(macs_, [&](const auto& m) { return m.key == key; });
}

void USBApprovals::forgetMac(std::string_view macID) {
    std::erase_if(macs_, [&](const auto& m) { return m.id == macID; });
}

void USBApprovals::forgetAll() {
    macs_.clear();
    turnedDown_.clear();
    // Minus infinity lies before any time, so no quiet period is in force.
    quietUntil_ = -std::numeric_limits<double>::infinity();
}

// Filters first and trims after, since removing a character can bring a blank to the edge. A name
// with nothing left becomes the unnamed text.
std::string USBApprovals::displayName(std::string_view name) {
    std::u32string kept;
    for (char32_t c : text::decodeUtf8(name)) {
        // U+2028 and U+2029 have categories of their own, so the control and format tests would
        // let them through.
        const bool lineBreak = (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
        const int8_t type = u_charType(static_cast<UChar32>(c));
        // The format class includes the zero-width joiner, so joined emoji come apart into their
        // single signs.
        if (lineBreak || type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) continue;
        kept.push_back(c);
    }
    auto blank = [](char32_t c) { return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR; };
    size_t begin = 0, end = kept.size();
    while (begin < end && blank(kept[begin])) ++begin;
    while (end > begin && blank(kept[end - 1])) --end;
    if (begin == end) return std::string(unnamed);
    return text::encodeUtf8(std::u32string_view(kept).substr(begin, end - begin));
}

}  // namespace mirola
