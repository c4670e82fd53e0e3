// Answers to POST /pair and GET /prove as a phone reads them: the first byte
// picks the status, the rest is the body. Any bytes give none or an answer
// that the computer would write back the same.
#include <cstdlib>
#include <string_view>

#include "CameraCore/Link/AddressProof.h"
#include "CameraCore/Link/PairReply.h"

using namespace mirola;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static constexpr int statuses[] = {200, 403, 429, 409, 401, 500, 0, 404};
    const int status = statuses[data[0] % std::size(statuses)];
    std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    if (auto reply = PairReply::read(status, body)) {
        if (reply->status() != status) std::abort();
        if (reply->kind == PairReply::Kind::paired && !reply->token) std::abort();
        if (auto again = PairReply::read(reply->status(), reply->body()); !again) std::abort();
    }
    if (auto proof = ProofReply::read(status, body)) {
        if (status != 200) std::abort();
        (void)proof->body();
    }
    return 0;
}
