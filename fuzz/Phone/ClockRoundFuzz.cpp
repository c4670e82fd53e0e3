// The clock header ("X-Mirola-Clock") as a phone's peer reads it: any bytes
// give none or three numbers that write back to a header reading the same,
// and a round read from it places on a clock without harm.
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "CameraCore/Phone/DeviceClock.h"

using namespace mirola;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto round = ClockRound::parse(text);
    if (!round) return 0;
    if (round->answeredMicros < round->sentMicros) std::abort();
    const std::string header = round->header();
    if (header.find_first_not_of("0123456789,") != std::string::npos || ClockRound::parse(header) != round) std::abort();
    DeviceClock clock(10, 0.002);
    clock.observe(round->sentMicros, 100.0);
    clock.observeRoundTrip(round->sentMicros, static_cast<double>(round->hostMicros) / 1e6, round->answeredMicros);
    clock.observe(round->answeredMicros, 100.5);
    if (auto trip = clock.roundTrip(); trip && !(*trip >= 0 && *trip <= 1)) std::abort();
    if (auto at = clock.hostTime(round->sentMicros); at && !std::isfinite(*at)) std::abort();
    return 0;
}
