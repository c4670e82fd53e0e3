#pragma once
// A network of the test's own, with the addresses a home network gives: one
// Ethernet interface "eth7" carrying an IPv4 address (10.77.0.1/24) and a
// unique-local one (fd77::1/64), plus the link-local one it gets by itself.
// The test process leaves the machine's network for it, so nothing it sends
// reaches the outside.
#include <sched.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/EndToEnd/Phone/PhoneRun.h"

namespace mirola::phonetest {

// Empty when the network is up, else why there is none.
inline std::string ownNetwork([[maybe_unused]] const std::filesystem::path& scratch) {
#if !defined(MIROLA_IP)
    return "ip is not installed";
#else
    if (::unshare(CLONE_NEWNET) != 0) return std::string("no network of its own here: ") + std::strerror(errno);
    std::string why;
    auto ip = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv{MIROLA_IP};
        argv.insert(argv.end(), args.begin(), args.end());
        ToolRun run(scratch, "ip", argv);
        const bool ok = run.wait(20) == 0;
        if (!ok) why += "ip: " + run.all();
        return ok;
    };
    if (!ip({"link", "set", "lo", "up"})) return why;
    // Whichever kind of stand-alone interface this kernel has.
    bool added = false;
    for (const char* type : {"dummy", "ifb", "bridge"})
        if (!added) added = ip({"link", "add", "eth7", "type", type});
    if (!added || !ip({"address", "add", "10.77.0.1/24", "dev", "eth7"}) ||
        !ip({"-6", "address", "add", "fd77::1/64", "dev", "eth7", "nodad"}) || !ip({"link", "set", "eth7", "up"}))
        return why.empty() ? "no interface could be added" : why;
    return {};
#endif
}

}  // namespace mirola::phonetest
