#pragma once
// What the phone does with a code its camera reads. On the connect screen a
// scan is an explicit choice; in the camera preview host codes can drift into
// view, so sightings remember per host and code what the user decided, ask at
// most once per code and leave a busy phone alone.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "CameraCore/Link/HostInvite.h"
#include "CameraCore/Phone/InviteDial.h"

namespace mirola {

struct InviteSightings {
    enum class State { settled, agreed, joinAgain };
    struct Action {
        enum class Kind { ask, join, ignore };
        Kind kind = Kind::ignore;
        std::optional<HostInvite> invite;
    };

    std::map<std::string, State> codes;  // key: id, line feed, code

    Action saw(std::string_view text, const std::optional<std::string>& joinedHostID, bool busy);
    void agreed(const HostInvite& invite);
    void settle(const HostInvite& invite);
    void couldNotReach(const HostInvite& invite);

    static std::string key(const HostInvite& invite) { return invite.id + "\n" + invite.code; }
};

struct InviteScan {
    enum class Place { connect, preview };
    struct Reading {
        enum class Kind { problem, pairComputer, askToJoin, joinHost, ignore };
        Kind kind = Kind::ignore;
        std::string words;                // problem
        std::optional<InviteDial> dial;   // pairComputer
        std::optional<HostInvite> host;   // askToJoin, joinHost
    };

    InviteSightings sightings;

    Reading read(std::string_view text, Place at, const std::optional<std::string>& joinedHostID, bool busy,
                 uint16_t commandPort);
    void agreed(const HostInvite& invite) { sightings.agreed(invite); }
    void settle(const HostInvite& invite) { sightings.settle(invite); }
    void couldNotReach(const HostInvite& invite) { sightings.couldNotReach(invite); }
};

}  // namespace mirola
