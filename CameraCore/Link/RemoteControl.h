#pragma once
// The remote-control vocabulary both ends share: the request paths and the
// act in the query, the state a host reports and its JSON, the numbering of
// cameras, the judgement of an act and the words shown to the phone's user.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirola {

struct RemoteAct {
    enum class Kind { cut, all, record, stop, live, endLive };
    Kind kind = Kind::all;
    int64_t n = 0;  // cut only

    static RemoteAct cut(int64_t n) { return {Kind::cut, n}; }
    static RemoteAct all() { return {Kind::all, 0}; }
    static RemoteAct record() { return {Kind::record, 0}; }
    static RemoteAct stop() { return {Kind::stop, 0}; }
    static RemoteAct live() { return {Kind::live, 0}; }
    static RemoteAct endLive() { return {Kind::endLive, 0}; }
    bool operator==(const RemoteAct&) const = default;
};

namespace RemoteWire {
inline constexpr std::string_view statePath = "/remote/state";
inline constexpr std::string_view doPath = "/remote/do";
// The act of a query ("act=cut&n=2"); nothing is percent-decoded.
std::optional<RemoteAct> act(std::string_view query);
std::string path(const RemoteAct& act);
}  // namespace RemoteWire

namespace RemoteWords {
inline constexpr std::string_view phoneNotReachable = "Phone not reachable";
inline constexpr std::string_view computerNotReachable = "Computer not reachable";
inline constexpr std::string_view updateComputer = "Update Mirola on your computer";
inline constexpr std::string_view pairFirst = "Pair this phone with your computer first";
inline constexpr std::string_view openVantry = "Open the Vantry on your computer";
inline constexpr std::string_view setUpLive = "Set up Go Live on the iPad first";
inline constexpr std::string_view cantRecord = "Recording isn't available on this computer yet";
std::string noCamera(int64_t n);
}  // namespace RemoteWords

struct RemoteState {
    struct Camera {
        int64_t n = 0;
        std::string name;
        bool operator==(const Camera&) const = default;
    };

    std::string host;
    std::string name;
    std::vector<Camera> cameras;
    int64_t on = 0;
    bool canRecord = false;
    bool recording = false;
    std::optional<double> recordingSince;
    bool canLive = false;
    bool live = false;
    std::optional<bool> ok;
    std::optional<std::string> why;

    bool operator==(const RemoteState&) const = default;

    // Compact, members in sorted order, "/" written as "\/"; {"ok":false}
    // when it cannot be written.
    std::string json() const;
    static std::optional<RemoteState> fromJSON(std::string_view text);
    static RemoteState failed(std::string_view why);
};

namespace RemoteCameras {
// tiles: the window's device tiles in order as (id, name); scene: the ids of
// the scene's cameras. Numbers are tile positions from 1, gaps kept.
std::vector<RemoteState::Camera> list(const std::vector<std::pair<std::string, std::string>>& tiles,
                                      const std::vector<std::string>& scene);
}  // namespace RemoteCameras

namespace RemoteDecision {
struct Result {
    RemoteState reply;
    bool perform = false;
    bool operator==(const Result&) const = default;
};
Result apply(const RemoteAct& act, const RemoteState& state);
}  // namespace RemoteDecision

namespace RemoteRelayResult {
// The phone's reading of a relayed answer.
RemoteState state(bool paired, std::optional<std::span<const uint8_t>> body, std::optional<int> status,
                  bool failed);
}  // namespace RemoteRelayResult

}  // namespace mirola
