// Reports are read back from files: decoding never crashes, and whatever it
// accepts writes out as a document that decodes to the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "CameraCore/TestKit/CamTestReport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto report = mirola::CamTestReport::decode(text);
    if (!report) return 0;
    const std::string once = report->json();
    if (once.empty()) return 0;  // a number too large for a double
    const auto again = mirola::CamTestReport::decode(once);
    if (!again || again->json() != once) std::abort();
    return 0;
}
