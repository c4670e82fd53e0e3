#pragma once
// What the command port does with one parsed request: the order of the
// checks (pairing, proof, identification, unpairing, the POST-only rule),
// the route table of identified requests and the text of every answer. Runs
// on the command server's queue; holds no socket and no timer, so the same
// rules run over a real connection and in the fuzzer.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "CameraCore/Link/BridgePorts.h"
#include "CameraCore/Link/CommandServices.h"
#include "CameraCore/Link/HTTPHead.h"
#include "CameraCore/Link/SenderGate.h"

namespace mirola {

class PairingDesk;

// The server's own state, touched only on its queue.
struct CommandState {
    std::string pendingMount;
    std::set<std::string> camerasOff;
    uint64_t panelRequests = 0;

    // The panel asks the phones for a mount; gives the request's number
    // for its expiry.
    uint64_t requestMount(std::string mount);
    // The expiry of request `number`: clears the pending mount unless a newer
    // request came or the mount was taken or replaced.
    void expireMount(uint64_t number, const std::string& mount);

    bool operator==(const CommandState&) const = default;
};

// One request as the server read it off a connection.
struct CommandRequest {
    HTTPHead head;
    std::string remoteIP;  // normalised
    uint16_t remotePort = 0;
    std::string localIP;   // normalised
};

struct CommandReply {
    int status = 200;
    std::string body;
    CommandHeaders extraHeaders;
    bool operator==(const CommandReply&) const = default;
};

// A request the remote-control desk answers, later, on the main thread.
struct RemoteAsk {
    std::string route;
    std::string query;
    bool operator==(const RemoteAsk&) const = default;
};

using CommandOutcome = std::variant<CommandReply, RemoteAsk>;

// The asking phone: its device id, and whether it asks over Wi-Fi (with its
// token) or through the cable bridge.
struct AskingPhone {
    std::string id;
    bool onWiFi = false;
    bool operator==(const AskingPhone&) const = default;
};

struct CommandContext {
    PairingDesk& desk;
    const SenderGate& gate;
    CommandState& state;
    const CommandServices& services;
    std::string_view launchID;
};

namespace CommandRoutes {

inline constexpr std::string_view notPaired = R"({"ok":false,"error":"not paired"})";
inline constexpr std::string_view postOnly = R"({"ok":false,"error":"POST only"})";
inline constexpr std::string_view unpaired = R"({"ok":true})";
inline constexpr std::string_view pong = R"({"ok":true,"app":"mirola"})";
inline constexpr std::string_view notFound = R"({"ok":false,"error":"not found"})";
inline constexpr std::string_view badMs = R"({"ok":false,"error":"bad ms"})";
inline constexpr std::string_view sessionOn = R"({"ok":true,"session":true})";
inline constexpr std::string_view sessionOff = R"({"ok":true,"session":false})";
inline constexpr std::string_view badRequest = R"({"ok":false,"error":"bad request"})";

inline constexpr double defaultDelayMs = 120;
inline constexpr double maxDelayMs = 500;

// Reason phrase of a status; "Error" for any the table does not name.
std::string_view reason(int status);

// The whole request, in the order of the checks.
CommandOutcome handle(const CommandRequest& request, CommandContext& context);

// The identified phone behind a request, or none.
std::optional<AskingPhone> requestingPhone(const CommandRequest& request, const CommandContext& context);

// The answer of an identified request (always status 200), or the remote
// desk's work. The method is not looked at.
std::variant<std::string, RemoteAsk> route(std::string_view method, std::string_view path,
                                           const std::optional<std::string>& phoneID, CommandState& state,
                                           const CommandServices& services, std::string_view launchID);

// routePath ("/" when empty) and query ("" when none).
std::pair<std::string, std::string> splitPath(std::string_view path);
// The last piece of the query split at every "=", empty pieces dropped.
std::optional<std::string> lastPiece(std::string_view query);
// A number that takes the whole text: decimal, exponent forms, "inf",
// "infinity", "nan" (any case), an optional sign; no spaces.
std::optional<double> readNumber(std::string_view text);
// Shortest round-trip form with at least one digit after the point.
std::string decimalText(double value);

// A phone takes the pending mount when there is no target or it is the target.
bool takesMount(const std::optional<std::string>& phoneID, const std::optional<std::string>& target);

std::string mountSet(std::string_view query, CommandState& state);
std::string mountNext(const std::optional<std::string>& phoneID, CommandState& state,
                      const std::optional<std::string>& target, std::string_view launchID);
std::string audioDelay(std::string_view query, CommandMicHub* hub);
std::string sysAudio(const CommandAudioDevices* devices, const CommandMicHub* hub);
std::string audioStats(const HubStatsReading& hub, bool streamBusy);
std::string playoutStats(const PlayoutReading& playout);
// ["a","b"] with every text escaped.
std::string jsonArray(const std::vector<std::string>& texts);

}  // namespace CommandRoutes

}  // namespace mirola
