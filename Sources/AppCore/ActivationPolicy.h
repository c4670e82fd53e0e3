#pragma once
// The vocabulary of the camera extension's activation and its pure rules:
// the states the app reports, the snapshot others read, what to answer when
// another version is offered, and when the extension's watcher counts can be
// trusted. No system calls here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Shared/CameraState.h"

namespace mirola {

enum class ActivationState { unknown, notInstalled, submitting, needsApproval, activated, deferred, needsReboot, deactivating, failed };

std::string_view rawValue(ActivationState state);
// Exactly the nine raw words; anything else is none.
std::optional<ActivationState> activationState(std::string_view raw);

struct ActivationSnapshot {
    ActivationState state = ActivationState::unknown;
    std::optional<int64_t> errorCode;  // set only with failed
    // What the status says in place of the state's word, set only with
    // failed: the other program that serves the cameras.
    std::string detail{};
    friend bool operator==(const ActivationSnapshot&, const ActivationSnapshot&) = default;
};

enum class ReplaceDecision { replace, keep, deferUntilNoWatchers };
std::string_view caseName(ReplaceDecision decision);

// One reading of both virtual cameras' published state.
struct WatcherReading {
    std::optional<CameraState> landscape;
    std::optional<CameraState> portrait;
    bool portraitListed = false;
    friend bool operator==(const WatcherReading&, const WatcherReading&) = default;
};

namespace ActivationPolicy {

inline constexpr double watcherReadGap = 1.2;
inline constexpr double deviceReturnTimeout = 20;
// The words the menu and the settings page show for some states.
inline constexpr std::string_view offText = "Off";
inline constexpr std::string_view turningOnText = "Turning on";
// "Restart this computer to finish".
const std::string& restartText();

ReplaceDecision replace(std::string_view existingVersion, std::string_view newVersion, std::optional<int64_t> watchers);

// Watchers of one camera from an earlier and a later reading; none when the
// state is missing, from another contract or stale (heartbeat unchanged).
std::optional<int64_t> trustedWatchers(const std::optional<CameraState>& first, const std::optional<CameraState>& second);
// Both cameras: a sure watcher anywhere is enough; zero only when both are known idle.
std::optional<int64_t> trustedWatchers(const WatcherReading& first, const WatcherReading& second);

// Why trustedWatchers gave none, for the log: "unreadable",
// "from another contract version" or "stale".
std::string_view distrustReason(const WatcherReading& first, const WatcherReading& second);

}  // namespace ActivationPolicy

}  // namespace mirola
