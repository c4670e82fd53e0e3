#pragma once
// Reading an invite link on the phone and planning how to reach what it
// names: a computer's invite becomes an InviteDial (cleaned name, kind, code,
// the addresses worth dialling in order); a phone host's invite is handed on,
// with JoinPlan ordering its addresses and JoinProblem wording a failed join.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CameraCore/Link/HostInvite.h"
#include "CameraCore/Link/MacAddress.h"
#include "CameraCore/Link/PairReply.h"
#include "CameraCore/Phone/ComputerWords.h"

namespace mirola {

struct InviteReading;

struct InviteDial {
    using Source = InviteSource;

    static constexpr size_t maxNameLength = 40;
    static constexpr size_t maxAddresses = 8;

    std::string name;
    // The kind the invite names. A desktop's invite names none, whatever
    // system it runs: none (or a kind unknown here) is worded "computer".
    std::optional<ComputerKind> kind;
    std::string code;
    std::vector<MacAddress> addresses;
    Source source = Source::scanned;

    bool asksFirst() const { return source == Source::link; }

    struct Next {
        enum class Kind { tryAddress, finished };
        Kind kind = Kind::finished;
        size_t index = 0;                // tryAddress
        std::optional<PairReply> reply;  // finished
        bool operator==(const Next&) const = default;
    };

    using Reading = InviteReading;

    static Reading read(std::string_view url, Source source, uint16_t commandPort);
    static std::optional<InviteDial> make(const HostInvite& invite, Source source, uint16_t commandPort);
    static std::vector<MacAddress> tryable(const std::vector<std::string>& addresses);
    static std::optional<std::string> lanInterface(const std::vector<std::pair<std::string, bool>>& interfaces);
    // The name shown for a computer: white space runs as one space, at most
    // 40 characters (the 40th an ellipsis when cut).
    static std::string cleanName(std::string_view name);

    std::optional<InviteDial> dialing(const std::optional<std::string>& onInterface) const;
    Next next(size_t after, const std::optional<PairReply>& reply) const;
    std::optional<std::string> problem(const std::optional<PairReply>& reply) const;

    bool operator==(const InviteDial&) const = default;
};

struct InviteReading {
    enum class Kind { invite, joinPhoneHost, problem, notAnInvite };
    Kind kind = Kind::notAnInvite;
    std::optional<InviteDial> dial;  // invite
    std::optional<HostInvite> host;  // joinPhoneHost
    std::string words;               // problem
};

// Scheme and host of an absolute link, lower-cased; none for text that is
// not one. Also the phone's test of "is this text a link at all".
struct LinkHead {
    std::string scheme;
    std::string host;
    static std::optional<LinkHead> of(std::string_view text);
};

enum class JoinSource { scanned, link, typed };

namespace JoinPlan {
std::vector<std::string> addressesToTry(const HostInvite& invite, const std::vector<std::string>& bonjour,
                                        const std::vector<std::string>& localZones);
bool isLocal(std::string_view address);
}  // namespace JoinPlan

struct JoinProblem {
    std::string words;
    bool retries = false;

    static std::optional<JoinProblem> after(const std::optional<PairReply>& reply, const HostInvite& invite,
                                            JoinSource from, std::string_view noun);
    bool operator==(const JoinProblem&) const = default;
};

}  // namespace mirola
