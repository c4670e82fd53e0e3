/*
 * Drives a camera extension's installation through an extension manager and reduces the outcome to
 * one snapshot that other threads may read under a lock. A request hops from the main queue to the
 * installer queue, is noted in a pending table, and ends when a manager callback sets the new
 * state and removes the entry. An offered replacement is answered only after two readings of the
 * watcher count; an answer to wait starts a timer that activates again later. Between requests,
 * reports about the extension's process move the state. Blocks queued for later hold the installer
 * weakly, so it may go away while they wait.
 */
#include "Sources/AppCore/CameraInstaller.h"

#include <cstdio>

#include "Platform/Log/Log.h"
#include "Sources/Words/DesktopWords.h"

namespace mirola {

std::string_view caseName(CameraAuthorization authorization) {
    switch (authorization) {
        case CameraAuthorization::notDetermined: return "notDetermined";
        case CameraAuthorization::restricted: return "restricted";
        case CameraAuthorization::denied: return "denied";
        case CameraAuthorization::authorized: return "authorized";
    }
    return "unknown";
}

CameraAccess cameraAccess(CameraAuthorization authorization) {
    switch (authorization) {
        case CameraAuthorization::authorized: return CameraAccess::granted;
        case CameraAuthorization::notDetermined: return CameraAccess::notAsked;
        case CameraAuthorization::restricted:
        case CameraAuthorization::denied: return CameraAccess::refused;
    }
    // Reached only by a value outside the enum; it counts as refused, so an unknown state is never
    // taken for a grant.
    return CameraAccess::refused;
}

// The observer is registered here and not in the constructor because weak_from_this works only
// once a shared_ptr owns the object. It captures a weak pointer, as the installer itself holds the
// manager and a strong one could keep both alive for good.
std::shared_ptr<CameraInstaller> CameraInstaller::create(Environment environment) {
    auto installer = std::make_shared<CameraInstaller>(Pass{}, std::move(environment));
    std::weak_ptr<CameraInstaller> weak = installer;
    installer->env_.manager->observeProcess(installer->env_.queue, [weak](const ext::ProcessEvent& event) {
        if (auto self = weak.lock()) self->processChanged(event);
    });
    return installer;
}

CameraInstaller::CameraInstaller(Pass, Environment environment) : env_(std::move(environment)) {}

ActivationSnapshot CameraInstaller::snapshot() const {
    std::lock_guard guard(snapshotLock_);
    return storedSnapshot_;
}

// The qualified name is needed: inside the class this member hides the free function of the same
// name, which folds restricted and denied into refused.
CameraAccess CameraInstaller::cameraAccess() const { return mirola::cameraAccess(env_.authorization()); }

void CameraInstaller::setOnSnapshotChange(std::function<void()> onChange) {
    std::lock_guard guard(snapshotLock_);
    onSnapshotChange_ = std::move(onChange);
}

// Stores the state and tells the listener only if it differs from the stored one. The callback is
// copied under the lock but called after its release, so it may call snapshot() itself; the mutex
// is not recursive and would otherwise be locked twice by one thread.
void CameraInstaller::setSnapshot(ActivationSnapshot snapshot) {
    std::function<void()> changed;
    {
        std::lock_guard guard(snapshotLock_);
        if (!(storedSnapshot_ == snapshot)) changed = onSnapshotChange_;
        storedSnapshot_ = snapshot;
    }
    if (changed) changed();
    // Runs for each activated snapshot, changed or not. Repeats do no harm, since the access
    // question is put only while the authorization is still notDetermined.
    if (snapshot.state == ActivationState::activated) {
        std::weak_ptr<CameraInstaller> weak = weak_from_this();
        env_.mainQueue->async([weak] {
            if (auto self = weak.lock()) self->requestCameraAccessIfNeeded();
        });
    }
}

void CameraInstaller::activate() { submit(ext::RequestKind::activate, ActivationState::submitting); }

void CameraInstaller::deactivate() { submit(ext::RequestKind::deactivate, ActivationState::deactivating); }

// Two hops: the main queue raises the presence, then the installer queue changes the state and
// sends. The snapshot therefore still shows the old state when activate() or deactivate() returns.
void CameraInstaller::submit(ext::RequestKind kind, ActivationState state) {
    std::weak_ptr<CameraInstaller> weak = weak_from_this();
    // Presence first, so a question of the system finds the app in front.
    env_.mainQueue->async([weak, kind, state] {
        auto self = weak.lock();
        if (!self) return;
        self->env_.setRegularPresence(true);
        self->env_.queue->async([weak, kind, state] {
            auto self = weak.lock();
            if (!self) return;
            // A waiting retry is dropped before any new request; otherwise a timer left from a
            // postponed replacement could activate the extension again after a deactivate().
            self->stopDeferredRetry();
            self->setSnapshot({state, std::nullopt});
            self->send(kind);
        });
    });
}

// Installer queue only, like pending_ itself. The entry starts with no decision; replacing() fills
// it in if the manager asks about an installed extension.
void CameraInstaller::send(ext::RequestKind kind, bool upToDate) {
    ext::RequestID id = env_.manager->submit(kind, std::string(extensionIdentifier), env_.queue, weak_from_this());
    pending_[id] = Pending{kind, std::nullopt, upToDate};
}

void CameraInstaller::refresh(bool upToDate) {
    std::weak_ptr<CameraInstaller> weak = weak_from_this();
    env_.queue->async([weak, upToDate] {
        if (auto self = weak.lock()) self->send(ext::RequestKind::properties, upToDate);
    });
}

// A properties answer overwrites the snapshot, so one arriving during an activation could replace
// submitting with notInstalled. A pending deactivation does not hold the question back.
void CameraInstaller::refreshUnlessActivating() {
    std::weak_ptr<CameraInstaller> weak = weak_from_this();
    env_.queue->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        for (const auto& [id, p] : self->pending_) {
            if (p.kind == ext::RequestKind::activate) return;
        }
        self->send(ext::RequestKind::properties);
    });
}

// Forgets a request and lowers the presence once no activation or deactivation is left. Properties
// requests never raised it, so they neither lower it nor keep it up. An id that is not in the
// table is ignored.
void CameraInstaller::endRequest(ext::RequestID request) {
    auto it = pending_.find(request);
    if (it == pending_.end()) return;
    ext::RequestKind kind = it->second.kind;
    pending_.erase(it);
    if (kind == ext::RequestKind::properties) return;
    for (const auto& [id, p] : pending_) {
        if (p.kind != ext::RequestKind::properties) return;
    }
    std::weak_ptr<CameraInstaller> weak = weak_from_this();
    env_.mainQueue->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        // Asked on the main queue at the last moment: with a titled window still open the app has
        // to stay a regular one.
        if (!self->env_.titledWindowVisible()) self->env_.setRegularPresence(false);
    });
}

namespace {

// A version as the replacement rule compares it: another build of the same
// version is another extension too.
std::string withBuild(const ext::ExtensionRecord& record) {
    if (record.build.empty()) return record.version;
    // Only the first twelve characters of the build count: version 1.2 with build 0123456789abcdef
    // becomes "1.2 (build 0123456789ab)". Both the replacement rule and the update check compare
    // this text.
    return record.version + " (build " + record.build.substr(0, 12) + ")";
}

// The one line that says what the answer to a replacement does: keeping
// the installed extension or waiting for the cameras' watchers cancels the
// request, which is that answer and no failure of its own. A replacement
// is said by the manager as it makes it, with both builds and processes.
std::optional<std::string> replaceLine(const std::string& installed, const std::string& offered,
                                       ReplaceDecision decision, std::optional<int64_t> watchers) {
    switch (decision) {
        case ReplaceDecision::keep:
            return "Orvanex camera: the installed extension is already " + installed + ", the one this app brings; "
                   "keeping it";
        case ReplaceDecision::deferUntilNoWatchers:
            return "Orvanex camera: replacing " + installed + " with " + offered + " waits until no program watches "
                   "the cameras (" + std::to_string(watchers.value_or(0)) + " now)";
        case ReplaceDecision::replace: break;
    }
    return std::nullopt;
}

}  // namespace

// Answers later, not before returning, because counting the watchers takes two readings with a gap
// between them. The records are turned into strings first, so the delayed block does not refer to
// the caller's arguments.
void CameraInstaller::replacing(ext::RequestID request, const ext::ExtensionRecord& existing,
                                const ext::ExtensionRecord& offered, std::function<void(ext::ReplaceAnswer)> reply) {
    std::weak_ptr<CameraInstaller> weak = weak_from_this();
    std::string installed = withBuild(existing);
    std::string newer = withBuild(offered);
    watchersForReplace([weak, request, installed, newer, reply](std::optional<int64_t> watchers) {
        auto self = weak.lock();
        ReplaceDecision decision = ActivationPolicy::replace(installed, newer, watchers);
        if (self) {
            auto it = self->pending_.find(request);
            // Kept before the reply goes out, since failed() needs it to tell a cancellation we
            // asked for from any other.
            if (it != self->pending_.end()) it->second.decision = decision;
            if (auto line = replaceLine(installed, newer, decision, watchers)) log::info(*line);
        }
        // Keep and wait both go out as cancel; the difference survives only in the pending entry.
        // The reply is given even if the installer is gone, so the manager is not left without an
        // answer.
        reply(decision == ReplaceDecision::replace ? ext::ReplaceAnswer::replace : ext::ReplaceAnswer::cancel);
    });
}

// Passes on a count only if the policy trusts the two readings taken watcherReadGap apart, and
// nullopt if it does not or if the installer has gone meanwhile.
void CameraInstaller::watchersForReplace(std::function<void(std::optional<int64_t>)> then) {
    WatcherReading first = env_.readWatchers();
    std::weak_ptr<CameraInstaller> weak = weak_from_this();
    // The gap lets the extension beat at least once, so a stale state shows.
    env_.queue->asyncAfter(ActivationPolicy::watcherReadGap, [weak, first, then = std::move(then)] {
        auto self = weak.lock();
        if (!self) {
            then(std::nullopt);
            return;
        }
        WatcherReading second = self->env_.readWatchers();
        auto count = ActivationPolicy::trustedWatchers(first, second);
        if (!count) {
            log::info("Orvanex camera: watcher count " + std::string(ActivationPolicy::distrustReason(first, second)) +
                      ", treating it as none");
        }
        then(count);
    });
}

// The request stays pending, so the app keeps its regular presence while the user decides;
// finished() or failed() ends it later.
void CameraInstaller::needsUserApproval(ext::RequestID) {
    log::info("Orvanex camera: needs user approval");
    setSnapshot({ActivationState::needsApproval, std::nullopt});
    openApprovalSettings();
}

void CameraInstaller::finished(ext::RequestID request, int result) {
    log::info("Orvanex camera: request finished with result " + std::to_string(result));
    auto it = pending_.find(request);
    if (it == pending_.end()) return;
    // The state for a properties request comes from foundProperties(), so only the entry is
    // dropped here. If the records came first, the entry is already gone and the lookup above has
    // returned.
    if (it->second.kind == ext::RequestKind::properties) {
        pending_.erase(it);
        return;
    }
    if (result == ext::willCompleteAfterReboot) {
        setSnapshot({ActivationState::needsReboot, std::nullopt});
    } else if (result == ext::completed) {
        if (it->second.kind == ext::RequestKind::deactivate) {
            setSnapshot({ActivationState::notInstalled, std::nullopt});
        } else {
            // The request stays pending until the camera is back, so the
            // presence does not drop while we still wait.
            std::weak_ptr<CameraInstaller> weak = weak_from_this();
            // The deadline is fixed once here and handed through each repeated check, so the
            // polling cannot extend its own time.
            stateAfterActivation(env_.queue->now() + ActivationPolicy::deviceReturnTimeout,
                                 [weak, request](ActivationState state) {
                                     auto self = weak.lock();
                                     if (!self) return;
                                     self->setSnapshot({state, std::nullopt});
                                     self->endRequest(request);
                                 });
            return;
        }
    } else {
        // Any other result is treated as a failure, and the number is kept as the snapshot's error
        // code.
        setSnapshot({ActivationState::failed, result});
    }
    endRequest(request);
}

// Polls until the camera is listed or the deadline has passed, then calls `then` once. The
// authorization is read afresh each round, so access withdrawn during the wait ends it as
// activated.
void CameraInstaller::stateAfterActivation(double deadline, std::function<void(ActivationState)> then) {
    CameraAuthorization authorization = env_.authorization();
    // Without camera access the device list is not consulted, and the manager's success is taken
    // as it stands.
    if (authorization != CameraAuthorization::authorized) {
        log::info("Orvanex camera: device check skipped, camera access " + std::string(caseName(authorization)));
        then(ActivationState::activated);
        return;
    }
    // Looked at before the deadline, so a camera that appears just in time for the last check
    // still counts as activated and not as needing a reboot.
    if (env_.landscapeListed()) {
        then(ActivationState::activated);
        return;
    }
    if (env_.queue->now() >= deadline) {
        char line[96];
        std::snprintf(line, sizeof line, "Orvanex camera: device did not return in %.0f s", ActivationPolicy::deviceReturnTimeout);
        log::info(line);
        then(ActivationState::needsReboot);
        return;
    }
    std::weak_ptr<CameraInstaller> weak = weak_from_this();
    env_.queue->asyncAfter(deviceCheckInterval, [weak, deadline, then = std::move(then)] {
        if (auto self = weak.lock()) self->stateAfterActivation(deadline, then);
    });
}

// Sorts an error into a state. The decision is copied out first because endRequest() erases the
// entry that holds it.
void CameraInstaller::failed(ext::RequestID request, const ext::RequestError& error) {
    std::optional<ReplaceDecision> decision;
    if (auto it = pending_.find(request); it != pending_.end()) decision = it->second.decision;
    bool ours = error.domain == ext::errorDomain;
    // Cancelled by our own answer to keep or to wait: said as it was decided.
    const bool answered = ours && error.code == ext::code::requestCancelled &&
                          (decision == ReplaceDecision::keep || decision == ReplaceDecision::deferUntilNoWatchers);
    if (!answered) {
        log::info("Orvanex camera: request failed, domain " + error.domain + " code " + std::to_string(error.code) +
                  ": " + error.description);
    }
    // Only the bookkeeping ends here. The snapshot is left alone, so it keeps whatever state was
    // set last.
    if (ours && error.code == ext::code::requestSuperseded) {
        endRequest(request);
        return;
    }
    // This case also keeps the error's description in the snapshot; the general failure below
    // keeps the code alone.
    if (ours && error.code == ext::code::socketInUse) {
        setSnapshot({ActivationState::failed, error.code, error.description});
    } else if (ours && error.code == ext::code::requestCancelled && decision == ReplaceDecision::keep) {
        // Keep means the installed extension is already the one offered, so the cancelled request
        // leaves it activated.
        setSnapshot({ActivationState::activated, std::nullopt});
    } else if (ours && error.code == ext::code::requestCancelled && decision == ReplaceDecision::deferUntilNoWatchers) {
        // The request itself ends below, so the regular presence may drop during the wait. The
        // timer does not depend on the pending entry.
        setSnapshot({ActivationState::deferred, std::nullopt});
        startDeferredRetry();
    } else {
        setSnapshot({ActivationState::failed, error.code});
    }
    endRequest(request);
}

// Derives the state from the records: an enabled one that is not being uninstalled means
// activated, and an empty list means notInstalled. For refresh(true) it may go on to an update.
void CameraInstaller::foundProperties(ext::RequestID request, const std::vector<ext::ExtensionRecord>& records) {
    auto it = pending_.find(request);
    const bool upToDate = it != pending_.end() && it->second.upToDate;
    if (it != pending_.end()) pending_.erase(it);
    ActivationState state = ActivationState::notInstalled;
    bool approval = false;
    std::optional<ext::ExtensionRecord> installed;
    for (const auto& r : records) {
        if (r.enabled && !r.uninstalling) {
            state = ActivationState::activated;
            installed = r;
        }
        if (r.awaitingApproval) approval = true;
    }
    // Approval counts only if nothing is active: an enabled record beside one awaiting approval
    // still gives activated.
    if (state != ActivationState::activated && approval) state = ActivationState::needsApproval;
    log::info("Orvanex camera: found " + std::to_string(records.size()) + " extension records: " + std::string(rawValue(state)));
    setSnapshot({state, std::nullopt});
    if (!upToDate || !installed) return;
    const auto offered = env_.manager->offered();
    // Equal text means there is nothing to update. Builds "a1" and "b2" of version 1.4 differ and
    // lead to an activation, which goes through replacing() and its watcher count if the manager
    // asks.
    if (!offered || withBuild(*installed) == withBuild(*offered)) return;
    log::info("Orvanex camera: the installed extension is " + withBuild(*installed) + ", this app brings " +
              withBuild(*offered) + "; updating it");
    activate();
}

void CameraInstaller::processChanged(const ext::ProcessEvent& event) {
    // A request in flight has the last word on the state.
    for (const auto& [id, p] : pending_) {
        if (p.kind != ext::RequestKind::properties) return;
    }
    const ActivationSnapshot now = snapshot();
    // These failures concern the extension's process or its socket, so a later running report may
    // lift them. Another failure code, or a state such as deferred or needsApproval, is not
    // touched by process events.
    const bool processFailure = now.state == ActivationState::failed &&
                                (now.errorCode == ext::code::processEnded || now.errorCode == ext::code::startFailed ||
                                 now.errorCode == ext::code::socketInUse);
    if (now.state != ActivationState::activated && !processFailure) return;
    switch (event.kind) {
        case ext::ProcessEvent::Kind::running:
            setSnapshot({ActivationState::activated, std::nullopt});
            return;
        // A retryIn of 0 leaves the snapshot unchanged. With a delay, say 5, it shows processEnded
        // until another event or request sets a new state.
        case ext::ProcessEvent::Kind::ended:
            // Started again at once: it stays on.
            if (event.retryIn > 0) setSnapshot({ActivationState::failed, ext::code::processEnded});
            return;
        case ext::ProcessEvent::Kind::cannotStart:
            setSnapshot({ActivationState::failed, ext::code::startFailed});
            return;
        case ext::ProcessEvent::Kind::otherServes:
            setSnapshot({ActivationState::failed, ext::code::socketInUse, ext::otherServes(event.pid, event.program)});
            return;
    }
}

// Takes a first reading now, so the check five seconds later has something to compare with. Any
// earlier timer is stopped before the new one is made, so two never run side by side.
void CameraInstaller::startDeferredRetry() {
    deferredPreviousReading_ = env_.readWatchers();
    std::weak_ptr<CameraInstaller> weak = weak_from_this();
    stopDeferredRetry();
    deferredRetry_ = env_.queue->makeTimer([weak] {
        if (auto self = weak.lock()) self->checkDeferredRetry();
    });
    deferredRetry_->schedule(deferredCheckInterval, deferredCheckInterval);
}

// Each check pairs its reading with the previous one and then becomes the previous one for the
// next check.
void CameraInstaller::checkDeferredRetry() {
    WatcherReading now = env_.readWatchers();
    auto count = ActivationPolicy::trustedWatchers(deferredPreviousReading_, now);
    deferredPreviousReading_ = now;
    // A trusted count of 2 keeps the timer running; 0, or no trusted count, goes on to activate.
    // If somebody starts watching again meanwhile, the new request meets the same question in
    // replacing() and can be postponed anew.
    if (count && *count > 0) return;
    stopDeferredRetry();
    activate();
}

// May be called with no timer running. The pointer is cleared as well as cancelled because
// deferredRetryRunning() tests only for null.
void CameraInstaller::stopDeferredRetry() {
    if (deferredRetry_) deferredRetry_->cancel();
    deferredRetry_.reset();
}

bool CameraInstaller::deferredRetryRunning() const { return deferredRetry_ != nullptr; }

void CameraInstaller::requestCameraAccessIfNeeded() {
    if (env_.authorization() == CameraAuthorization::notDetermined) env_.requestAccess();
}

void CameraInstaller::allowCameraAccess() {
    std::weak_ptr<CameraInstaller> weak = weak_from_this();
    env_.mainQueue->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        CameraAuthorization a = self->env_.authorization();
        // With access already authorized this does nothing, since the call below asks only on
        // notDetermined. Denied and restricted go to the privacy settings, where the user can look
        // at the choice.
        if (a == CameraAuthorization::notDetermined || a == CameraAuthorization::authorized) {
            self->requestCameraAccessIfNeeded();
        } else {
            self->openWithFallback(privacyCameraURL, "Mirola camera: cannot open the camera privacy settings, opening " +
                                                         std::string(desktopWords.settings));
        }
    });
}

void CameraInstaller::openApprovalSettings() {
    std::weak_ptr<CameraInstaller> weak = weak_from_this();
    env_.mainQueue->async([weak] {
        if (auto self = weak.lock())
            self->openWithFallback(approvalURL, "Mirola camera: cannot open the camera extension settings, opening " +
                                                    std::string(desktopWords.settings));
    });
}

// Tries the specific page first and the general settings only if that fails. The result of the
// second attempt is not looked at.
void CameraInstaller::openWithFallback(std::string_view url, std::string_view failureLine) {
    if (env_.openURL(url)) return;
    log::info(failureLine);
    env_.openURL(settingsURL);
}

}  // namespace mirola
