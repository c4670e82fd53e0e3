#pragma once
// Delays between tries to rebuild a listener that could not be made or that
// failed: quick at first, then every 8 s, so a busy port is retried without
// spinning.
#include <array>
#include <cstddef>

namespace mirola {

struct ListenerBackoff {
    static constexpr std::array<double, 5> delays{0.5, 1.0, 2.0, 4.0, 8.0};

    size_t step = 0;

    // The delay for the current step; every try after the fourth waits 8 s.
    double nextDelay();
    // The listener is up: the next failure starts again from 0.5 s.
    void ready() { step = 0; }

    bool operator==(const ListenerBackoff&) const = default;
};

}  // namespace mirola
