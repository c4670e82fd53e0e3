#pragma once
// The slot through which every mixed ring block reaches the recorder. The hub
// calls the tap on its ring queue while it holds its ring lock, so a tap must
// never call back into the hub.
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "CameraCore/Mic/Playout/MicPlayout.h"

namespace mirola {

class SoundTapSlot {
public:
    // mix, the per-phone lanes of the same beat, the block's time on the
    // camera clock (a beat after its first sample) and when its first sample
    // reached the computer (the playout's delay in force and a beat before
    // its time), on the same clock.
    using Tap =
        std::function<void(const std::vector<float>& mix, const LaneBlocks& lanes, double time, double reached)>;

    std::shared_ptr<const Tap> tap() const;
    void setTap(Tap tap);
    void clear() { setTap({}); }
    // Runs on the caller's thread before each tap is set (the hub catches up
    // with its ring clock, so the tap gets blocks from the next one on).
    // Never set a tap from inside one.
    void setOnTapping(std::function<void()> onTapping);

private:
    mutable std::mutex lock_;
    std::shared_ptr<const Tap> stored_;
    std::shared_ptr<const std::function<void()>> onTapping_;
};

}  // namespace mirola
