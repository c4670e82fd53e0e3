/*
 * Moves the microphone between its modes, judges from buffer times whether the engine has gone
 * quiet, and tells a newly begun link from a continued one. MicRule decides from the mode held
 * before the event and the flags passed with it. In the watchdog, engineOpened() and delivered()
 * record the times that tick() compares with the clock; restarts add up until delivery has proven
 * steady, an interruption ends or the watchdog gives up.
 */
#include "CameraCore/Phone/MicRules.h"

namespace mirola {

void MicRule::handle(MicEvent event, bool macConnected, bool foreground, bool keepingCopy) {
    if (hosting) return;
    const MicMode was = mode;
    bool clear = true;  // keptForCopy cleared unless a row keeps or sets it
    switch (event) {
        case MicEvent::userAsked:
            if (macConnected) mode = MicMode::sending;
            else {
                mode = MicMode::checking;
                clear = false;
            }
            break;
        case MicEvent::userStopped: mode = MicMode::off; break;
        case MicEvent::macConnected:
            // From checking, a true macConnected is enough to start sending; from waitingForMac
            // the app must also be in the foreground.
            if (was == MicMode::checking) {
                if (macConnected) mode = MicMode::sending;
                else clear = false;
            } else if (was == MicMode::waitingForMac && macConnected && foreground) {
                mode = MicMode::sending;
            }
            break;
        case MicEvent::macLost:
            if (was == MicMode::checking) {
                clear = false;
            } else if (was == MicMode::sending) {
                // Returns early because the shared ending would clear the keptForCopy just set.
                if (keepingCopy && foreground) {
                    mode = MicMode::checking;
                    keptForCopy = true;
                    return;
                }
                mode = MicMode::waitingForMac;
            }
            break;
        case MicEvent::macForgotten:
            if (was == MicMode::sending || was == MicMode::waitingForMac) mode = MicMode::off;
            else if (was == MicMode::checking) clear = false;
            break;
        case MicEvent::wentBackground:
            // keptForCopy separates the two kinds of checking: one that replaced sending waits for
            // the Mac again, one the user started simply ends.
            if (was == MicMode::checking) mode = keptForCopy ? MicMode::waitingForMac : MicMode::off;
            break;
        case MicEvent::cameForeground:
            if (was == MicMode::waitingForMac && macConnected && foreground) mode = MicMode::sending;
            else if (was == MicMode::checking) clear = false;
            break;
        case MicEvent::sendingLocked:
            if (was == MicMode::checking) {
                clear = false;
            } else if (was == MicMode::sending) {
                // In the foreground the engine keeps running without sending; in the background
                // there is nothing to keep it for, so it goes off.
                if (foreground) {
                    mode = MicMode::checking;
                    clear = false;
                } else {
                    mode = MicMode::off;
                }
            } else if (was == MicMode::waitingForMac) {
                mode = MicMode::off;
            }
            break;
        case MicEvent::copyEnded:
            if (was == MicMode::checking) {
                if (keptForCopy) mode = MicMode::waitingForMac;
                else clear = false;
            }
            break;
    }
    if (clear) keptForCopy = false;
}

// Leaves restarts_ as it is: tick() calls this for its own restarts, and clearing the count here
// would put maxRestarts out of reach.
void MicWatchdog::engineOpened(double now) {
    openedAt_ = now;
    firstBuffer_.reset();
    lastBuffer_.reset();
    interrupted_ = false;
}

void MicWatchdog::delivered(double now) {
    if (!firstBuffer_) firstBuffer_ = now;
    lastBuffer_ = now;
}

void MicWatchdog::interruptionBegan() {
    firstBuffer_.reset();
    lastBuffer_.reset();
    interrupted_ = true;
}

void MicWatchdog::interruptionEnded(double now) {
    restarts_ = 0;
    engineOpened(now);
}

MicWatchdogAction MicWatchdog::tick(double now) {
    // Measures the span from first to last buffer since opening, so a single buffer proves
    // nothing. Steady delivery also lifts an interruption whose end was not reported.
    if (firstBuffer_ && lastBuffer_ && *lastBuffer_ - *firstBuffer_ >= provenAfter) {
        restarts_ = 0;
        interrupted_ = false;
    }
    if (interrupted_) return MicWatchdogAction::none;
    const double quietSince = lastBuffer_ ? *lastBuffer_ : openedAt_;
    // Written as a negated comparison so that a NaN time leads to no action.
    if (!(now - quietSince > quietLimit)) return MicWatchdogAction::none;
    // With a limit of 4, four quiet spells in a row bring restarts and the fifth gives up.
    if (++restarts_ > maxRestarts) {
        restarts_ = 0;
        return MicWatchdogAction::giveUp;
    }
    // Starts the quiet period afresh, giving the restarted engine a full quietLimit to deliver.
    engineOpened(now);
    return MicWatchdogAction::restart;
}

bool LinkSwitches::linkBegan(MacLinkState before, MacLinkState now, const std::optional<std::string>& hostBefore,
                             const std::optional<std::string>& hostNow) {
    if (now != MacLinkState::connected) return false;
    // Coming back from away to the same host continues the old link; a different host makes it a
    // new one. Two absent hosts compare as equal.
    if (before == MacLinkState::connected || before == MacLinkState::away) return hostBefore != hostNow;
    return true;
}

}  // namespace mirola
