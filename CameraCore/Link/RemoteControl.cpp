/*
 * Turns remote-control requests and answers into values and back, and judges what an act may do.
 * RemoteWire::act reads a query into a RemoteAct, RemoteDecision::apply weighs that act against a
 * RemoteState and fills in the reply, and json writes the state as text. On the receiving end
 * RemoteRelayResult::state picks a failure text or reads the answer's body through fromJSON. The
 * functions share no mutable state; each result depends on its arguments alone.
 */
#include "CameraCore/Link/RemoteControl.h"

#include <charconv>
#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

#include "CameraCore/Link/WireText.h"
#include "Platform/Json/Json.h"

namespace mirola {

namespace {

// Reads an optional sign and then decimal digits up to the end of the text. Empty text, a lone
// sign, any other character or a value outside 64 bits gives none, so "+2" reads as 2 while "2 "
// fails.
std::optional<int64_t> readInteger(std::string_view s) {
    size_t i = 0;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        i = 1;
    }
    if (i == s.size()) return std::nullopt;
    // Accumulate negatively so INT64_MIN reads too.
    int64_t n = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        int d = s[i] - '0';
        // Tests before multiplying, since signed overflow is undefined. With n at
        // -922337203685477580 a next digit of 8 passes and lands exactly on INT64_MIN, while for 9
        // the bound is -922337203685477579 and the text is refused.
        if (n < (INT64_MIN + d) / 10) return std::nullopt;
        n = n * 10 - d;
    }
    if (!negative) {
        // INT64_MIN has no positive counterpart, so 9223372036854775808 without a minus sign is
        // out of range and must not be negated.
        if (n == INT64_MIN) return std::nullopt;
        n = -n;
    }
    return n;
}

// Appends raw as a quoted JSON string. The text is sanitized as UTF-8 first, so the escaping below
// can go byte by byte and pass multi-byte characters through unchanged.
void appendString(std::string& out, std::string_view raw) {
    static constexpr char hex[] = "0123456789abcdef";
    const std::string text = wiretext::sanitizeUtf8(raw);
    out.push_back('"');
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '/': out += "\\/"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[(c >> 4) & 15]);
                    out.push_back(hex[c & 15]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

// Gives none for a missing member, another type, or a fraction; 2.0 is stored as a float and is
// refused too.
std::optional<int64_t> integerMember(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    // The library keeps non-negative parsed numbers as unsigned, so those above INT64_MAX have to
    // be refused before the cast.
    if (it->is_number_unsigned()) {
        auto u = it->get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    return it->get<int64_t>();
}

std::optional<bool> boolMember(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

std::optional<std::string> stringMember(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Optional members: absent or null is none; present with the wrong type fails.
template <class T, class Read>
bool optionalMember(const nlohmann::json& object, const char* key, std::optional<T>& out, Read read) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    // A failed read leaves out empty, and the false result lets the caller tell a wrong type from
    // an absent member.
    out = read(object, key);
    return out.has_value();
}

}  // namespace

namespace RemoteWire {

// Splits the query at "&" into a map and then looks up "act", so the order of the items doesn't
// matter. The map holds views into query and lives only for this call. A cut without a readable
// "n" gives none rather than falling back to another act.
std::optional<RemoteAct> act(std::string_view query) {
    std::map<std::string_view, std::string_view> items;
    size_t start = 0;
    while (start <= query.size()) {
        size_t amp = query.find('&', start);
        std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        // After the last piece start moves one past the end, which is what stops the loop;
        // stopping at query.size() would run it once more.
        start = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
        while (!piece.empty() && piece.front() == '=') piece.remove_prefix(1);
        size_t eq = piece.find('=');
        // Items without a "=", a key or a value are skipped. The split is at the first "=", so the
        // value may hold further ones.
        if (eq == std::string_view::npos || eq == 0 || eq + 1 == piece.size()) continue;
        // A later item replaces an earlier one with the same key: "act=all&act=stop" means stop.
        // An empty one does not, so "act=stop&act=" is still stop.
        items[piece.substr(0, eq)] = piece.substr(eq + 1);
    }
    auto value = [&](std::string_view key) -> std::optional<std::string_view> {
        auto it = items.find(key);
        if (it == items.end()) return std::nullopt;
        return it->second;
    };
    auto a = value("act");
    if (!a) return std::nullopt;
    if (*a == "cut") {
        auto n = value("n");
        if (!n) return std::nullopt;
        auto number = readInteger(*n);
        if (!number) return std::nullopt;
        return RemoteAct::cut(*number);
    }
    if (*a == "all") return RemoteAct::all();
    if (*a == "record") return RemoteAct::record();
    if (*a == "stop") return RemoteAct::stop();
    if (*a == "live") return RemoteAct::live();
    if (*a == "endlive") return RemoteAct::endLive();
    return std::nullopt;
}

// The counterpart of act, which reads back the part after the "?". The words here and there must
// stay the same.
std::string path(const RemoteAct& act) {
    std::string out = "/remote/do?act=";
    switch (act.kind) {
        case RemoteAct::Kind::cut: return out + "cut&n=" + std::to_string(act.n);
        case RemoteAct::Kind::all: return out + "all";
        case RemoteAct::Kind::record: return out + "record";
        case RemoteAct::Kind::stop: return out + "stop";
        case RemoteAct::Kind::live: return out + "live";
        case RemoteAct::Kind::endLive: return out + "endlive";
    }
    // Reached only when kind holds a value outside the enumerators.
    return out + "all";
}

}  // namespace RemoteWire

namespace RemoteWords {
std::string noCamera(int64_t n) { return "No camera " + std::to_string(n); }
}  // namespace RemoteWords

// Builds the text by hand, so the order of the statements is the sorted order of the members; a
// new member has to go in at its sorted place. The optional ok, recordingSince and why are left
// out when unset, not written as null.
std::string RemoteState::json() const {
    std::string out = "{\"cameras\":[";
    for (size_t i = 0; i < cameras.size(); ++i) {
        if (i) out.push_back(',');
        out += "{\"n\":" + std::to_string(cameras[i].n) + ",\"name\":";
        appendString(out, cameras[i].name);
        out.push_back('}');
    }
    out += "],\"canLive\":";
    out += canLive ? "true" : "false";
    out += ",\"canRecord\":";
    out += canRecord ? "true" : "false";
    out += ",\"host\":";
    appendString(out, host);
    out += ",\"live\":";
    out += live ? "true" : "false";
    out += ",\"name\":";
    appendString(out, name);
    if (ok) out += *ok ? ",\"ok\":true" : ",\"ok\":false";
    out += ",\"on\":" + std::to_string(on);
    out += ",\"recording\":";
    out += recording ? "true" : "false";
    if (recordingSince) {
        // A number JSON cannot hold makes the whole state unwritable.
        if (!std::isfinite(*recordingSince)) return "{\"ok\":false}";
        char buffer[64];
        // to_chars ignores the locale, so the decimal separator is a point, and it writes the
        // shortest text that reads back as the same double.
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *recordingSince);
        if (ec != std::errc()) return "{\"ok\":false}";
        out += ",\"recordingSince\":";
        out.append(buffer, end);
    }
    if (why) {
        out += ",\"why\":";
        appendString(out, *why);
    }
    out.push_back('}');
    return out;
}

// Reads a state completely or not at all: one missing or mistyped required member, or one bad
// camera, gives none. Only recordingSince, ok and why may be absent or null.
std::optional<RemoteState> RemoteState::fromJSON(std::string_view text) {
    nlohmann::json doc = json::parseMembers(text, {"host", "name", "on", "canRecord", "recording", "canLive", "live",
                                                  "cameras", "recordingSince", "ok", "why"});
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    RemoteState s;
    auto host = stringMember(doc, "host");
    auto name = stringMember(doc, "name");
    auto on = integerMember(doc, "on");
    auto canRecord = boolMember(doc, "canRecord");
    auto recording = boolMember(doc, "recording");
    auto canLive = boolMember(doc, "canLive");
    auto live = boolMember(doc, "live");
    if (!host || !name || !on || !canRecord || !recording || !canLive || !live) return std::nullopt;
    auto cameras = doc.find("cameras");
    if (cameras == doc.end() || !cameras->is_array()) return std::nullopt;
    for (const auto& c : *cameras) {
        if (!c.is_object()) return std::nullopt;
        auto n = integerMember(c, "n");
        auto cname = stringMember(c, "name");
        if (!n || !cname) return std::nullopt;
        s.cameras.push_back({*n, *cname});
    }
    s.host = *host;
    s.name = *name;
    s.on = *on;
    s.canRecord = *canRecord;
    s.recording = *recording;
    s.canLive = *canLive;
    s.live = *live;
    auto readNumber = [](const nlohmann::json& o, const char* key) -> std::optional<double> {
        // at() would throw on a missing key, but optionalMember calls this only after finding the
        // member.
        const auto& v = o.at(key);
        if (!v.is_number()) return std::nullopt;
        return v.get<double>();
    };
    if (!optionalMember(doc, "recordingSince", s.recordingSince, readNumber)) return std::nullopt;
    if (!optionalMember(doc, "ok", s.ok, boolMember)) return std::nullopt;
    if (!optionalMember(doc, "why", s.why, stringMember)) return std::nullopt;
    return s;
}

// Every other field keeps its default, so the state names no host and offers no cameras, recording
// or live.
RemoteState RemoteState::failed(std::string_view why) {
    RemoteState s;
    s.ok = false;
    s.why = std::string(why);
    return s;
}

namespace RemoteCameras {

std::vector<RemoteState::Camera> list(const std::vector<std::pair<std::string, std::string>>& tiles,
                                      const std::vector<std::string>& scene) {
    std::vector<RemoteState::Camera> out;
    int64_t count = 0;
    for (const auto& [id, name] : tiles) {
        // Counts each tile before testing it, so a tile outside the scene still uses up its
        // number. With tiles a, b, c and a scene of a and c, the result is numbered 1 and 3. A
        // scene id without a tile is left out.
        ++count;
        if (std::find(scene.begin(), scene.end(), id) != scene.end()) out.push_back({count, name});
    }
    return out;
}

}  // namespace RemoteCameras

namespace RemoteDecision {

// Only decides; perform tells the caller whether to carry the act out. The reply is a copy of the
// state as it was before the act, so an accepted record still shows recording as false.
Result apply(const RemoteAct& act, const RemoteState& state) {
    Result r{state, false};
    auto answer = [&](bool ok, std::optional<std::string> why, bool perform) {
        // Both members are overwritten, so an ok or why already in the given state can't leak into
        // this answer.
        r.reply.ok = ok;
        r.reply.why = std::move(why);
        r.perform = perform;
        return r;
    };
    switch (act.kind) {
        case RemoteAct::Kind::cut: {
            // Matches the camera's number, not its index, because numbers can have gaps: with
            // cameras 1 and 3, a cut to 2 is answered "No camera 2".
            bool known = std::any_of(state.cameras.begin(), state.cameras.end(),
                                     [&](const RemoteState::Camera& c) { return c.n == act.n; });
            if (known) return answer(true, std::nullopt, true);
            // With no camera at all no number can help: send the user to the window.
            return answer(false, state.cameras.empty() ? std::string(RemoteWords::openVantry) : RemoteWords::noCamera(act.n),
                          false);
        }
        case RemoteAct::Kind::all:
            return state.cameras.empty() ? answer(false, std::string(RemoteWords::openVantry), false)
                                         : answer(true, std::nullopt, true);
        case RemoteAct::Kind::record:
            // Tested before canRecord, so repeating the act succeeds without starting a second
            // recording, even if recording can't be started now. The live case follows the same
            // order.
            if (state.recording) return answer(true, std::nullopt, false);
            if (state.canRecord) return answer(true, std::nullopt, true);
            return answer(false, std::string(RemoteWords::cantRecord), false);
        case RemoteAct::Kind::stop:
            // Stopping what isn't running counts as success with nothing to perform; endLive does
            // likewise.
            return answer(true, std::nullopt, state.recording);
        case RemoteAct::Kind::live:
            if (state.live) return answer(true, std::nullopt, false);
            if (state.canLive) return answer(true, std::nullopt, true);
            return answer(false, std::string(RemoteWords::setUpLive), false);
        case RemoteAct::Kind::endLive:
            return answer(true, std::nullopt, state.live);
    }
    return r;
}

}  // namespace RemoteDecision

namespace RemoteRelayResult {

// The order of the tests sets which reason wins: missing pairing hides a failed request, and that
// hides any status. A status other than 404 and 401 is not looked at, so a readable body decides
// then, with the host's own ok and why kept.
RemoteState state(bool paired, std::optional<std::span<const uint8_t>> body, std::optional<int> status,
                  bool failed) {
    if (!paired) return RemoteState::failed(RemoteWords::pairFirst);
    if (failed) return RemoteState::failed(RemoteWords::computerNotReachable);
    if (status == 404) return RemoteState::failed(RemoteWords::updateComputer);
    if (status == 401) return RemoteState::failed(RemoteWords::pairFirst);
    if (body) {
        if (auto s = RemoteState::fromJSON(wiretext::textOf(*body))) return *s;
    }
    // No body, or one that fromJSON can't read, ends here.
    return RemoteState::failed(RemoteWords::updateComputer);
}

}  // namespace RemoteRelayResult

}  // namespace mirola
