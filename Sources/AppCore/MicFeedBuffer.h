#pragma once
// The plug-in's sound on its way into PipeWire's graph. The plug-in gives
// frames on the computer's clock, in steps of 480 (its IO cycles, run from
// the graph's own thread just before each take); the graph takes a period
// at a time on its clock. A late period does not starve it (the cycles due
// by then run first), but a graph that loses time (periods it never asks
// for, or a clock a little slower than ours) leaves frames standing, and one
// whose clock runs a little faster eats into what is kept in hand.
//
// So the buffer keeps a margin in hand after each take, and over a window
// of takes looks at the lowest level it left: more than a period above the
// margin it reads a little faster (resampled, at most `fastest`), below it
// a little slower, until the level is back, so no frame is cut and the
// sound keeps its course. Only a standing level `beyond` that is cut at
// once, to keep the delay bounded. A take that finds too little plays what
// there is and silence, and the margin grows by what was missing (up to
// `mostMargin`); after a long calm it comes back down, a step at a time.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace mirola {

class MicFeedBuffer {
public:
    struct Tuning {
        uint32_t margin = 480;        // frames kept after a take at first, and at least
        uint32_t mostMargin = 2400;   // the most the margin grows to
        uint32_t window = 24000;      // frames taken between looks at the level
        uint32_t calmWindows = 60;    // windows without a shortfall before the margin comes down a step
        double fastest = 0.01;        // the largest change of reading speed
        uint32_t beyond = 2400;       // a standing level this far above the margin and a period is cut at once
    };

    explicit MicFeedBuffer(uint32_t channels);
    MicFeedBuffer(uint32_t channels, Tuning tuning);
    void push(const float* interleaved, uint32_t frames);
    // Always fills all `frames`; silence where nothing is ready.
    void pull(float* interleaved, size_t frames);
    // Empty and waiting for the margin and a period again (a new recorder);
    // the margin learned stays.
    void reset();

    uint64_t underruns() const;
    uint64_t dropped() const;  // frames cut to keep the delay bounded, or beyond what the buffer holds
    size_t waiting() const;    // frames waiting now
    uint32_t margin() const;   // frames kept in hand after a take now
    double speed() const;      // frames read per frame played now

private:
    float frame(ptrdiff_t index, uint32_t channel) const;  // index -1: the frame played last
    void advance(size_t frames);
    void look();

    const uint32_t channels_;
    const Tuning tuning_;
    mutable std::mutex mutex_;
    std::vector<float> ring_;
    size_t capacity_;  // frames
    size_t head_ = 0;  // the next frame to read
    size_t size_ = 0;  // frames waiting
    std::vector<float> last_;  // the frame before head_, for reading between frames
    double offset_ = 0;        // how far past head_ reading stands, under a frame
    double speed_ = 1;   // frames read per frame played
    double wanted_ = 1;  // where the speed glides to
    bool primed_ = false;
    uint32_t margin_;
    size_t period_ = 0;         // frames the last take asked for
    size_t lowest_ = SIZE_MAX;  // the lowest level after a take in this window
    size_t taken_ = 0;          // frames taken in this window
    uint32_t calm_ = 0;         // windows since the last shortfall
    uint64_t underruns_ = 0;
    uint64_t dropped_ = 0;
};

}  // namespace mirola
