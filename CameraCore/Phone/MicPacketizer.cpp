/*
 * Cuts captured sound into packets timed by their first sample, and hands float buffers between
 * threads through fixed circular arrays. MicPacketizer keeps leftover samples in pending_, with
 * start_ as the capture time in microseconds of the first of them. SampleRing pairs a circular
 * sample store with a circular list of block records; both move together under lock_, so drain()
 * returns whole blocks in the order they were written.
 */
#include "CameraCore/Phone/MicPacketizer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace mirola {

MicPacketizer::MicPacketizer(int packetSamples) : packetSamples_(std::max(packetSamples, 1)) {}

// Takes the oldest count samples, which must not exceed pending_.size(). It leaves start_ alone,
// so the caller has to move it on afterwards.
MicChunk MicPacketizer::chunk(size_t count) {
    MicChunk c;
    c.samples.assign(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
    // Halves away from zero; a time before the clock's start is sent as 0.
    const double rounded = std::round(start_);
    // The range is checked before the cast because converting a double that does not fit is
    // undefined. NaN fails the first comparison and becomes 0.
    c.captureMicros = rounded > 0 ? (rounded >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(rounded)) : 0;
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
    return c;
}

std::vector<MicChunk> MicPacketizer::add(const std::vector<int16_t>& samples, double bufferMicros, double inputLatency) {
    std::vector<MicChunk> out;
    // Latency is in seconds and the stamp in microseconds: 0.01 s moves the time back by 10,000.
    const double t = bufferMicros - std::max(inputLatency, 0.0) * 1e6;
    if (pending_.empty()) {
        start_ = t;
    } else {
        const double expected = start_ + static_cast<double>(pending_.size()) * sampleMicros;
        // Small jitter is ignored and time runs on by sample count. A larger jump sends the
        // leftovers as a short packet, so that no packet spans the gap. With 100 samples pending
        // from time 0, the next buffer is expected at about 2083; one stamped 5000 is about 2917
        // off, so the 100 go out and start_ becomes 5000.
        if (std::abs(t - expected) > maxGapMicros) {
            out.push_back(chunk(pending_.size()));
            start_ = t;
        }
    }
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    // With 480-sample packets, 1100 pending samples give two packets, leave 140 waiting and move
    // start_ on by 20,000 microseconds.
    while (pending_.size() >= static_cast<size_t>(packetSamples_)) {
        out.push_back(chunk(static_cast<size_t>(packetSamples_)));
        start_ += packetSamples_ * sampleMicros;
    }
    return out;
}

SampleRing::SampleRing(int capacity, int blocks)
    : capacity_(std::max(capacity, 1)),
      blockCapacity_(std::max(blocks, 1)),
      storage_(new float[static_cast<size_t>(capacity_)]()),
      blockStart_(new int[static_cast<size_t>(blockCapacity_)]()),
      blockCount_(new int[static_cast<size_t>(blockCapacity_)]()),
      blockTime_(new uint64_t[static_cast<size_t>(blockCapacity_)]()) {}

void SampleRing::write(const float* samples, int count, uint64_t hostTime) {
    if (count <= 0 || !samples) return;
    std::lock_guard guard(lock_);
    // Both limits are tested before anything is copied, so a refused block leaves no partial data.
    // Subtracting used_ from the capacity also avoids overflowing an int with a huge count.
    if (capacity_ - used_ < count || blocks_ >= blockCapacity_) {
        ++droppedBlocks_;
        return;
    }
    const int first = (head_ + used_) % capacity_;
    // A block may wrap round the end of the array: with capacity 10, first 8 and count 5, two
    // samples go at the end and three at the front.
    const int tail = std::min(count, capacity_ - first);
    std::memcpy(storage_.get() + first, samples, static_cast<size_t>(tail) * sizeof(float));
    if (tail < count) std::memcpy(storage_.get(), samples + tail, static_cast<size_t>(count - tail) * sizeof(float));
    const int record = (firstBlock_ + blocks_) % blockCapacity_;
    blockStart_[static_cast<size_t>(record)] = first;
    blockCount_[static_cast<size_t>(record)] = count;
    blockTime_[static_cast<size_t>(record)] = hostTime;
    ++blocks_;
    used_ += count;
}

std::vector<SampleBlock> SampleRing::drain() {
    std::lock_guard guard(lock_);
    std::vector<SampleBlock> out;
    out.reserve(static_cast<size_t>(blocks_));
    for (int b = 0; b < blocks_; ++b) {
        const auto record = static_cast<size_t>((firstBlock_ + b) % blockCapacity_);
        const int first = blockStart_[record];
        const int count = blockCount_[record];
        SampleBlock block;
        block.hostTime = blockTime_[record];
        block.samples.resize(static_cast<size_t>(count));
        const int tail = std::min(count, capacity_ - first);
        std::memcpy(block.samples.data(), storage_.get() + first, static_cast<size_t>(tail) * sizeof(float));
        if (tail < count)
            std::memcpy(block.samples.data() + tail, storage_.get(), static_cast<size_t>(count - tail) * sizeof(float));
        out.push_back(std::move(block));
    }
    // The positions move only after the blocks are copied out. Old samples stay in storage, but
    // used_ and blocks_ at 0 mark them as free to overwrite.
    head_ = (head_ + used_) % capacity_;
    used_ = 0;
    firstBlock_ = (firstBlock_ + blocks_) % blockCapacity_;
    blocks_ = 0;
    return out;
}

int64_t SampleRing::dropped() const {
    std::lock_guard guard(lock_);
    return droppedBlocks_;
}

}  // namespace mirola
