/*
 * Chooses the words of each setup step and runs what its button stands for. copy() picks the text
 * by step id and passes the camera and microphone steps on to functions that look at the current
 * facts; runPrimaryAction() makes its own choice from the same facts. The two must agree: a
 * changed key in one needs the matching branch in the other, or the button does something other
 * than it says. An unset key means that the step offers no action.
 */
#include "Sources/Panel/SetupCopy.h"

#include "Sources/Words/DesktopWords.h"

namespace mirola {

namespace {

const DesktopWords& w = desktopWords;

std::string str(std::string_view v) { return std::string(v); }

// A copy outside the installed location turns nothing on: what it would
// install lives in a folder that may go away. The installed copy, once
// started, asks this one to quit.
std::string moveBody() {
    return "This copy runs from outside " + str(w.installFolder) +
           ", where Mirola is installed, so it does not turn on its camera. Install Mirola there and open it from "
           "there: that copy takes over from this one.";
}

// Calling an empty std::function throws, so an action that was left unset is skipped instead.
void call(const std::function<void()>& f) {
    if (f) f();
}

}  // namespace

// Built on the first call and kept, so the returned reference stays valid.
const std::string& SetupLinks::phoneApp() {
    static const std::string link = std::string("https://") + appStoreHost + "/iphone/search?term=Mirola";
    return link;
}

namespace SetupCopyRules {

// The wrong location outranks every camera state, and runPrimaryAction() tests it first as well,
// so "Quit Mirola" really quits. States that only wait, and the finished one, leave the key unset.
SetupCopy cameraCopy(const SetupRules::Inputs& facts) {
    using S = ActivationState;
    SetupCopy c{str(SetupRules::cameraTitle), "", std::nullopt, false, {}};
    if (SetupRules::mustMove(facts)) {
        c.body = moveBody();
        c.key = "Quit Mirola";
        return c;
    }
    // Without a default a compiler can point out a state that has no words; one that slipped
    // through would show an empty body.
    switch (facts.camera.state) {
        case S::unknown:
        case S::notInstalled:
            c.body = "Mirola adds a camera that every call app on " + str(w.computer) +
                     " can use. It needs no approval: Mirola turns it on by itself.";
            c.key = "Turn on the camera";
            break;
        case S::submitting: c.body = "Turning on Mirola Camera. It only takes a moment."; break;
        case S::needsApproval:
            c.body = "Mirola Camera waits for your OK. In " + str(w.settings) +
                     ", switch on Mirola Camera, then come back here.";
            c.key = str(SetupRules::openSettings);
            break;
        case S::activated:
            // Activated alone is not the end: without access the step still asks for something.
            // Both unfinished cases lead to allowCameraAccess, although their keys read
            // differently.
            switch (facts.cameraAccess) {
                case CameraAccess::granted: c.body = "Mirola Camera is on. Your call apps can use it now."; break;
                case CameraAccess::notAsked:
                    c.body = "One more OK. " + sentenceStart(w.computer) +
                             " will ask if Mirola can use the camera, so it can send your phone's picture to your "
                             "calls. Choose Allow.";
                    c.key = "Allow camera access";
                    break;
                case CameraAccess::refused:
                    c.body = "Mirola is not allowed to use the camera, so your calls would get no picture. In " +
                             str(w.settings) + ", allow Mirola to use the camera, then come back here.";
                    c.key = str(SetupRules::openSettings);
                    break;
            }
            break;
        case S::deferred: c.body = "An app is using Mirola Camera. Mirola will finish as soon as that call ends."; break;
        case S::needsReboot:
            c.body = "Almost there. Restart " + str(w.computer) + " to finish turning on Mirola Camera.";
            break;
        case S::deactivating: c.body = "Turning off Mirola Camera."; break;
        // "Try again" needs no branch of its own in runPrimaryAction(): a failed state ends in its
        // last else, which activates the camera again.
        case S::failed:
            c.body = "Mirola could not turn on Mirola Camera. Try again, and if it still fails, restart " +
                     str(w.computer) + " first.";
            c.key = "Try again";
            break;
    }
    return c;
}

// The phase of an install outranks the status, which is looked at only when the phase is idle or
// counts as idle. So a missing driver that is being copied reads "Adding", not "Add the
// microphone".
SetupCopy micCopy(MicDriverStatus status, const MicInstallPhase& phase) {
    using K = MicInstallPhase::Kind;
    using F = MicInstallFailure::Kind;
    SetupCopy c{"Add the microphone", "", std::nullopt, false, {}};
    // A plug-in that became current meanwhile ends the step: an old failure
    // would otherwise stay beside a done step with a button that does nothing.
    // "Not picked up yet" is the one failure that comes with a current plug-in
    // and stays true until a restart: it keeps its words.
    const bool stale = phase.kind == K::failed && phase.failure.kind != MicInstallFailure::Kind::notListed &&
                       status == MicDriverStatus::current;
    // Failed with `other` and a current driver becomes idle and reads "Mirola Mic is on"; with a
    // missing driver the same failure keeps "Try again".
    K kind = stale ? K::idle : phase.kind;
    switch (kind) {
        // The plug-in goes into the user's own folder: nothing asks for a
        // password, and the sound server keeps running.
        case K::waitingForPassword:
            c.body = "Copying Mirola Mic into your own folder. No password is needed.";
            c.key = "Adding";
            c.keyDisabled = true;
            return c;
        case K::restartingSound:
            c.body = "Waiting for " + str(w.soundServer) + " to list Mirola Mic. Your sound keeps playing.";
            c.key = "Adding";
            c.keyDisabled = true;
            return c;
        case K::failed:
            switch (phase.failure.kind) {
                // No key here: the driver is already in place, and the body asks for a restart of
                // the app or the computer instead.
                case F::notListed:
                    c.body = "Mirola Mic is installed, but " + str(w.soundServer) +
                             " has not listed it yet. Quit Mirola and open it again, or restart " + str(w.computer) +
                             " to finish.";
                    break;
                case F::other:
                    c.body = "That did not work. Your sound settings are unchanged. Try again, and restart " +
                             str(w.computer) + " if it keeps failing.";
                    c.key = "Try again";
                    break;
                // failure.name goes into the middle of the sentence, so it has to read as a plain
                // name without closing punctuation.
                case F::conflict:
                    c.body = "Something else on " + str(w.computer) + ", " + phase.failure.name +
                             ", is already using Mirola's audio. Remove it, then try again. Nothing was changed.";
                    c.key = "Try again";
                    break;
            }
            return c;
        // The only phase that leaves the switch without returning, so the status below decides.
        case K::idle: break;
    }
    switch (status) {
        // No key, as this copy has no driver to install.
        case MicDriverStatus::notBundled:
            c.body = std::string("This copy of Mirola came without its microphone. Download Mirola again from ") +
                     SetupLinks::downloadAddress + ".";
            break;
        case MicDriverStatus::missing:
            c.body = "Mirola adds a microphone that every call app on " + str(w.computer) +
                     " can use. It goes into your own folder, so no password is needed, and your sound keeps playing.";
            c.key = "Add the microphone";
            break;
        case MicDriverStatus::older:
            c.body =
                "A newer Mirola Mic is ready. It goes into your own folder, so no password is needed; Mirola Mic may "
                "go quiet for a moment.";
            c.key = "Update the microphone";
            break;
        case MicDriverStatus::current:
            c.body = "Mirola Mic is on " + str(w.computer) + ". Your call apps can use it now.";
            break;
    }
    return c;
}

// Ids 1 to 4 have their own words, and any other id gets those of the last step.
// runPrimaryAction() is stricter: it acts on 5 and ignores ids outside 1 to 5.
SetupCopy copy(const SetupStep& step, const SetupRules::Inputs& facts) {
    switch (step.id) {
        case 1: {
            SetupCopy c{"Get the phone app",
                        "Find Mirola on the App Store for your iPhone or iPad. Then scan the QR code in the Mirola "
                        "panel in " + str(w.appHome) + " with it, or choose " + str(w.computer) +
                            " in the app and enter the code.",
                        std::nullopt, false, {}};
            // A finished step keeps its text but loses its key; the last step does the same.
            if (!step.done) c.key = "Open the App Store";
            return c;
        }
        case 2:
            // The key matches the quit action of step 2. In the right location the step has no
            // key, so there is nothing to press.
            if (facts.misplaced) return {"Open Mirola from " + str(w.installFolder), moveBody(), "Quit Mirola", false, {}};
            return {str(w.appTitle) + " installed", "You are running it now. Mirola lives in " + str(w.appHome) + ".",
                    std::nullopt, false, {}};
        case 3: return cameraCopy(facts);
        case 4: return micCopy(facts.micStatus, facts.micPhase);
        default: {
            SetupCopy c{"Pick it in your call",
                        "In your call app, such as " + str(w.callApps) + ", pick Mirola Camera and Mirola Mic.",
                        std::nullopt, false, {}};
            if (!step.done) c.key = "I picked it";
            return c;
        }
    }
}

}  // namespace SetupCopyRules

// The lambda holds the model by reference. That is enough because markPicked is called before this
// returns and is not kept.
void runPrimaryAction(const SetupStep& step, SetupModel& model, const SetupActions& actions) {
    runPrimaryAction(step, model.inputs(), actions, [&model] { model.setPickedInCall(true); });
}

void runPrimaryAction(const SetupStep& step, const SetupRules::Inputs& facts, const SetupActions& actions,
                      const std::function<void()>& markPicked) {
    switch (step.id) {
        case 1: call(actions.openAppStore); break;
        case 2: call(actions.quit); break;
        case 3:
            // The order matters: a copy in the wrong place quits even if its camera is activated.
            // Whatever matches none of the three tests, such as notInstalled or failed, tries to
            // activate.
            if (SetupRules::mustMove(facts))
                call(actions.quit);
            else if (facts.camera.state == ActivationState::activated)
                call(actions.allowCameraAccess);
            else if (facts.camera.state == ActivationState::needsApproval)
                call(actions.openCameraApproval);
            else
                call(actions.activateCamera);
            break;
        case 4: call(actions.installMicDriver); break;
        case 5:
            // Updates the model first, then hands the choice on to be stored. Either may be unset
            // without stopping the other.
            if (markPicked) markPicked();
            if (actions.storePickedInCall) actions.storePickedInCall(true);
            break;
        default: break;
    }
}

}  // namespace mirola
