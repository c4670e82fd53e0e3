// One command request: whatever path, query and header values a phone sends,
// every answer of the routes is valid JSON and the server's state stays sane.
#include <cstdlib>

#include "CameraCore/Link/CommandRoutes.h"
#include "fuzz/Support/JsonCheck.h"

using namespace mirola;

namespace {

// Devices named by what the phone sent, so names reach the answers too.
class EchoDevices final : public CommandAudioDevices {
public:
    std::vector<AudioDeviceReading> list;
    std::vector<AudioDeviceReading> inputs() const override { return list; }
    std::vector<AudioDeviceReading> outputs() const override { return list; }
    std::optional<uint32_t> defaultInput() const override { return 0; }
    std::optional<uint32_t> defaultOutput() const override { return 1; }
    std::optional<bool> isRunningSomewhere(uint32_t id) const override { return id % 2 == 0; }
    std::optional<std::string> callAppRunning() const override {
        return list.empty() ? std::nullopt : std::optional(list.back().name);
    }
};

class QuietHub final : public CommandMicHub {
public:
    HubStatsReading reading;
    HubStatsReading stats() const override { return reading; }
    bool micActive() const override { return true; }
    bool driverMissing() const override { return false; }
    void setSession(bool) override {}
    void setDelay(double ms) override {
        if (!(ms == ms) || ms > 1e308 || ms < -1e308) std::abort();  // only finite delays reach the hub
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto parsed = HTTPHeadParser::parseAll(std::span<const uint8_t>(data, size), 16384);
    if (parsed.kind != HTTPHeadResult::Kind::head) return 0;
    const HTTPHead& head = parsed.head;

    // Fresh fakes for each input: memory kept from one input to the next
    // makes libFuzzer run the input again and look for leaks.
    auto devices = std::make_shared<EchoDevices>();
    auto hub = std::make_shared<QuietHub>();
    uint32_t id = 0;
    for (const auto& [name, value] : head.pairing) {
        devices->list.push_back({id++, value});
        hub->reading.mics.push_back({name, -1.0 * static_cast<double>(value.size()), true, 0, true});
        hub->reading.playout.devices.push_back({value, true, true, 1, 2, 0.5, 3, 4, 5, 6});
    }
    hub->reading.lastSender = head.path;
    CommandServices services;
    services.hub = hub;
    services.audioDevices = devices;

    CommandState state;
    state.camerasOff.insert(head.path);
    auto answer = CommandRoutes::route(head.method, head.path, head.path, state, services, "launch");
    if (auto* text = std::get_if<std::string>(&answer)) {
        if (!fuzz::JsonCheck::valid(*text)) std::abort();
    } else {
        const auto& ask = std::get<RemoteAsk>(answer);
        if (ask.route != "/remote/state" && ask.route != "/remote/do") std::abort();
    }
    // A pending mount is only ever one of the four codes.
    if (!state.pendingMount.empty() && state.pendingMount != "pd" && state.pendingMount != "pu" &&
        state.pendingMount != "lr" && state.pendingMount != "ll")
        std::abort();
    // Then one more route that reads the state and the phone's names, chosen by
    // the last byte: each input pays for one answer more, not three.
    static constexpr std::string_view more[] = {"/sys/audio", "/audio/stats", "/mount/next"};
    auto again = CommandRoutes::route("GET", more[data[size - 1] % 3], head.path, state, services, head.path);
    if (!fuzz::JsonCheck::valid(std::get<std::string>(again))) std::abort();
    return 0;
}
