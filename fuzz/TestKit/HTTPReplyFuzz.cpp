// The frame port's answer is outside input to the driver.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tools/CameraTest/HTTPReply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto r = mirola::HTTPReply::parse(text);
    if (r.kind == mirola::HTTPReply::Kind::reply) {
        // A body start equal to size passes, as the body may be empty; only an offset past the
        // text aborts. Results of another kind aren't checked.
        if (r.bodyStart > size || r.status < 100 || r.status > 999) std::abort();
        if (r.contentLength && *r.contentLength < 0) std::abort();
    }
    return 0;
}
