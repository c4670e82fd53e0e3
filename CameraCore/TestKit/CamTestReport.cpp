/*
 * Turns a camera test report into compact JSON text and back. On the way out json() builds one
 * tree with the toJSON overloads, checks it for non-finite numbers and then prints it. On the way
 * in decode() parses the text and hands the tree to fromJSON, where a Fields reader pulls out each
 * member through a small converter such as asInt or asList. A converter gives nullopt for a value
 * it cannot take, Fields remembers that, and finish() turns it into nullopt for the whole record,
 * so one bad nested value rejects the entire report. Key names are spelled out separately in both
 * directions and must stay equal.
 */
#include "CameraCore/TestKit/CamTestReport.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "Platform/Json/Json.h"

namespace mirola {

using Json = nlohmann::json;

namespace {

// ---- writing ----

template <typename T>
Json orNull(const std::optional<T>& v) {
    // An absent value still produces a null, so the key stays in the object instead of vanishing.
    if (!v) return nullptr;
    // These types convert to JSON directly. std::string has to be caught here because it also has
    // front() and would otherwise be taken for a list of records by the next branch.
    if constexpr (std::is_same_v<T, std::vector<double>> || std::is_same_v<T, std::vector<int64_t>> ||
                  std::is_same_v<T, std::vector<std::string>> || std::is_arithmetic_v<T> ||
                  std::is_same_v<T, std::string>) {
        // Parentheses matter: with nlohmann, brace initialisation can wrap the value in a
        // one-element array.
        return Json(*v);
    } else if constexpr (requires { v->front(); }) {
        // Starting from an explicit array makes an empty vector come out as [] and not as null, so
        // "measured, nothing there" stays apart from "absent".
        Json list = Json::array();
        for (const auto& e : *v) list.push_back(toJSON(e));
        return list;
    } else {
        return toJSON(*v);
    }
}

// Walks arrays and objects recursively and stops at the first NaN or infinity. JSON has no form
// for these, and nlohmann's own dump prints them as null, which would read back as an absent
// value.
bool allFinite(const Json& j) {
    if (j.is_number_float()) return std::isfinite(j.get<double>());
    if (j.is_structured())
        for (const auto& e : j)
            if (!allFinite(e)) return false;
    return true;
}

// ---- reading ----

constexpr double twoTo63 = 9223372036854775808.0;

// Reads a whole number whichever of nlohmann's three number kinds holds it. 5 and 5.0 both give 5,
// while 5.5, "5" and anything outside the int64_t range give nullopt.
std::optional<int64_t> asInt(const Json& j) {
    // is_number_integer() is also true for unsigned values, so those are excluded here and get
    // their own range check below.
    if (j.is_number_integer() && !j.is_number_unsigned()) return j.get<int64_t>();
    if (j.is_number_unsigned()) {
        const auto u = j.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (j.is_number_float()) {
        const double d = j.get<double>();
        // The upper bound is strict because 2^63 is one more than the largest int64_t, while -2^63
        // fits exactly. Checking the range before the cast matters, since casting an out-of-range
        // double is undefined behaviour.
        if (std::isfinite(d) && d == std::trunc(d) && d >= -twoTo63 && d < twoTo63) return static_cast<int64_t>(d);
    }
    return std::nullopt;
}

// The unsigned counterpart of asInt: it takes values up to 2^64 - 1 and refuses negative ones.
std::optional<uint64_t> asUInt(const Json& j) {
    if (j.is_number_unsigned()) return j.get<uint64_t>();
    // Unsigned values have already returned, so this is a signed integer. The parser stores
    // non-negative literals as unsigned, but a tree built in memory from an int64_t can hold a
    // non-negative signed one.
    if (j.is_number_integer()) {
        const auto i = j.get<int64_t>();
        if (i < 0) return std::nullopt;
        return static_cast<uint64_t>(i);
    }
    if (j.is_number_float()) {
        const double d = j.get<double>();
        // 2 * twoTo63 is 2^64, the first value that no longer fits, hence the strict comparison.
        if (std::isfinite(d) && d == std::trunc(d) && d >= 0 && d < 2 * twoTo63) return static_cast<uint64_t>(d);
    }
    return std::nullopt;
}

// Integers are accepted too, so a rate written as 30 reads as 30.0. Whole numbers beyond 2^53 may
// be rounded.
std::optional<double> asDouble(const Json& j) {
    if (j.is_number()) return j.get<double>();
    return std::nullopt;
}

std::optional<std::string> asString(const Json& j) {
    if (j.is_string()) return j.get<std::string>();
    return std::nullopt;
}

// Only true and false count; 0 and 1 are refused.
std::optional<bool> asBool(const Json& j) {
    if (j.is_boolean()) return j.get<bool>();
    return std::nullopt;
}

// A string that names no class gives nullopt and so fails the record; it does not fall back to
// FrameClass::other.
std::optional<FrameClass> asFrameClass(const Json& j) {
    if (!j.is_string()) return std::nullopt;
    return frameClassNamed(j.get_ref<const std::string&>());
}

// Applies one converter to every element and takes the element type from the optional that the
// converter returns. A single refused element, null included, refuses the whole list, so positions
// never shift. An empty array gives an empty vector.
template <typename Convert>
auto asList(const Json& j, Convert convert) -> std::optional<std::vector<typename decltype(convert(j))::value_type>> {
    using T = typename decltype(convert(j))::value_type;
    if (!j.is_array()) return std::nullopt;
    std::vector<T> out;
    out.reserve(j.size());
    for (const auto& e : j) {
        auto v = convert(e);
        if (!v) return std::nullopt;
        out.push_back(std::move(*v));
    }
    return out;
}

// Wraps fromJSON<T> as a converter, so that nested records can be passed to Fields like the scalar
// readers.
template <typename T>
auto record() {
    return [](const Json& j) { return fromJSON<T>(j); };
}
template <typename T>
auto records() {
    return [](const Json& j) { return asList(j, record<T>()); };
}
auto doubles = [](const Json& j) { return asList(j, asDouble); };
auto integers = [](const Json& j) { return asList(j, asInt); };
auto strings = [](const Json& j) { return asList(j, asString); };

// Reads an object with free keys, where each value must be a whole number. One bad value drops the
// whole map.
std::optional<std::map<std::string, int64_t>> asCountMap(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    std::map<std::string, int64_t> out;
    // Explicit iterators are used because a range-for over a JSON object yields the values without
    // their keys.
    for (auto it = j.begin(); it != j.end(); ++it) {
        auto v = asInt(it.value());
        if (!v) return std::nullopt;
        out.emplace(it.key(), *v);
    }
    return out;
}

// Reads the members of one object; any failure sticks.
class Fields {
public:
    // Keeps a reference, so the JSON value must outlive the reader. Anything but an object fails
    // at once, and the later calls then do nothing.
    explicit Fields(const Json& j) : j_(j), ok_(j.is_object()) {}

    // Null is treated like a missing key. On failure the target keeps its old value, which is
    // harmless because finish() then discards the record.
    template <typename T, typename Convert>
    void required(std::string_view key, T& out, Convert convert) {
        if (!ok_) return;
        const auto it = j_.find(key);
        if (it == j_.end() || it->is_null()) {
            ok_ = false;
            return;
        }
        auto v = convert(*it);
        if (!v) {
            ok_ = false;
            return;
        }
        out = std::move(*v);
    }

    // Missing and null both read as absent; any other wrong value fails.
    template <typename T, typename Convert>
    void optional(std::string_view key, std::optional<T>& out, Convert convert) {
        // After an earlier failure nothing more is converted, so a later good member cannot set
        // ok_ back to true.
        if (!ok_) return;
        const auto it = j_.find(key);
        if (it == j_.end() || it->is_null()) {
            // Clears the target, so absence in the JSON wins over a value it may have held before.
            out.reset();
            return;
        }
        auto v = convert(*it);
        if (!v) {
            ok_ = false;
            return;
        }
        out = std::move(*v);
    }

    bool ok() const { return ok_; }

private:
    const Json& j_;
    bool ok_;
};

// Last step of each fromJSON: hands the record over only if every member was read. Pass the value
// with std::move, because with an lvalue T would deduce to a reference, which std::optional cannot
// hold.
template <typename T>
std::optional<T> finish(const Fields& f, T&& value) {
    if (!f.ok()) return std::nullopt;
    return std::move(value);
}

}  // namespace

// Adds one to the counter of the given class. There is no default case, so a value matching none
// of the cases changes nothing.
void CamTestClasses::count(FrameClass frameClass) {
    switch (frameClass) {
        case FrameClass::strip: ++strip; return;
        case FrameClass::fakesink: ++fakesink; return;
        case FrameClass::block: ++block; return;
        case FrameClass::placeholder: ++placeholder; return;
        case FrameClass::card: ++card; return;
        case FrameClass::other: ++other; return;
    }
}

// nlohmann turns a braced list into an object when each element is a pair starting with a string;
// otherwise the list becomes an array. The toJSON overloads below rely on the same rule.
Json toJSON(const CamTestDevice& v) {
    return {{"name", orNull(v.name)}, {"uniqueID", orNull(v.uniqueID)}, {"found", v.found}};
}
Json toJSON(const CamTestFormat& v) {
    return {{"width", v.width}, {"height", v.height}, {"fourcc", v.fourcc}, {"minFps", v.minFps}, {"maxFps", v.maxFps}};
}
Json toJSON(const CamTestSize& v) { return {{"width", v.width}, {"height", v.height}}; }
Json toJSON(const CamTestAttachments& v) {
    return {{"primaries", orNull(v.primaries)}, {"transfer", orNull(v.transfer)}, {"matrix", orNull(v.matrix)}};
}
Json toJSON(const CamTestEndToEnd& v) { return {{"p50", v.p50}, {"p95", v.p95}, {"max", v.max}}; }
Json toJSON(const CamTestQuadrants& v) {
    return {{"result", v.result}, {"checked", v.checked}, {"failed", v.failed}};
}
Json toJSON(const CamTestClasses& v) {
    return {{"strip", v.strip}, {"fakesink", v.fakesink}, {"block", v.block},
            {"placeholder", v.placeholder}, {"card", v.card}, {"other", v.other}};
}
// The class is written by name, and asFrameClass reads the same name back through the shared name
// table.
Json toJSON(const CamTestTimelineEntry& v) {
    return {{"epochMs", v.epochMs}, {"frameClass", std::string(rawValue(v.frameClass))}};
}
Json toJSON(const CamTestStateEntry& v) {
    return {{"epochMs", v.epochMs},          {"raw", orNull(v.raw)},
            {"readable", v.readable},        {"watchers", orNull(v.watchers)},
            {"sinkClients", orNull(v.sinkClients)}, {"heartbeat", orNull(v.heartbeat)}};
}

// Each top-level key is assigned unconditionally, 37 in all, which keyCount in the header has to
// match. The assignment order does not affect the output, because nlohmann::json keeps object keys
// sorted.
Json toJSON(const CamTestReport& r) {
    Json j = Json::object();
    j["schema"] = r.schema;
    j["seconds"] = r.seconds;
    j["error"] = orNull(r.error);
    j["authorization"] = orNull(r.authorization);
    j["device"] = orNull(r.device);
    j["formats"] = orNull(r.formats);
    j["size"] = orNull(r.size);
    j["pixelFormat"] = orNull(r.pixelFormat);
    j["attachments"] = orNull(r.attachments);
    j["deliveredFrames"] = r.deliveredFrames;
    j["deliveredFps"] = orNull(r.deliveredFps);
    j["largestGapMs"] = orNull(r.largestGapMs);
    j["gapsOver100ms"] = r.gapsOver100ms;
    // The one key whose spelling differs from its field; the reader below uses the same spelling.
    j["pts_backwards_count"] = r.ptsBackwardsCount;
    j["distinctFrames"] = r.distinctFrames;
    j["distinctBy"] = orNull(r.distinctBy);
    j["distinctFps"] = orNull(r.distinctFps);
    j["distinctFpsWindows60s"] = orNull(r.distinctFpsWindows60s);
    j["distinctFpsMinWindow60s"] = orNull(r.distinctFpsMinWindow60s);
    j["sequenceGaps"] = r.sequenceGaps;
    j["stripFrames"] = r.stripFrames;
    j["stripMismatches"] = r.stripMismatches;
    j["patchErrorMax"] = orNull(r.patchErrorMax);
    j["patchErrorMean"] = orNull(r.patchErrorMean);
    j["endToEndMs"] = orNull(r.endToEndMs);
    j["quadrants"] = toJSON(r.quadrants);
    j["firstFrameMs"] = orNull(r.firstFrameMs);
    j["firstLiveMs"] = orNull(r.firstLiveMs);
    j["firstStripAgeMs"] = orNull(r.firstStripAgeMs);
    j["placeholderMatch"] = orNull(r.placeholderMatch);
    j["blockIndicesSeen"] = orNull(r.blockIndicesSeen);
    j["blockMaxFreezeMs"] = orNull(r.blockMaxFreezeMs);
    j["classes"] = toJSON(r.classes);
    j["timeline"] = orNull(r.timeline);
    j["state"] = orNull(r.state);
    j["snapshots"] = orNull(r.snapshots);
    // An empty map is written as {} and not as null, which matters because the reader requires
    // this key.
    j["contentRects"] = Json(r.contentRects);
    return j;
}

// Shows the pattern of all the readers: fill a default record through Fields, then let finish()
// decide. Use required for plain members and optional for std::optional ones, or a record written
// by toJSON may not read back.
template <>
std::optional<CamTestDevice> fromJSON<CamTestDevice>(const Json& j) {
    CamTestDevice v;
    Fields f(j);
    f.optional("name", v.name, asString);
    f.optional("uniqueID", v.uniqueID, asString);
    f.required("found", v.found, asBool);
    return finish(f, std::move(v));
}

template <>
std::optional<CamTestFormat> fromJSON<CamTestFormat>(const Json& j) {
    CamTestFormat v;
    Fields f(j);
    f.required("width", v.width, asInt);
    f.required("height", v.height, asInt);
    f.required("fourcc", v.fourcc, asString);
    f.required("minFps", v.minFps, asDouble);
    f.required("maxFps", v.maxFps, asDouble);
    return finish(f, std::move(v));
}

template <>
std::optional<CamTestSize> fromJSON<CamTestSize>(const Json& j) {
    CamTestSize v;
    Fields f(j);
    f.required("width", v.width, asInt);
    f.required("height", v.height, asInt);
    return finish(f, std::move(v));
}

template <>
std::optional<CamTestAttachments> fromJSON<CamTestAttachments>(const Json& j) {
    CamTestAttachments v;
    Fields f(j);
    f.optional("primaries", v.primaries, asString);
    f.optional("transfer", v.transfer, asString);
    f.optional("matrix", v.matrix, asString);
    return finish(f, std::move(v));
}

template <>
std::optional<CamTestEndToEnd> fromJSON<CamTestEndToEnd>(const Json& j) {
    CamTestEndToEnd v;
    Fields f(j);
    f.required("p50", v.p50, asDouble);
    f.required("p95", v.p95, asDouble);
    f.required("max", v.max, asDouble);
    return finish(f, std::move(v));
}

template <>
std::optional<CamTestQuadrants> fromJSON<CamTestQuadrants>(const Json& j) {
    CamTestQuadrants v;
    Fields f(j);
    f.required("result", v.result, asString);
    f.required("checked", v.checked, asInt);
    f.required("failed", v.failed, asInt);
    return finish(f, std::move(v));
}

template <>
std::optional<CamTestClasses> fromJSON<CamTestClasses>(const Json& j) {
    CamTestClasses v;
    Fields f(j);
    f.required("strip", v.strip, asInt);
    f.required("fakesink", v.fakesink, asInt);
    f.required("block", v.block, asInt);
    f.required("placeholder", v.placeholder, asInt);
    f.required("card", v.card, asInt);
    f.required("other", v.other, asInt);
    return finish(f, std::move(v));
}

template <>
std::optional<CamTestTimelineEntry> fromJSON<CamTestTimelineEntry>(const Json& j) {
    CamTestTimelineEntry v;
    Fields f(j);
    f.required("epochMs", v.epochMs, asDouble);
    f.required("frameClass", v.frameClass, asFrameClass);
    return finish(f, std::move(v));
}

template <>
std::optional<CamTestStateEntry> fromJSON<CamTestStateEntry>(const Json& j) {
    CamTestStateEntry v;
    Fields f(j);
    f.required("epochMs", v.epochMs, asDouble);
    f.optional("raw", v.raw, asString);
    f.required("readable", v.readable, asBool);
    f.optional("watchers", v.watchers, asInt);
    f.optional("sinkClients", v.sinkClients, asInt);
    // Read with asUInt because the field is uint64_t; asInt would refuse values of 2^63 and above.
    f.optional("heartbeat", v.heartbeat, asUInt);
    return finish(f, std::move(v));
}

// Looks up only the keys named here, so extra keys in the input are ignored. The schema number is
// stored as read and not compared with currentSchema.
template <>
std::optional<CamTestReport> fromJSON<CamTestReport>(const Json& j) {
    CamTestReport r;
    Fields f(j);
    f.required("schema", r.schema, asInt);
    f.required("seconds", r.seconds, asInt);
    f.optional("error", r.error, asString);
    f.optional("authorization", r.authorization, asString);
    f.optional("device", r.device, record<CamTestDevice>());
    f.optional("formats", r.formats, records<CamTestFormat>());
    f.optional("size", r.size, record<CamTestSize>());
    f.optional("pixelFormat", r.pixelFormat, asString);
    f.optional("attachments", r.attachments, record<CamTestAttachments>());
    f.required("deliveredFrames", r.deliveredFrames, asInt);
    f.optional("deliveredFps", r.deliveredFps, asDouble);
    f.optional("largestGapMs", r.largestGapMs, asDouble);
    f.required("gapsOver100ms", r.gapsOver100ms, asInt);
    f.required("pts_backwards_count", r.ptsBackwardsCount, asInt);
    f.required("distinctFrames", r.distinctFrames, asInt);
    f.optional("distinctBy", r.distinctBy, asString);
    f.optional("distinctFps", r.distinctFps, asDouble);
    f.optional("distinctFpsWindows60s", r.distinctFpsWindows60s, doubles);
    f.optional("distinctFpsMinWindow60s", r.distinctFpsMinWindow60s, asDouble);
    f.required("sequenceGaps", r.sequenceGaps, asInt);
    f.required("stripFrames", r.stripFrames, asInt);
    f.required("stripMismatches", r.stripMismatches, asInt);
    f.optional("patchErrorMax", r.patchErrorMax, asInt);
    f.optional("patchErrorMean", r.patchErrorMean, asDouble);
    f.optional("endToEndMs", r.endToEndMs, record<CamTestEndToEnd>());
    // A required nested record: a failure in any of its own members comes back as nullopt and
    // fails the report as well.
    f.required("quadrants", r.quadrants, record<CamTestQuadrants>());
    f.optional("firstFrameMs", r.firstFrameMs, asDouble);
    f.optional("firstLiveMs", r.firstLiveMs, asDouble);
    f.optional("firstStripAgeMs", r.firstStripAgeMs, asDouble);
    f.optional("placeholderMatch", r.placeholderMatch, asDouble);
    f.optional("blockIndicesSeen", r.blockIndicesSeen, integers);
    f.optional("blockMaxFreezeMs", r.blockMaxFreezeMs, asDouble);
    f.required("classes", r.classes, record<CamTestClasses>());
    f.optional("timeline", r.timeline, records<CamTestTimelineEntry>());
    f.optional("state", r.state, records<CamTestStateEntry>());
    f.optional("snapshots", r.snapshots, strings);
    f.required("contentRects", r.contentRects, asCountMap);
    return finish(f, std::move(r));
}

// The finiteness check runs on the finished tree, so it also covers numbers inside lists and
// nested records. An empty string is the failure signal, since even a default report prints as a
// non-empty object.
std::string CamTestReport::json() const {
    const auto j = toJSON(*this);
    if (!allFinite(j)) return {};
    return mirola::json::compact(j);
}

// Text can be valid JSON and still be refused: a bare number or array at the top level fails when
// Fields finds it is not an object.
std::optional<CamTestReport> CamTestReport::decode(std::string_view text) {
    const auto j = mirola::json::parseOrDiscarded(text);
    if (j.is_discarded()) return std::nullopt;
    return fromJSON<CamTestReport>(j);
}

}  // namespace mirola
