// The state string comes from another process: parse never crashes, and
// whatever it accepts writes back to a string that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Shared/CameraState.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto state = mirola::CameraState::parse(text);
    if (!state) return 0;
    if (state->extensionBuild < 0 || state->contractVersion < 0 || state->watchers < 0 || state->sinkClients < 0)
        std::abort();
    if (mirola::CameraState::parse(state->encoded()) != state) std::abort();
    return 0;
}
