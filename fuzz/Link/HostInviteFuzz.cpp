// Invite links as a phone scans them, and the address texts inside them: any
// bytes give none or an invite that reads back the same.
#include <cstdlib>
#include <string_view>

#include "CameraCore/Link/HostInvite.h"
#include "CameraCore/Link/MacAddress.h"

using namespace mirola;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)HostInvite::claimedVersion(text);
    if (auto invite = HostInvite::parse(text)) {
        if (invite->v != HostInvite::version || invite->code.size() != 6 || invite->port == 0 ||
            invite->addresses.empty())
            std::abort();
        for (const auto& a : invite->addresses)
            if (a.find('%') != std::string::npos) std::abort();
        // Written again and read back, an invite is unchanged.
        if (HostInvite::parse(invite->url()) != invite) std::abort();
        if (HostInvite::claimedVersion(invite->url()) != HostInvite::version) std::abort();
    }
    if (auto address = MacAddress::fromTyped(text)) {
        if (address->host.empty()) std::abort();
        if (MacAddress::fromTyped(address->host) != address) std::abort();
        (void)address->canonicalIP();
        (void)address->url(8793, "/prove");
    }
    (void)HostInvite::isPrivateLiteral(text);
    return 0;
}
