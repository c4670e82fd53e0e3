// A hello's JSON comes from the other end of a USB tunnel. Parsing never
// crashes; an accepted hello has names within their limits, as valid UTF-8,
// and writes back to JSON that parses to the same hello.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "CameraCore/Cable/USBMessage.h"
#include "CameraCore/Link/WireText.h"

using namespace mirola;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto hello = USBHello::parse(std::span<const uint8_t>(data, size));
    if (!hello) return 0;
    for (const std::string* text : {&hello->name, &hello->id}) {
        if (text->size() > USBHello::longestBytes || !wiretext::isValidUtf8(*text)) std::abort();
        if (USBHello::cut(*text) != *text) std::abort();  // cutting is already done
    }
    const std::string json = hello->json();
    auto back = USBHello::parse(wiretext::bytesOf(json));
    if (!back || *back != *hello) std::abort();
    return 0;
}
