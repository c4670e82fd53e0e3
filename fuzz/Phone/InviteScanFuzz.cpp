// Codes a phone's camera reads and links it opens: any bytes give a reading,
// and a computer's invite always has a cleaned name, a six-digit code and
// one to eight addresses.
#include <cstdlib>
#include <string_view>

#include "CameraCore/Phone/InviteScan.h"
#include "Platform/Text/Text.h"

using namespace mirola;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    InviteScan scan;
    for (auto place : {InviteScan::Place::connect, InviteScan::Place::preview}) {
        auto r = scan.read(text, place, std::nullopt, false, 8793);
        if (r.kind == InviteScan::Reading::Kind::pairComputer) {
            const InviteDial& d = *r.dial;
            if (d.code.size() != 6 || d.addresses.empty() || d.addresses.size() > InviteDial::maxAddresses) std::abort();
            if (text::graphemeCount(d.name) > InviteDial::maxNameLength) std::abort();
            (void)d.dialing(std::string("en0"));
            (void)d.problem(std::nullopt);
        }
        if (r.kind == InviteScan::Reading::Kind::problem && r.words.empty()) std::abort();
        if (r.host) {
            (void)JoinPlan::addressesToTry(*r.host, {}, {"en0"});
            scan.couldNotReach(*r.host);
        }
    }
    (void)InviteDial::cleanName(text);
    (void)JoinPlan::isLocal(text);
    return 0;
}
