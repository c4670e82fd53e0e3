/*
 * Turns what the rest of the app reports into the wizard's five steps and tells observers when
 * that changes. Plain rules over one Inputs value derive status words, progress and the first open
 * step. startUpdating begins the phase watch, a first refresh and a timer whose ticks refresh
 * again; a refresh reads the sources directly, then learns the phone's state from the server's
 * reply. stopUpdating empties timer_, which also marks replies still on their way as too late.
 */
#include "Sources/Panel/SetupModel.h"

#include "Sources/Panel/PanelSettingsRows.h"
#include "Sources/Panel/SetupPolicy.h"
#include "Sources/Words/DesktopWords.h"

namespace mirola {

bool SetupRules::mustMove(const Inputs& in) { return ActivationPolicy::mustMoveToApplications(in.camera, !in.misplaced); }

std::string SetupRules::cameraStatus(const Inputs& in) {
    if (mustMove(in)) return "Install Mirola first";
    // These two checks come before cameraWords, which gets only the state and could not tell that
    // camera access is still missing.
    if (in.camera.state == ActivationState::activated && in.cameraAccess == CameraAccess::notAsked) return "Waiting for your OK";
    if (in.camera.state == ActivationState::activated && in.cameraAccess == CameraAccess::refused) return "Not allowed";
    return PanelSettingsRows::cameraWords(in.camera.state);
}

std::string SetupRules::micStatus(const Inputs& in) {
    using K = MicInstallPhase::Kind;
    // A running install wins over the driver's status, so an update shows "Adding" instead of
    // "Update ready" until the phase moves on.
    if (in.micPhase.kind == K::waitingForPassword || in.micPhase.kind == K::restartingSound) return "Adding";
    switch (in.micStatus) {
        case MicDriverStatus::notBundled:
        case MicDriverStatus::missing: return "Not added yet";
        case MicDriverStatus::older: return "Update ready";
        case MicDriverStatus::current: return "Added";
    }
    return "Not added yet";
}

std::vector<SetupStep> SetupRules::steps(const Inputs& in) {
    auto todo = [](bool done) { return std::string(done ? "Done" : "To do"); };
    // Ids must stay within 1 to stepCount, because setOpen refuses others.
    return {
        {1, "Phone app", todo(in.phoneReady), in.phoneReady, lime},
        {2, std::string(desktopWords.appTitle), in.misplaced ? "Not in " + std::string(desktopWords.installFolder) : "Done",
         !in.misplaced, lime},
        {3, std::string(cameraTitle), cameraStatus(in), ActivationPolicy::cameraIsReady(in.camera.state, in.cameraAccess), lime},
        {4, "Add the microphone", micStatus(in), in.micStatus == MicDriverStatus::current, lilac},
        {5, "Pick it in your call", todo(in.pickedInCall), in.pickedInCall, lime},
    };
}

std::string SetupRules::progress(const std::vector<SetupStep>& steps) {
    int n = 0;
    for (const auto& s : steps) n += s.done;
    if (n == int(steps.size())) return "All " + std::to_string(steps.size()) + " done";
    return std::to_string(n) + " of " + std::to_string(steps.size()) + " done";
}

int SetupRules::firstOpenStep(const std::vector<SetupStep>& steps) {
    for (const auto& s : steps)
        if (!s.done) return s.id;
    // Reached when all steps are done; 1 keeps the result valid for setOpen.
    return 1;
}

std::shared_ptr<SetupModel> SetupModel::create(SetupSources sources, const StreamServer& server,
                                               std::shared_ptr<Queue> mainQueue, bool misplaced, bool pickedInCall) {
    // The callbacks rely on weak_from_this(), which needs a shared_ptr owner. A model held any
    // other way would give them empty pointers, and they would return without doing anything.
    return std::make_shared<SetupModel>(Pass{}, std::move(sources), server, std::move(mainQueue), misplaced, pickedInCall);
}

SetupModel::SetupModel(Pass, SetupSources sources, const StreamServer& server, std::shared_ptr<Queue> mainQueue,
                       bool misplaced, bool pickedInCall)
    : sources_(std::move(sources)), server_(server), main_(std::move(mainQueue)) {
    in_.misplaced = misplaced;
    in_.pickedInCall = pickedInCall;
    // phoneReady is still false here, so this gives step 1; startUpdating chooses again once the
    // first reply is in.
    open_ = SetupRules::firstOpenStep(steps());
}

SetupModel::~SetupModel() {
    if (timer_) timer_->cancel();
}

void SetupModel::publish() {
    // An observer must not add another from inside its call: the vector being walked could
    // reallocate.
    for (const auto& f : observers_) f();
}

void SetupModel::setOpen(int step) {
    // A step outside 1...5 is refused: every reader relies on the range.
    if (step < 1 || step > SetupRules::stepCount) return;
    open_ = step;
    publish();
}

void SetupModel::setPickedInCall(bool on) {
    in_.pickedInCall = on;
    publish();
}

void SetupModel::startUpdating(std::optional<int> opening) {
    if (opening && (*opening < 1 || *opening > SetupRules::stepCount)) opening.reset();
    if (timer_) {
        if (opening) setOpen(*opening);
        return;
    }
    std::weak_ptr<SetupModel> weak = weak_from_this();
    if (sources_.watchPhase) {
        phaseWatch_.reset();
        phaseWatch_ = sources_.watchPhase([weak](const MicInstallPhase& phase) {
            auto self = weak.lock();
            if (!self) return;
            if (!(phase == self->in_.micPhase)) {
                self->in_.micPhase = phase;
                self->publish();
            }
            // Read again on every phase, even an unchanged one, so a finished install shows
            // without waiting for the next tick.
            self->refreshMic();
        });
    }
    // The step is chosen inside the reply, after phoneReady is updated; chosen earlier, it could
    // open step 1 for a phone that is already connected.
    refresh([weak, opening] {
        auto self = weak.lock();
        if (!self) return;
        self->setOpen(opening ? *opening : SetupRules::firstOpenStep(self->steps()));
    });
    timer_ = main_->makeTimer([weak] {
        if (auto self = weak.lock()) self->tick();
    });
    timer_->schedule(1.0, 1.0);
}

void SetupModel::stopUpdating() {
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
    phaseWatch_.reset();
}

void SetupModel::refreshMic() {
    MicDriverStatus status = sources_.micStatus();
    if (status == in_.micStatus) return;
    in_.micStatus = status;
    publish();
}

void SetupModel::refresh(std::function<void()> then) {
    refreshMic();
    ActivationSnapshot camera = sources_.activation();
    if (!(camera == in_.camera)) {
        in_.camera = camera;
        publish();
    }
    CameraAccess access = sources_.cameraAccess();
    if (access != in_.cameraAccess) {
        in_.cameraAccess = access;
        publish();
    }
    std::weak_ptr<SetupModel> weak = weak_from_this();
    server_.latestFrame(main_, [weak, then = std::move(then)](FrameBody, bool streaming, int64_t) {
        auto self = weak.lock();
        // A reply that arrives after stopUpdating finds no timer and is dropped, along with its
        // `then`.
        if (!self || !self->timer_) return;
        const bool ready = streaming || self->sources_.phoneHeard();
        if (ready != self->in_.phoneReady) {
            self->in_.phoneReady = ready;
            self->publish();
        }
        if (then) then();
    });
}

void SetupModel::tick() {
    ++ticks_;
    // ticks_ is raised first and survives a stop, so this falls on ticks 3, 6, 9 and so on.
    if (in_.camera.state == ActivationState::needsApproval && ticks_ % 3 == 0 && sources_.refreshUnlessActivating)
        sources_.refreshUnlessActivating();
    refresh({});
}

}  // namespace mirola
