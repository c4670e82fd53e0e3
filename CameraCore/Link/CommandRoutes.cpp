/*
 * Answers the phones' HTTP commands, from pairing and address proof to mounts, microphone switches
 * and audio statistics. A request enters at handle, which serves pairing and proof before the
 * gate, since their callers need not be known yet; the rest must pass the gate before route picks
 * an answer by path. The route result is either finished text or a RemoteAsk, which handle returns
 * to its own caller. CommandState carries a chosen mount between requests: one request or the
 * panel stores it and a later /mount/next takes it away.
 */
#include "CameraCore/Link/CommandRoutes.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "CameraCore/Link/PairingDesk.h"
#include "CameraCore/Link/PairingToken.h"
#include "CameraCore/Link/PairingWire.h"
#include "CameraCore/Link/RemoteControl.h"
#include "Platform/Json/Json.h"
#include "Platform/Text/Text.h"

namespace mirola {

namespace {

constexpr std::string_view recordStateHeader = "X-Mirola-Record-State";

// Doubles from counters: NaN is 0 and the rest is held inside int64.
int64_t truncated(double v) {
    if (std::isnan(v)) return 0;
    // Casting a double outside int64 is undefined, so the bounds sit just inside 2^63, about
    // 9.223e18. Both infinities end up at these limits too.
    if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (v <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

// Halves away from zero, as the phones' statistics screens expect.
int64_t rounded(double v) { return truncated(std::round(v)); }

// At 48000 samples a second, 4800 samples are 100 ms, and 24 samples, half a millisecond, round up
// to 1.
int64_t samplesToMs(int64_t samples) { return rounded(static_cast<double>(samples) * 1000.0 / 48000.0); }

double oneDecimal(double v) { return std::round(v * 10) / 10; }

int64_t product(int64_t a, int64_t b) {
    int64_t out = 0;
    // An overflow means neither factor is zero, so the signs alone tell which limit to hold the
    // result at.
    if (__builtin_mul_overflow(a, b, &out))
        return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return out;
}

}  // namespace

// The number returned identifies this request, and the caller passes it back to expireMount.
uint64_t CommandState::requestMount(std::string mount) {
    pendingMount = std::move(mount);
    return ++panelRequests;
}

// Clears the mount only while it is still the one this request left. If request 5 follows request
// 4, expiring 4 does nothing, even for the same mount. The text is compared as well because
// mountSet replaces the mount without raising the counter.
void CommandState::expireMount(uint64_t number, const std::string& mount) {
    if (panelRequests == number && pendingMount == mount) pendingMount.clear();
}

namespace CommandRoutes {

std::string_view reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 409: return "Conflict";
        case 429: return "Too Many Requests";
        default: return "Error";
    }
}

std::pair<std::string, std::string> splitPath(std::string_view path) {
    // Empty pieces are dropped, so leading "?"s are skipped before the split.
    const size_t start = path.find_first_not_of('?');
    if (start == std::string_view::npos) return {"/", ""};
    path.remove_prefix(start);
    // Only the first "?" after the path splits: "/a?b?c" gives "/a" and "b?c".
    const size_t mark = path.find('?');
    if (mark == std::string_view::npos) return {std::string(path), ""};
    return {std::string(path.substr(0, mark)), std::string(path.substr(mark + 1))};
}

// Takes what follows the last "=" and ignores the field's name. "ms=120" gives "120" and "a=1&b=2"
// gives "2", while "ms=" loses its "=" and gives "ms". An empty query, or one of "=" alone, gives
// none.
std::optional<std::string> lastPiece(std::string_view query) {
    while (!query.empty() && query.back() == '=') query.remove_suffix(1);
    if (query.empty()) return std::nullopt;
    const size_t mark = query.rfind('=');
    return std::string(mark == std::string_view::npos ? query : query.substr(mark + 1));
}

std::optional<double> readNumber(std::string_view text) {
    // std::from_chars does not accept a leading plus, so one is removed here. A second sign is
    // refused, or "+-5" would read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    double value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // A number too large or small to hold is still a number the phone sent.
    if (ec == std::errc::result_out_of_range && ptr == end) {
        const bool negative = text.front() == '-';
        // The same error code covers too large and too small, so the sign of the exponent decides:
        // "1e-400" becomes 0 and "1e400" becomes infinity.
        const bool tiny = text.find_first_of("eE") != std::string_view::npos &&
                          text.substr(text.find_first_of("eE") + 1).find('-') != std::string_view::npos;
        if (tiny) return negative ? -0.0 : 0.0;
        return negative ? -HUGE_VAL : HUGE_VAL;
    }
    // The whole text must be a number, so "12ms" is refused rather than read as 12.
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

std::string decimalText(double value) {
    std::string out = text::formatNumber(value);
    // A whole number gets a decimal part, "120" becoming "120.0". Texts with a point or an
    // exponent stay as they are, and the letters i and n keep inf and nan from gaining one.
    if (out.find_first_of(".eEin") == std::string::npos) out += ".0";
    return out;
}

// Without a target any asker may take the mount, even one without an id. With a target the ids
// must match, so an unnamed asker is turned away.
bool takesMount(const std::optional<std::string>& phoneID, const std::optional<std::string>& target) {
    if (!target) return true;
    return phoneID && *phoneID == *target;
}

std::string jsonArray(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += ',';
        out += json::quote(texts[i]);
    }
    out += ']';
    return out;
}

std::string mountSet(std::string_view query, CommandState& state) {
    // A missing value becomes the empty text and goes through the same check as any other.
    const std::string value = lastPiece(query).value_or(std::string());
    const bool known = std::find(std::begin(HTTPHeadParser::mounts), std::end(HTTPHeadParser::mounts), value) !=
                       std::end(HTTPHeadParser::mounts);
    json::ObjectWriter w;
    if (known) {
        // Replaces a mount still waiting to be fetched; only the latest one is kept.
        state.pendingMount = value;
        w.boolean("ok", true).string("set", value);
    } else {
        // Never report a mount as set when it was refused.
        w.boolean("ok", false).string("set", value).string("error", "bad mount");
    }
    return w.str();
}

std::string mountNext(const std::optional<std::string>& phoneID, CommandState& state,
                      const std::optional<std::string>& target, std::string_view launchID) {
    // Stays empty for a phone that is not the target, and the pending mount is then left for the
    // one that is.
    std::string mount;
    if (takesMount(phoneID, target)) {
        mount = std::move(state.pendingMount);
        // A moved-from string has no promised content, so it is cleared explicitly; otherwise the
        // same mount could be handed out twice.
        state.pendingMount.clear();
    }
    json::ObjectWriter w;
    w.string("mount", mount).string("launch", launchID).integer(PairingWire::vantryField, 1);
    if (phoneID && state.camerasOff.count(*phoneID)) w.string("camera", "off");
    return w.str();
}

std::string audioDelay(std::string_view query, CommandMicHub* hub) {
    // No value, or one that does not read ("?ms", "?ms=", "?ms=abc"), sets
    // the standard delay and the answer says so; only infinity and NaN are
    // refused.
    const auto piece = lastPiece(query);
    // For "ms=" the piece is "ms", which is not a number, so the standard delay is used. Infinity
    // does read as a number and is caught by the next check.
    const double ms = piece ? readNumber(*piece).value_or(defaultDelayMs) : defaultDelayMs;
    if (!std::isfinite(ms)) return std::string(badMs);
    // The hub gets the value as it was read; the clamp below shapes only the answer.
    if (hub) hub->setDelay(ms);
    // A request for -5 is shown as 0.0. Negative zero passes the clamp unchanged, because it does
    // not compare as less than zero.
    const double shown = std::clamp(ms, 0.0, maxDelayMs) + 0.0;  // no "-0.0"
    return json::ObjectWriter().boolean("ok", true).raw("delay", decimalText(shown)).str();
}

std::string sysAudio(const CommandAudioDevices* devices, const CommandMicHub* hub) {
    std::vector<AudioDeviceReading> inputs, outputs;
    std::optional<uint32_t> defaultIn, defaultOut;
    std::optional<std::string> call;
    if (devices) {
        inputs = devices->inputs();
        outputs = devices->outputs();
        defaultIn = devices->defaultInput();
        defaultOut = devices->defaultOutput();
        call = devices->callAppRunning();
    }
    auto nameOf = [](const std::vector<AudioDeviceReading>& list, std::optional<uint32_t> id) -> std::string {
        // Both a missing default and an id that is not in the list are reported as "none".
        if (!id) return "none";
        for (const auto& d : list)
            if (d.id == *id) return d.name;
        return "none";
    };
    // Dereferences the device source, so it may be called only when there is one, as the writer
    // below checks. A device whose state cannot be read counts as not running.
    auto running = [&](const std::vector<AudioDeviceReading>& list) {
        std::vector<std::string> names;
        for (const auto& d : list)
            if (devices->isRunningSomewhere(d.id).value_or(false)) names.push_back(d.name);
        return names;
    };
    // Without a hub the microphone is reported as inactive but the driver as present, since only a
    // hub can say it is missing.
    json::ObjectWriter w;
    w.string("in", nameOf(inputs, defaultIn))
        .string("out", nameOf(outputs, defaultOut))
        .raw("capturing", jsonArray(devices ? running(inputs) : std::vector<std::string>()))
        .raw("playing", jsonArray(devices ? running(outputs) : std::vector<std::string>()))
        .string("call", call.value_or(std::string()))
        .string("iphone_mic", devices ? devices->phoneMic() : std::string())
        .boolean("mic_active", hub && hub->micActive())
        .boolean("driver", !(hub && hub->driverMissing()));
    return w.str();
}

// The statistics answers are written member by member instead of through a
// JSON tree, in the sorted key order the phones have always been sent.
// A device's member names and values come to about 200 bytes (more with a long
// id); the writers are sized for that so their text is not copied as it grows.
std::string playoutStats(const PlayoutReading& p) {
    std::string devices = "[";
    devices.reserve(2 + p.devices.size() * 256);
    for (const auto& d : p.devices) {
        // The opening bracket is one character, so a longer text means a device has already been
        // written.
        if (devices.size() > 1) devices += ',';
        json::ObjectWriter(224 + d.id.size())
            .integer("drops", d.drops)
            .boolean("heard", d.heard)
            .string("id", d.id)
            .integer("p999_ms", samplesToMs(d.quantileSamples))
            .integer("pauses", d.pauses)
            .integer("peak_ms", samplesToMs(d.peakSamples))
            .number("ppm", oneDecimal(d.ppm))
            .boolean("synced", d.synced)
            .integer("trim_ms", samplesToMs(d.trimSamples))
            .integer("trim_wanted_ms", samplesToMs(d.wantedTrimSamples))
            .appendTo(devices);
    }
    devices += ']';
    // The pause count and length are each sent under two names, "expands" with "pauses" and
    // "expand_ms" with "pause_ms". A new member has to be inserted at its sorted place by hand.
    return json::ObjectWriter(512 + devices.size())
        .integer("cut_ms", samplesToMs(p.cutSamples))
        .integer("cuts", p.cuts)
        .integer("delay_ms", samplesToMs(p.delay))
        .raw("devices", devices)
        .integer("drops", p.drops)
        .integer("expand_ms", samplesToMs(p.pauseSamples))
        .integer("expands", p.pauses)
        .integer("gap_fills", p.gapFills)
        .integer("lends", p.lends)
        .integer("need_ms", samplesToMs(p.need))
        .integer("owed_dropped_ms", samplesToMs(p.droppedOwed))
        .integer("pause_ms", samplesToMs(p.pauseSamples))
        .integer("pauses", p.pauses)
        .number("queue_late_max_ms", oneDecimal(p.queueLateMaxMs))
        .integer("repeats", p.repeats)
        .integer("replacements", p.replacements)
        .integer("resampled_ms", samplesToMs(p.resampledSamples))
        .boolean("running", p.running)
        .integer("slack_ms", samplesToMs(p.slack))
        .integer("step_ms", samplesToMs(p.stepSamples))
        .integer("steps", p.steps)
        .integer("target_ms", samplesToMs(p.target))
        .number("tick_late_max_ms", oneDecimal(p.tickLateMaxMs))
        .str();
}

std::string audioStats(const HubStatsReading& h, bool streamBusy) {
    std::string mics = "[";
    mics.reserve(2 + h.mics.size() * 96);
    for (const auto& m : h.mics) {
        if (mics.size() > 1) mics += ',';
        json::ObjectWriter(96 + m.id.size())
            .boolean("auto", m.autoDelay)
            .integer("delay_ms", rounded(m.delayMs))
            .string("id", m.id)
            .integer("level_db", rounded(m.levelDb))
            .boolean("on", m.on)
            .appendTo(mics);
    }
    mics += ']';
    // A minimum still at the int64 maximum is sent as 0 instead of a 19-digit number.
    const int64_t minBytes = h.minPktBytes == std::numeric_limits<int64_t>::max() ? 0 : h.minPktBytes;
    const std::string playout = playoutStats(h.playout);
    // The incoming rate is packets a second times half the last packet's bytes: 100 packets of 960
    // bytes give 48000. The product is held at the int64 limits, and a negative backlog is shown
    // as 0.
    return json::ObjectWriter(640 + mics.size() + playout.size() + h.lastSender.size())
        .integer("at_9216", h.at9216)
        .integer("backlog", std::max<int64_t>(0, h.backlog))
        .integer("conns", h.conns)
        .integer("delay", truncated(h.delayMs))
        .raw("devices", mics)
        .integer("dropped", h.playout.repeats)
        .boolean("engine", h.engineReady)
        .integer("full", h.fullDrops)
        .integer("in_peak", truncated(h.lastPeakDb))
        .boolean("mic_active", h.micActive)
        .boolean("mixing", h.mixing)
        .integer("out", h.currentDevice)
        .integer("packets", h.packets)
        .integer("pkt_bytes", h.lastPktBytes)
        .integer("pkt_max", h.maxPktBytes)
        .integer("pkt_min", minBytes)
        .integer("pkts_per_sec", h.pktsPerSec)
        .boolean("playing", h.playing)
        .raw("playout", playout)
        .integer("rate_in", product(h.pktsPerSec, h.lastPktBytes / 2))
        .integer("rebuilds", h.rebuilds)
        .integer("refused", h.refused)
        .boolean("running", h.playing)
        .integer("sched", h.scheduled)
        .string("sender", h.lastSender)
        .integer("seq", h.lastSeq)
        .integer("stale", h.staleDrops)
        .boolean("stream_busy", streamBusy)
        .integer("truncated", h.truncated)
        .integer("underruns", h.underruns)
        .integer("want", h.targetDevice)
        .str();
}

std::variant<std::string, RemoteAsk> route(std::string_view /*method*/, std::string_view path,
                                           const std::optional<std::string>& phoneID, CommandState& state,
                                           const CommandServices& services, std::string_view launchID) {
    auto [routePath, query] = splitPath(path);
    if (routePath == "/ping") return std::string(pong);
    // Remote control is not carried out here; the path and query are handed back for the caller to
    // act on.
    if (routePath == RemoteWire::statePath || routePath == RemoteWire::doPath)
        return RemoteAsk{std::move(routePath), std::move(query)};
    if (routePath == "/audio/stats") {
        // Without a hub the answer keeps its full shape, filled from a default reading.
        const HubStatsReading reading = services.hub ? services.hub->stats() : HubStatsReading{};
        return audioStats(reading, services.camera && services.camera->isStreaming());
    }
    if (routePath == "/mount/set") return mountSet(query, state);
    if (routePath == "/mount/next") {
        // With no camera service there is no target, so whichever phone asks first takes the
        // mount.
        const auto target = services.camera ? services.camera->mountTarget() : std::nullopt;
        return mountNext(phoneID, state, target, launchID);
    }
    if (routePath == "/sys/audio") return sysAudio(services.audioDevices.get(), services.hub.get());
    if (routePath == "/audio/delay") return audioDelay(query, services.hub.get());
    if (routePath == "/mic/on") {
        if (services.hub) services.hub->setSession(true);
        return std::string(sessionOn);
    }
    if (routePath == "/mic/off") {
        if (services.hub) services.hub->setSession(false);
        return std::string(sessionOff);
    }
    return std::string(notFound);
}

std::optional<AskingPhone> requestingPhone(const CommandRequest& request, const CommandContext& context) {
    const auto tokenText = request.head.pairingField(PairingWire::tokenHeader);
    // The token is tried first. One that is malformed or unknown to the desk does not end the
    // search; the cable check below still runs.
    if (tokenText) {
        if (auto token = PairingToken::fromHex(*tokenText)) {
            if (auto id = context.desk.phoneID(*token)) return AskingPhone{std::move(*id), true};
        }
    }
    const SenderAddress sender{request.remoteIP, request.remotePort, Transport::tcp};
    // The device header is believed only from the registered cable bridge, since any other client
    // could write whatever id it liked there.
    if (PairingWire::isLoopback(request.remoteIP) && context.gate.isCableBridge(sender)) {
        auto device = request.head.pairingField(PairingWire::deviceHeader);
        if (device && !device->empty()) return AskingPhone{std::move(*device), false};
        // The bridge may send no device id, or an empty one; the service's own idea of the cabled
        // phone then fills in.
        if (context.services.cablePhoneID) {
            if (auto id = context.services.cablePhoneID()) return AskingPhone{std::move(*id), false};
        }
    }
    return std::nullopt;
}

CommandOutcome handle(const CommandRequest& request, CommandContext& context) {
    const HTTPHead& head = request.head;
    // Without a "?" the search gives npos, and substr then takes the whole path.
    const std::string_view path = std::string_view(head.path).substr(0, head.path.find('?'));
    const std::string macName = context.services.macName ? context.services.macName() : std::string("Mac");

    if (head.method == "POST" && path == "/pair") {
        PairReply reply = context.desk.pair(head, macName);
        return CommandReply{reply.status(), reply.body(), {}};
    }
    if (head.method == "GET" && path == PairingWire::provePath) {
        // The proof covers the local address this request arrived at, which the phone compares
        // with the one it dialled.
        if (auto proof = context.desk.prove(head, request.localIP, macName)) return CommandReply{200, proof->body(), {}};
        return CommandReply{401, std::string(notPaired), {}};
    }

    const auto tokenText = head.pairingField(PairingWire::tokenHeader);
    const SenderAddress sender{request.remoteIP, request.remotePort, Transport::tcp};
    // From here on the sender is known, either by its token or as the cable bridge.
    if (!context.gate.identify(sender, tokenText, std::nullopt)) return CommandReply{401, std::string(notPaired), {}};

    // May be none even past the gate, as the bridge can be let in without a token.
    const auto token = tokenText ? PairingToken::fromHex(*tokenText) : std::nullopt;
    // Handled before the token is noted as heard, so a phone that is leaving is not marked as
    // active on its way out.
    if (head.method == "POST" && path == "/unpair") {
        if (token) context.desk.unpair(*token);
        return CommandReply{200, std::string(unpaired), {}};
    }
    if (token) context.desk.heard(*token);

    const auto phone = requestingPhone(request, context);
    const auto phoneID = phone ? std::optional<std::string>(phone->id) : std::nullopt;

    // The method has to be checked here because route ignores the one it is given.
    if (path == RemoteWire::doPath && head.method != "POST")
        return CommandReply{405, std::string(postOnly), {{"Allow", "POST"}}};

    auto answer = route(head.method, head.path, phoneID, context.state, context.services, context.launchID);
    // Leaves before the headers are built, so the text read at the end is sure to be the variant's
    // other member.
    if (auto* ask = std::get_if<RemoteAsk>(&answer)) return std::move(*ask);

    CommandHeaders headers;
    // Only the mount request carries heartbeat headers. The phone may be unnamed here, in which
    // case it is passed as none and not on Wi-Fi.
    if (path == "/mount/next" && context.services.book) {
        const double now = context.services.cameraClock ? context.services.cameraClock() : CameraClock::now();
        headers = context.services.book->heartbeatHeaders(phoneID, phone && phone->onWiFi,
                                                          head.pairingField(recordStateHeader), now);
    }
    return CommandReply{200, std::move(std::get<std::string>(answer)), std::move(headers)};
}

}  // namespace CommandRoutes

}  // namespace mirola
