// Typed pairing codes and token texts: any bytes give none or a well-formed
// value.
#include <cstdlib>

#include "CameraCore/Link/PairingCode.h"
#include "CameraCore/Link/PairingToken.h"

using namespace mirola;

// Reads the same bytes as a typed code and as a token text, and aborts if an accepted value does
// not read back equal to itself.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto code = PairingCode::normalized(text)) {
        if (code->size() != 6 || code->find_first_not_of("0123456789") != std::string::npos) std::abort();
        if (PairingCode::normalized(*code) != code) std::abort();
        if (PairingCode::display(*code).size() != 7) std::abort();
    }
    (void)PairingCode::display(text);
    if (auto token = PairingToken::fromHex(text)) {
        // Compares tokens, not texts, so an input that hex() would spell differently can still
        // pass.
        if (PairingToken::fromHex(token->hex()) != token) std::abort();
    }
    return 0;
}
