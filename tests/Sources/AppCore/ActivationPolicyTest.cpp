/*
 * Checks three pure decisions: parsing state words, choosing whether to replace an extension, and
 * deciding when a watcher count may be believed. The last one takes two readings of the same
 * cameras, because a single reading cannot show whether a heartbeat still moves. Each reading
 * holds the landscape state, the portrait state and whether a portrait camera is listed.
 */
#include "Sources/AppCore/ActivationPolicy.h"

#include <gtest/gtest.h>

namespace mirola {
namespace {

// Contract version 1 is the accepted one, so a case passes 2 to get a state that must be
// distrusted whatever its heartbeat.
CameraState state(int64_t watchers, uint64_t heartbeat, int64_t version = 1) {
    CameraState s;
    s.contractVersion = version;
    s.extensionBuild = 7;
    s.watchers = watchers;
    s.heartbeat = heartbeat;
    return s;
}

TEST(ActivationPolicy, StateWordsRoundTripAndNothingElseParses) {
    for (auto s : {ActivationState::unknown, ActivationState::notInstalled, ActivationState::submitting,
                   ActivationState::needsApproval, ActivationState::activated, ActivationState::deferred,
                   ActivationState::needsReboot, ActivationState::deactivating, ActivationState::failed}) {
        EXPECT_EQ(activationState(rawValue(s)), s);
    }
    EXPECT_EQ(activationState("needs-approval"), ActivationState::needsApproval);
    // Matching is exact: case counts, and a trailing space is not trimmed.
    EXPECT_EQ(activationState("Needs-Approval"), std::nullopt);
    EXPECT_EQ(activationState(""), std::nullopt);
    EXPECT_EQ(activationState("activated "), std::nullopt);
}

TEST(ActivationPolicy, ReplaceDecision) {
    EXPECT_EQ(ActivationPolicy::replace("3", "3", 5), ReplaceDecision::keep);
    // With equal versions the watcher count does not matter, known or not. With differing ones
    // only a positive count defers; unknown, 0 and -1 all replace at once.
    EXPECT_EQ(ActivationPolicy::replace("3", "3", std::nullopt), ReplaceDecision::keep);
    EXPECT_EQ(ActivationPolicy::replace("3", "4", std::nullopt), ReplaceDecision::replace);
    EXPECT_EQ(ActivationPolicy::replace("3", "4", 0), ReplaceDecision::replace);
    EXPECT_EQ(ActivationPolicy::replace("3", "4", -1), ReplaceDecision::replace);
    EXPECT_EQ(ActivationPolicy::replace("3", "4", 1), ReplaceDecision::deferUntilNoWatchers);
}

TEST(ActivationPolicy, WatchersAreTrustedOnlyWhenFreshAndOfThisContract) {
    struct Case {
        const char* name;
        WatcherReading first, second;
        std::optional<int64_t> count;
        const char* reason;  // when distrusted
    };
    // A fresh camera with watchers is enough for a count, even if the other is stale or
    // unreadable: landscape 1 at heartbeat 10 then 11 gives 1. Zero needs more, as an unheard
    // camera could have watchers: landscape 0 with portrait stuck at heartbeat 5 gives no count.
    // Fresh counts add up, 1 + 2 = 3.
    const Case cases[] = {
        {"landscape watched, portrait unreadable", {state(1, 10), std::nullopt, true}, {state(1, 11), std::nullopt, true}, 1, ""},
        {"landscape idle, portrait stale", {state(0, 10), state(2, 5), true}, {state(0, 11), state(2, 5), true}, std::nullopt, "stale"},
        {"landscape idle, no portrait listed", {state(0, 10), std::nullopt, false}, {state(0, 11), std::nullopt, false}, 0, ""},
        {"both idle and fresh", {state(0, 10), state(0, 3), true}, {state(0, 11), state(0, 4), true}, 0, ""},
        {"both watched", {state(1, 10), state(2, 3), true}, {state(1, 11), state(2, 4), true}, 3, ""},
        {"landscape of contract 2", {state(1, 10, 2), std::nullopt, false}, {state(1, 11, 2), std::nullopt, false}, std::nullopt,
         "from another contract version"},
        {"landscape heartbeat unchanged", {state(4, 10), std::nullopt, true}, {state(4, 10), std::nullopt, true}, std::nullopt, "stale"},
        {"landscape missing", {std::nullopt, state(0, 1), true}, {state(0, 2), state(0, 2), true}, std::nullopt, "unreadable"},
        {"portrait watched, landscape stale", {state(0, 10), state(1, 3), true}, {state(0, 10), state(1, 4), true}, 1, ""},
        {"portrait listed only later, unreadable", {state(0, 10), std::nullopt, false}, {state(0, 11), std::nullopt, true},
         std::nullopt, "unreadable"},
        {"portrait of contract 2", {state(0, 10), state(0, 3, 2), true}, {state(0, 11), state(0, 4, 2), true}, std::nullopt,
         "from another contract version"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ActivationPolicy::trustedWatchers(c.first, c.second), c.count) << c.name;
        // The reason is compared only where no count is expected, so the empty reasons in the
        // other rows are never checked.
        if (!c.count) {
            EXPECT_EQ(ActivationPolicy::distrustReason(c.first, c.second), c.reason) << c.name;
        }
    }
}

}  // namespace
}  // namespace mirola
