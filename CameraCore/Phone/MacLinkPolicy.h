#pragma once
// The phone's view of its link to a Mac: what state it is in from the
// answers it hears, which route it uses, the line and page it shows about the
// Mac, and when to ask a Mac again for its addresses. Pure values; the phone
// supplies every state and flag.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CameraCore/Link/MacAddress.h"
#include "CameraCore/Link/PairingAuthority.h"
#include "CameraCore/Phone/RouteWords.h"
#include "CameraCore/Phone/USBApprovals.h"

namespace mirola {

enum class MacLinkState { unpaired, looking, connected, away, refused };

namespace MacLinkStates {
std::string_view rawValue(MacLinkState state);
std::optional<MacLinkState> fromRawValue(std::string_view raw);  // exact
inline bool maySend(MacLinkState state) { return state == MacLinkState::connected; }
}  // namespace MacLinkStates

enum class MacAnswer { answered, refused, nothing };

class MacPresence {
public:
    static constexpr int missesBeforeAway = 4;

    MacLinkState state() const { return state_; }
    void paired();
    void forgotten();
    void heard(MacAnswer answer);

private:
    MacLinkState state_ = MacLinkState::unpaired;
    int misses_ = 0;
};

// The paired computer as the phone remembers it.
struct PairedComputer {
    std::string id;
    std::optional<std::string> key;
    std::optional<std::string> kind;
};

namespace RoutePolicy {
inline constexpr std::string_view soundOnlyWords = "Sound only \u00B7 camera off";

struct Choice {
    MacLinkState state;
    std::optional<MacRoute> route;
    bool operator==(const Choice&) const = default;
};
Choice choose(MacLinkState wifi, bool cableUp);
bool shouldListen(bool paired, bool cableWanted);
bool shouldListen(bool paired, bool cableWanted, bool testRun);
std::optional<MacRoute> macRoute(bool cableConnected, bool receiving);
bool soundOnly(bool mic, bool picture, bool cameraSwitchOn);
}  // namespace RoutePolicy

namespace ComputerKinds {
// The kind the phone shows for its cable Mac and its paired computer.
std::optional<ComputerKind> shown(const std::optional<USBApprovedMac>& onCable,
                                  const std::optional<PairedComputer>& paired);
}  // namespace ComputerKinds

struct ComputerLine {
    enum class Tone { callToAction, quiet, good, problem };

    std::string title;
    std::optional<std::string> detail;
    Tone tone = Tone::callToAction;

    struct Facts {
        std::optional<std::string> name;
        std::optional<ComputerKind> kind;
        MacLinkState state = MacLinkState::unpaired;
        bool sending = false;
        std::optional<MacRoute> route;
        bool locked = false;
        std::optional<std::string> pausedFor;
        bool soundOnly = false;
    };

    static ComputerLine make(const Facts& facts);
    // The same line, except none while paused for a host and without a name.
    static std::optional<ComputerLine> mainScreen(const Facts& facts);

    bool operator==(const ComputerLine&) const = default;
};

struct YourMacPage {
    struct Mac {
        enum class Kind { paired, cable };
        Kind kind = Kind::paired;
        std::string idOrKey;  // the id of a paired Mac, the key of a cable Mac
        std::string name;

        static Mac pairedMac(std::string id, std::string name) { return {Kind::paired, std::move(id), std::move(name)}; }
        static Mac cableMac(std::string key, std::string name) { return {Kind::cable, std::move(key), std::move(name)}; }
        bool operator==(const Mac&) const = default;
    };
    struct Paired {
        std::string id;
        std::string name;
        std::optional<std::string> key;
    };

    std::optional<Mac> shown;
    std::optional<Mac> otherPaired;
    bool onlyThisMac = false;

    YourMacPage(const std::optional<Paired>& paired, const std::optional<USBApprovedMac>& onCable,
                const std::vector<USBApprovedMac>& allowed);
    bool forgettingEndsCable(const Mac& mac, bool cableWanted) const;

    bool operator==(const YourMacPage&) const = default;
};

struct MacLaunchWatch {
    std::optional<std::string> seen;
    bool isNew(const std::optional<std::string>& launch);
};

namespace AddressRefresh {
bool shouldAsk(const MacAddress& candidate, const MacAddress& current, bool nameDiffers, MacLinkState state);
}  // namespace AddressRefresh

}  // namespace mirola
