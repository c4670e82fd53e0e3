// Recording headers from phones ("X-Mirola-Record-State") and, on the phone
// side, from the computer ("X-Mirola-Record"): parsing never fails, a parsed
// order writes back to an equal order, and a state never moves a stopped
// phone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CameraCore/Takes/RecordOrders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace mirola;
    const std::string_view value(reinterpret_cast<const char*>(data), size);
    if (const auto order = RecordOrder::parse(value)) {
        const auto again = RecordOrder::parse(order->header());
        if (!again || *again != *order) std::abort();
    }
    if (const auto state = PhoneRecordStates::parse(value))
        if (PhoneRecordStates::header(state->first, state->second) != value) std::abort();
    // One book for every input: begin() clears its desk, its seats and its
    // stop, as a new take does.
    static RecorderBook& book = *new RecorderBook;
    static const std::string take = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
    static const std::optional<std::string> stopped = take + ";stopped";
    static const std::string phone = "p";
    static const std::optional<std::string> device = phone;
    static const std::vector<std::string> devices{phone};
    book.begin(RecordDesk(take, 1, RecordChoice::programAndCameras));
    book.seat({{phone, {1, std::string(value)}}});
    book.heartbeatHeaders(device, true, stopped, 1);
    const auto headers = book.heartbeatHeaders(device, true, std::optional<std::string>(value), 2);
    if (headers.size() != 2 || !RecordOrder::parse(headers[0].second)) std::abort();
    book.stop(3);
    if (!book.marks(devices, 4).empty()) std::abort();  // stopped stays stopped
    return 0;
}
