// Recording headers from phones ("X-Mirola-Record-State") and, on the phone
// side, from the computer ("X-Mirola-Record"): parsing never fails, a parsed
// order writes back to an equal order, and a state never moves a stopped
// phone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "CameraCore/Takes/RecordOrders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace mirola;
    const std::string value(reinterpret_cast<const char*>(data), size);
    if (const auto order = RecordOrder::parse(value)) {
        const auto again = RecordOrder::parse(order->header());
        if (!again || *again != *order) std::abort();
    }
    if (const auto state = PhoneRecordStates::parse(value))
        if (PhoneRecordStates::header(state->first, state->second) != value) std::abort();
    RecorderBook book;
    const std::string take = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
    book.begin(RecordDesk(take, 1, RecordChoice::programAndCameras));
    book.seat({{"p", {1, value}}});
    book.heartbeatHeaders("p", true, take + ";stopped", 1);
    const auto headers = book.heartbeatHeaders("p", true, value, 2);
    if (headers.size() != 2 || !RecordOrder::parse(headers[0].second)) std::abort();
    book.stop(3);
    if (!book.marks({"p"}, 4).empty()) std::abort();  // stopped stays stopped
    return 0;
}
