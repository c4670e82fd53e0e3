/*
 * Maps activation states to and from their raw words, and decides whether another extension
 * version may take over while cameras may be in use. A watcher count is believed only when two
 * readings differ in heartbeat; any doubt becomes none, which replace() treats like nobody
 * watching. The caller takes both readings, earlier one first, and passes them in.
 */
#include "Sources/AppCore/ActivationPolicy.h"

#include <array>
#include <utility>
#include <vector>

#include "Shared/CameraContract.h"
#include "Sources/Words/DesktopWords.h"

namespace mirola {

namespace {
// Both directions read this one table. A state without a row here would be reported as "unknown".
constexpr std::array<std::pair<ActivationState, std::string_view>, 9> rawWords{{
    {ActivationState::unknown, "unknown"},
    {ActivationState::notInstalled, "not-installed"},
    {ActivationState::submitting, "submitting"},
    {ActivationState::needsApproval, "needs-approval"},
    {ActivationState::activated, "activated"},
    {ActivationState::deferred, "deferred"},
    {ActivationState::needsReboot, "needs-reboot"},
    {ActivationState::deactivating, "deactivating"},
    {ActivationState::failed, "failed"},
}};

// An empty state is not current, so callers may dereference one that passed.
bool current(const std::optional<CameraState>& s) { return s && s->contractVersion == CameraContract::contractVersion; }
}  // namespace

std::string_view rawValue(ActivationState state) {
    for (const auto& [s, word] : rawWords) {
        if (s == state) return word;
    }
    return "unknown";
}

std::optional<ActivationState> activationState(std::string_view raw) {
    for (const auto& [s, word] : rawWords) {
        if (word == raw) return s;
    }
    return std::nullopt;
}

std::string_view caseName(ReplaceDecision decision) {
    switch (decision) {
        case ReplaceDecision::replace: return "replace";
        case ReplaceDecision::keep: return "keep";
        case ReplaceDecision::deferUntilNoWatchers: return "deferUntilNoWatchers";
    }
    return "replace";
}

namespace ActivationPolicy {

const std::string& restartText() {
    static const std::string text = "Restart " + std::string(desktopWords.computer) + " to finish";
    return text;
}

// Versions are compared as text for equality only, so an older one replaces too. With 2 watchers a
// differing version is deferred; with 0 or none it replaces.
ReplaceDecision replace(std::string_view existingVersion, std::string_view newVersion, std::optional<int64_t> watchers) {
    if (existingVersion == newVersion) return ReplaceDecision::keep;
    if (!watchers || *watchers <= 0) return ReplaceDecision::replace;
    return ReplaceDecision::deferUntilNoWatchers;
}

// Heartbeats 41 and 42 with watchers 1 and then 3 give 3, the later count.
std::optional<int64_t> trustedWatchers(const std::optional<CameraState>& first, const std::optional<CameraState>& second) {
    if (!first || !second) return std::nullopt;
    if (!current(first) || !current(second)) return std::nullopt;
    // The extension beats once a second: an unchanged heartbeat means nobody
    // refreshed the state and its counts may be long gone.
    if (first->heartbeat == second->heartbeat) return std::nullopt;
    return second->watchers;
}

// Landscape 2 with portrait unknown gives 2; landscape 0 with portrait unknown gives none, since
// somebody may be watching there.
std::optional<int64_t> trustedWatchers(const WatcherReading& first, const WatcherReading& second) {
    std::vector<int64_t> counts;
    if (auto landscape = trustedWatchers(first.landscape, second.landscape)) counts.push_back(*landscape);
    // A portrait camera listed in just one reading is not absent: it needs two good states like
    // the landscape one.
    if (!first.portraitListed && !second.portraitListed) {
        counts.push_back(0);  // an absent camera has no clients
    } else if (auto portrait = trustedWatchers(first.portrait, second.portrait)) {
        counts.push_back(*portrait);
    }
    if (counts.empty()) return std::nullopt;
    int64_t sum = 0;
    for (int64_t c : counts) sum += c;
    if (sum > 0) return sum;
    if (counts.size() == 2) return sum;
    return std::nullopt;
}

// Meant for after trustedWatchers() gave none. It checks in the same order, and looks at portrait
// only once landscape's heartbeat has moved.
std::string_view distrustReason(const WatcherReading& first, const WatcherReading& second) {
    if (!first.landscape || !second.landscape) return "unreadable";
    if (!current(first.landscape) || !current(second.landscape)) return "from another contract version";
    if (first.landscape->heartbeat != second.landscape->heartbeat) {
        if (!first.portrait || !second.portrait) return "unreadable";
        if (!current(first.portrait) || !current(second.portrait)) return "from another contract version";
    }
    return "stale";
}

}  // namespace ActivationPolicy
}  // namespace mirola
