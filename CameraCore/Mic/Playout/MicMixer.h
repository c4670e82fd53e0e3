#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "CameraCore/Mic/Playout/MicPlayout.h"

namespace mirola {

// Mixes the per-phone blocks of one ring tick into one mono block. Each
// unmuted phone's share of the gain follows its peak envelope, so the phone
// that talks dominates and a quiet room mixes everyone equally.
class MicMixer {
public:
    static constexpr int sampleRate = 48000;
    static constexpr double releaseSeconds = 0.3;
    static constexpr double quietRoom = 1e-4;
    static constexpr double silenceDb = -140.0;

    struct Channel {
        std::vector<float> samples;
        int64_t head = 0;
        uint32_t session = 0;
        uint32_t lastSeq = 0;
        bool muted = false;
        int64_t delay = 0;
        double envelope = 0;
        std::vector<float> lastPulled;
        double level = silenceDb;
        float gain = 0;
        std::optional<float> mixGain;
    };

    explicit MicMixer(int holdbackSamples = 0);

    // One mixed block of `count` samples; an empty block for count < 1.
    std::vector<float> mix(const LaneBlocks& lanes, int count);
    // The same into `out`, reusing its storage (the ring clock's form).
    void mixInto(const LaneBlocks& lanes, int count, std::vector<float>& out);

    void setMuted(const std::string& id, bool muted);
    void remove(const std::string& id);

    const std::vector<std::string>& devices() const { return devices_; }
    double level(const std::string& id) const;
    std::vector<float> lastPulled(const std::string& id) const;
    int64_t buffered(const std::string& id) const;
    const Channel* channel(const std::string& id) const;

    // Buffered mode: the mixer queues each phone's samples itself.
    bool rampsGain() const { return rampsGain_; }
    void setRampsGain(bool on) { rampsGain_ = on; }
    int holdbackSamples() const { return holdbackSamples_; }
    void push(const std::string& id, uint32_t session, uint32_t seq, std::span<const int16_t> samples);
    std::vector<float> pull(int count);
    std::vector<float> pull(int count, const LaneBlocks& scheduled);
    void setDelay(const std::string& id, int samples);

private:
    Channel& withChannel(const std::string& id);
    void createMissing(const LaneBlocks& lanes);
    // Block, RMS, level and envelope of one channel; true when it talks.
    bool measure(Channel& ch, std::vector<float>& block, double release);
    static void skip(Channel& ch, int64_t n);
    static void fitBlock(std::vector<float>& block, const float* data, size_t size, int count);

    bool rampsGain_ = false;
    int holdbackSamples_ = 0;
    std::map<std::string, Channel> channels_;
    std::vector<std::string> devices_;
    std::vector<char> talking_;
};

}  // namespace mirola
