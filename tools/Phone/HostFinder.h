#pragma once
// Finds Mirola computers on the local network over Avahi: every
// "_mirola._tcp" service, resolved to an address, a port and its "id".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mirola::phonetool {

struct FoundHost {
    std::string name;     // the service's name
    std::string id;       // TXT "id": the computer's pairing id
    std::string address;  // as resolved, IPv6 link-local with its "%zone"
    uint16_t port = 0;
};

struct FoundList {
    std::vector<FoundHost> hosts;
    std::string error;  // no Avahi daemon, ...
};

// Browses for up to `seconds`; stops early once a host with `wantedID`
// (when given) is resolved, or once the daemon has listed everything and
// every resolution has ended.
FoundList findHosts(double seconds, const std::optional<std::string>& wantedID);

}  // namespace mirola::phonetool
