#pragma once
// The command server's view of the recorder book: phones' heartbeats carry
// their recording orders and bring back their recording states.
#include <memory>

#include "CameraCore/Link/CommandServices.h"
#include "CameraCore/Takes/RecordOrders.h"

namespace mirola {

class RecorderBookAccess final : public CommandRecorderBook {
public:
    explicit RecorderBookAccess(RecorderBook& book) : book_(book) {}
    CommandHeaders heartbeatHeaders(const std::optional<std::string>& device, bool onWiFi,
                                    const std::optional<std::string>& state, double now) override {
        return book_.heartbeatHeaders(device, onWiFi, state, now);
    }

private:
    RecorderBook& book_;
};

}  // namespace mirola
