#pragma once
// The receiving end of phone microphone datagrams in the core library: the
// clocked "MRA2" and the token-sealed "MRA1", each identified by its token
// through the caller's lookup; clocked ones feed that phone's clock model so
// their capture times can be placed on the host clock.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "CameraCore/Phone/DeviceClock.h"

namespace mirola {

struct MicPacket {
    std::string device;
    uint32_t session = 0;
    uint32_t seq = 0;
    std::optional<uint64_t> captureMicros;
    std::vector<int16_t> samples;
    bool operator==(const MicPacket&) const = default;
};

class MicIntake {
public:
    static constexpr double slewLimit = 0.002;
    static constexpr double clockWindow = 10;

    // Token bytes to the device id of the paired phone; none for strangers.
    using PhoneLookup = std::function<std::optional<std::string>(std::span<const uint8_t> token)>;

    explicit MicIntake(bool timedByPacketEnd) : timedByPacketEnd_(timedByPacketEnd) {}

    std::optional<MicPacket> accept(std::span<const uint8_t> data, double receivedAt, const PhoneLookup& phoneID);
    std::optional<double> hostTime(const std::string& device, uint64_t captureMicros) const;
    void observeRoundTrip(const std::string& device, uint64_t sentMicros, double hostTime, uint64_t answeredMicros);
    void forget(const std::string& device) { clocks_.erase(device); }

    const std::map<std::string, DeviceClock>& clocks() const { return clocks_; }

private:
    DeviceClock& clock(const std::string& device);

    bool timedByPacketEnd_;
    std::map<std::string, DeviceClock> clocks_;
};

}  // namespace mirola
