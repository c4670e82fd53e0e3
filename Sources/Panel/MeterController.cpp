/*
 * Runs a level capture and turns its readings into a meter that observers can show. Readings
 * arrive on the capture's thread and hop to the main queue, where the meter and the session number
 * are touched. Each start and stop advances that number, so readings still queued from an earlier
 * capture are recognised and dropped.
 */
#include "Sources/Panel/MeterController.h"

namespace mirola {

MeterController::Starter MeterController::defaultInput() {
    return [](PulseLevelCapture::OnLevel onLevel, std::string* why, PulseLevelCapture::Failure* failure) {
        return PulseLevelCapture::start(std::move(onLevel), why, {}, {}, failure);
    };
}

std::shared_ptr<MeterController> MeterController::create(std::shared_ptr<Queue> mainQueue, Starter starter) {
    return std::make_shared<MeterController>(Pass{}, std::move(mainQueue), std::move(starter));
}

MeterController::MeterController(Pass, std::shared_ptr<Queue> mainQueue, Starter starter)
    : main_(std::move(mainQueue)), starter_(std::move(starter)) {}

MeterController::~MeterController() { capture_.reset(); }

void MeterController::start() {
    if (capture_) return;
    // A copy of the model, taken before the starter runs, so that the end of start can tell
    // whether success or failure changed what is shown.
    const MeterModel before = meter_.model();
    // The number is raised before the capture begins and captured by value, so each reading
    // carries the session it came from.
    const uint64_t session = ++session_;
    std::weak_ptr<MeterController> weak = weak_from_this();
    std::shared_ptr<Queue> main = main_;
    std::string why;
    auto failure = PulseLevelCapture::Failure::other;
    // The capture thread touches nothing of ours: each reading hops to the main queue.
    capture_ = starter_(
        [weak, main, session](float db, const std::string& device) {
            main->async([weak, session, db, device] {
                if (auto self = weak.lock()) self->reading(session, db, device);
            });
        },
        &why, &failure);
    if (!capture_) {
        // The starter reports its reason through failure, which stays at other unless set; only
        // that case shows the text in why.
        switch (failure) {
            case PulseLevelCapture::Failure::denied: meter_.failed(MeterText::deniedDevice, MeterText::deniedHint()); break;
            case PulseLevelCapture::Failure::noInput: meter_.failed(MeterText::noInput); break;
            case PulseLevelCapture::Failure::other: meter_.failed(MeterText::engineError + why); break;
        }
    } else {
        // Named by what the stream records, not by what is default by now.
        const std::string device = capture_->device();
        meter_.started(device.empty() ? std::string(MeterText::noDevice) : device);
    }
    publishIfChanged(before);
}

void MeterController::stop() {
    ++session_;
    capture_.reset();
    meter_.stop();
}

void MeterController::reading(uint64_t session, float db, const std::string& device) {
    // If session 1 is stopped and started again, the number is 3, and a late reading marked 1 ends
    // here.
    if (session != session_ || !capture_) return;
    const MeterModel before = meter_.model();
    meter_.update(db, main_->now(), device);
    publishIfChanged(before);
}

void MeterController::publishIfChanged(const MeterModel& before) {
    const MeterModel& now = meter_.model();
    // Observers hear of a new device, readout or hint; a change elsewhere in the model passes
    // without notice.
    if (now.device != before.device || now.readout != before.readout || now.hint != before.hint) changes_.notify();
}

}  // namespace mirola
