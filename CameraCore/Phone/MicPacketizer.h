#pragma once
// The sending side of clocked sound: a ring the capturing thread writes
// whole time-stamped buffers into and another thread drains, and a
// packetizer that cuts the stream into 10 ms packets stamped with the
// capture time of their first sample.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace mirola {

struct MicChunk {
    std::vector<int16_t> samples;
    uint64_t captureMicros = 0;
    bool operator==(const MicChunk&) const = default;
};

class MicPacketizer {
public:
    static constexpr int defaultPacketSamples = 480;
    static constexpr double maxGapMicros = 2000;
    static constexpr double sampleMicros = 1'000'000.0 / 48'000.0;

    explicit MicPacketizer(int packetSamples = defaultPacketSamples);

    // One captured buffer: its time stamp in microseconds and the input
    // latency in seconds (negative counts as 0).
    std::vector<MicChunk> add(const std::vector<int16_t>& samples, double bufferMicros, double inputLatency);
    size_t waiting() const { return pending_.size(); }
    void reset() { pending_.clear(); }

    int packetSamples() const { return packetSamples_; }
    double start() const { return start_; }

private:
    MicChunk chunk(size_t count);

    int packetSamples_;
    std::vector<int16_t> pending_;
    double start_ = 0;
};

struct SampleBlock {
    std::vector<float> samples;
    uint64_t hostTime = 0;
    bool operator==(const SampleBlock&) const = default;
};

// One writer thread, one reader thread. The writer never waits for room: a
// block that does not fit whole is dropped and counted.
class SampleRing {
public:
    SampleRing(int capacity, int blocks);
    SampleRing(const SampleRing&) = delete;
    SampleRing& operator=(const SampleRing&) = delete;

    void write(const float* samples, int count, uint64_t hostTime);
    std::vector<SampleBlock> drain();
    int64_t dropped() const;

    int capacity() const { return capacity_; }
    int blockCapacity() const { return blockCapacity_; }

private:
    const int capacity_;
    const int blockCapacity_;
    std::unique_ptr<float[]> storage_;
    std::unique_ptr<int[]> blockStart_;
    std::unique_ptr<int[]> blockCount_;
    std::unique_ptr<uint64_t[]> blockTime_;
    mutable std::mutex lock_;
    int head_ = 0;
    int used_ = 0;
    int firstBlock_ = 0;
    int blocks_ = 0;
    int64_t droppedBlocks_ = 0;
};

}  // namespace mirola
