// The setup wizard's model: the five steps and their words as a table, and
// the model's updating on a manual main queue.
#include <gtest/gtest.h>

#include "Platform/Dispatch/ManualQueue.h"
#include "Sources/Panel/SetupModel.h"

using namespace mirola;

// One Inputs value is carried through the whole test, so each block starts from what the earlier
// ones set. Moving a block changes what it checks.
TEST(SetupRules, StepsStatusesAndProgress) {
    SetupRules::Inputs in;
    auto steps = SetupRules::steps(in);
    ASSERT_EQ(steps.size(), 5u);
    EXPECT_EQ(SetupRules::progress(steps), "1 of 5 done");  // only the computer app step
    EXPECT_EQ(steps[0].title, "Phone app");
    EXPECT_EQ(steps[2].status, "Checking");
    EXPECT_EQ(steps[3].status, "Not added yet");
    EXPECT_EQ(steps[3].tint, SetupRules::lilac);
    // Step numbers start at 1 while the vector starts at 0, so open step 1 is steps[0].
    EXPECT_EQ(SetupRules::firstOpenStep(steps), 1);

    in.phoneReady = true;
    in.camera = {ActivationState::activated, std::nullopt};
    in.micStatus = MicDriverStatus::current;
    in.pickedInCall = true;
    steps = SetupRules::steps(in);
    EXPECT_EQ(SetupRules::progress(steps), "All 5 done");
    // With nothing left to do the answer falls back to 1, not to 0 or 6.
    EXPECT_EQ(SetupRules::firstOpenStep(steps), 1);

    in.cameraAccess = CameraAccess::refused;
    EXPECT_EQ(SetupRules::cameraStatus(in), "Not allowed");
    // The camera is still activated here, yet without access the step does not count as done.
    EXPECT_FALSE(SetupRules::steps(in)[2].done);
    in.cameraAccess = CameraAccess::notAsked;
    EXPECT_EQ(SetupRules::cameraStatus(in), "Waiting for your OK");
    // Steps 1 and 2 are done by now, so the unanswered access question makes step 3 the first open
    // one.
    EXPECT_EQ(SetupRules::firstOpenStep(SetupRules::steps(in)), 3);

    in.camera = {ActivationState::failed, 3};
    EXPECT_TRUE(SetupRules::mustMove(in));
    // Access is still notAsked from the block above, but having to move comes first and replaces
    // "Waiting for your OK".
    EXPECT_EQ(SetupRules::cameraStatus(in), "Install Mirola first");
    EXPECT_EQ(SetupRules::steps(in)[1].status, "Done");
    in.misplaced = true;
    EXPECT_EQ(SetupRules::steps(in)[1].status, "Not in ~/.local/bin");

    // The driver status is still current, so "Adding" shows that a running install outranks it. A
    // failed phase does not: below, the older driver supplies the words again.
    in.micPhase.kind = MicInstallPhase::Kind::waitingForPassword;
    EXPECT_EQ(SetupRules::micStatus(in), "Adding");
    in.micPhase = MicInstallPhase::failed({MicInstallFailure::Kind::other, ""});
    in.micStatus = MicDriverStatus::older;
    EXPECT_EQ(SetupRules::micStatus(in), "Update ready");
}

namespace {
// Builds a model on a hand-driven queue with sources the test can alter through plain fields.
// Members are initialised in declaration order, so main must stay above server, which takes it.
// The lambdas capture this, so a Wizard must stay where it was built.
struct Wizard {
    std::shared_ptr<ManualQueue> main = ManualQueue::create(0, "main");
    bool streaming = false;
    bool heard = false;
    ActivationSnapshot camera{ActivationState::needsApproval, std::nullopt};
    int refreshes = 0;
    std::function<void(const MicInstallPhase&)> phaseSink;
    StreamServer server{{[] { return std::make_pair(FrameBody{}, int64_t(0)); }, [this] { return streaming; },
                         [] { return std::optional<std::string>(); }},
                        main};
    std::shared_ptr<SetupModel> model;
    Wizard() {
        SetupSources s;
        s.micStatus = [] { return MicDriverStatus::missing; };
        s.activation = [this] { return camera; };
        s.cameraAccess = [] { return CameraAccess::granted; };
        s.phoneHeard = [this] { return heard; };
        s.refreshUnlessActivating = [this] { ++refreshes; };
        // Reports idle at once, before returning, and keeps the callback so a test can push later
        // phases through phaseSink. The returned pointer is just a non-null token for the
        // subscription.
        s.watchPhase = [this](std::function<void(const MicInstallPhase&)> f) {
            phaseSink = f;
            f(MicInstallPhase::idle());
            return std::make_shared<int>(0);
        };
        model = SetupModel::create(std::move(s), server, main, false, false);
    }
};
}  // namespace

TEST(SetupModel, OpensTheFirstStepNotDoneOnceFreshStateArrives) {
    Wizard w;
    w.heard = true;
    EXPECT_EQ(w.model->open(), 1);
    w.model->startUpdating(std::nullopt);
    EXPECT_EQ(w.model->open(), 1);  // not before the answer
    w.main->runUntilIdle();
    EXPECT_TRUE(w.model->inputs().phoneReady);
    // The heard phone closes step 1, step 2 is done from the start, and the camera still needs
    // approval, so the model lands on 3.
    EXPECT_EQ(w.model->open(), 3);
    w.model->startUpdating(5);
    // An explicitly requested step opens immediately, without running the queue. The later start
    // with nullopt leaves it at 5.
    EXPECT_EQ(w.model->open(), 5);
    w.model->startUpdating(std::nullopt);
    EXPECT_EQ(w.model->open(), 5);
    w.model->setOpen(0);  // outside 1...5: refused
    w.model->setOpen(6);
    EXPECT_EQ(w.model->open(), 5);

    // Waiting for approval: the installer is asked every third tick.
    w.main->advance(6.0);
    // Six seconds of manual time give six ticks, although startUpdating was called three times, so
    // repeated starts do not add up. Asking on every third tick gives 6 / 3 = 2 refreshes.
    EXPECT_EQ(w.model->ticks(), 6);
    EXPECT_EQ(w.refreshes, 2);

    w.phaseSink({MicInstallPhase::Kind::restartingSound, {}});
    EXPECT_EQ(w.model->steps()[3].status, "Adding");
}

// Stopping comes before the queue has run, so the state requested by startUpdating has not arrived
// yet. Running the queue afterwards must leave both the inputs and the open step as they were,
// even though the phone was heard.
TEST(SetupModel, AnAnswerAfterClosingIsDropped) {
    Wizard w;
    w.heard = true;
    w.model->startUpdating(std::nullopt);
    w.model->stopUpdating();
    w.main->runUntilIdle();
    EXPECT_FALSE(w.model->inputs().phoneReady);
    EXPECT_EQ(w.model->open(), 1);
    EXPECT_FALSE(w.model->updating());
}
