#pragma once
// The level meter while its window is open: starts and stops the capture,
// brings every reading over to the main queue and into the meter (the
// readout's clock is the main queue's), and shows why it cannot listen.
// Main queue, except the capture's callback.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Platform/Dispatch/Queue.h"
#include "Sources/Panel/LevelMeter.h"
#include "Sources/Panel/PulseLevelCapture.h"
#include "Sources/Vantry/Observers.h"

namespace mirola {

class MeterController : public std::enable_shared_from_this<MeterController> {
    struct Pass {};

public:
    // Starts a capture that calls back with each reading, or gives none with the reason.
    using Starter = std::function<std::unique_ptr<PulseLevelCapture>(PulseLevelCapture::OnLevel onLevel, std::string* why,
                                                                     PulseLevelCapture::Failure* failure)>;
    // The default input of the desktop's sound server.
    static Starter defaultInput();

    static std::shared_ptr<MeterController> create(std::shared_ptr<Queue> mainQueue, Starter starter = defaultInput());
    MeterController(Pass, std::shared_ptr<Queue> mainQueue, Starter starter);
    ~MeterController();

    // Listens unless it already does; a failure is shown and not retried
    // until the next start.
    void start();
    // Stops listening; readings still on their way are dropped. Texts stay.
    void stop();
    bool isRunning() const { return capture_ != nullptr; }

    const MeterModel& model() const { return meter_.model(); }
    float peak() const { return meter_.peak(); }
    // Runs when a text of the model changed (not for the level alone).
    Observers& changes() { return changes_; }

private:
    void reading(uint64_t session, float db, const std::string& device);
    void publishIfChanged(const MeterModel& before);

    const std::shared_ptr<Queue> main_;
    const Starter starter_;
    LevelMeter meter_;
    std::unique_ptr<PulseLevelCapture> capture_;
    uint64_t session_ = 0;  // bumped by every start and stop
    Observers changes_;
};

}  // namespace mirola
