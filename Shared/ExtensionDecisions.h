#pragma once
// The camera extension's small decisions about its frame road, kept apart
// from its stream objects so they can be checked without a camera system.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "Shared/CameraContract.h"

namespace mirola {

enum class TickAction { nothing, resendLatest, sendPlaceholder };

namespace SinkClientPicker {
// Stays with the current client while it is connected, so two feeders never
// alternate frame by frame; otherwise the first one listed.
template <typename Id>
std::optional<Id> pick(const std::optional<Id>& current, const std::vector<Id>& clients) {
    if (current && std::find(clients.begin(), clients.end(), *current) != clients.end()) return current;
    if (clients.empty()) return std::nullopt;
    return clients.front();
}
}  // namespace SinkClientPicker

namespace SinkFrameFilter {
bool accepts(const CameraDeviceSpec& spec, int64_t width, int64_t height, uint32_t pixelFormat);
}  // namespace SinkFrameFilter

namespace TickPolicy {
// latestAge: seconds since the last accepted sink frame, none when there is none.
TickAction decide(bool sourceHasClient, bool liveSentSinceLastTick, std::optional<double> latestAge);
}  // namespace TickPolicy

}  // namespace mirola
