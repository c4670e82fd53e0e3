// Remote-control queries and relayed state answers: reading never fails, and
// what reads writes back to the same value.
#include <cstdlib>

#include "CameraCore/Link/RemoteControl.h"

using namespace mirola;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto act = RemoteWire::act(text)) {
        std::string path = RemoteWire::path(*act);
        if (RemoteWire::act(std::string_view(path).substr(path.find('?') + 1)) != act) std::abort();
        RemoteState empty;
        (void)RemoteDecision::apply(*act, empty);
    }
    if (auto state = RemoteState::fromJSON(text)) {
        std::string written = state->json();
        if (written != R"({"ok":false})" && RemoteState::fromJSON(written) != state) std::abort();
    }
    return 0;
}
