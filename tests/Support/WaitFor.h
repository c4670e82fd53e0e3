#pragma once
// Polling for something another thread or process makes true.
#include <chrono>
#include <thread>

namespace mirola::test {

// Polls pred every millisecond until it holds or `seconds` pass.
template <class Pred>
bool waitFor(Pred pred, double seconds = 5.0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace mirola::test
