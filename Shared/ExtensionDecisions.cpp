/*
 * Stateless rules for the frame path: which sink frames a device takes, by exact pixel format and
 * listed size, and what a clock tick sends when no live frame went out.
 */
#include "Shared/ExtensionDecisions.h"

namespace mirola {

bool SinkFrameFilter::accepts(const CameraDeviceSpec& spec, int64_t width, int64_t height, uint32_t pixelFormat) {
    if (pixelFormat != CameraContract::pixelFormat) return false;
    const PixelSize size{width, height};
    return std::find(spec.acceptedSinkSizes.begin(), spec.acceptedSinkSizes.end(), size) != spec.acceptedSinkSizes.end();
}

TickAction TickPolicy::decide(bool sourceHasClient, bool liveSentSinceLastTick, std::optional<double> latestAge) {
    // A live frame already served this tick, so sending another would double it.
    if (!sourceHasClient || liveSentSinceLastTick) return TickAction::nothing;
    // A NaN age compares false and so falls through to the placeholder.
    if (latestAge && *latestAge < CameraContract::latestMaxAge) return TickAction::resendLatest;
    return TickAction::sendPlaceholder;
}

}  // namespace mirola
