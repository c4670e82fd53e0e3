/*
 * Drives a CameraInstaller through its requests with every outside dependency replaced by
 * something the test controls. Rig fills the installer's Environment with lambdas over its own
 * fields, a FakeManager that records requests, and a ManualQueue whose time moves when a test
 * advances it. The usual path is activate, deactivate or refresh, then running the queue so that
 * the request reaches the manager, then calling the installer's delegate methods by hand with the
 * last request's id. The results show in the snapshot, the captured log lines and the recorded
 * presence changes and opened addresses.
 */
#include "Sources/AppCore/CameraInstaller.h"

#include <gtest/gtest.h>

#include "Platform/Dispatch/ManualQueue.h"
#include "Platform/Log/Log.h"

namespace mirola {
namespace {

using ext::RequestKind;

// Stands in for the system's extension manager. It never answers by itself: submit drops the
// delegate it is given, so a test plays the manager's part by calling replacing, finished, failed
// or foundProperties on the installer directly.
struct FakeManager : ext::ExtensionManager {
    std::vector<std::pair<ext::RequestID, RequestKind>> sent;
    std::function<void(const ext::ProcessEvent&)> observer;
    // What offered() reports as the extension the app brings; empty unless a test sets it.
    std::optional<ext::ExtensionRecord> brought;
    std::optional<ext::ExtensionRecord> offered() const override { return brought; }
    // The queue is ignored, so calling observer runs the installer's handler at once on the test's
    // own stack.
    void observeProcess(std::shared_ptr<Queue>, std::function<void(const ext::ProcessEvent&)> f) override {
        observer = std::move(f);
    }
    ext::RequestID submit(RequestKind kind, std::string identifier, std::shared_ptr<Queue>, std::weak_ptr<ext::RequestDelegate>) override {
        EXPECT_EQ(identifier, "ex.mirola.mac.camera");
        // Ids count up from 100 in order of submission: the first request is 100, the second 101.
        // Each is therefore distinct within one manager, and a test can address an earlier request
        // after a later one was sent.
        sent.emplace_back(sent.size() + 100, kind);
        return sent.back().first;
    }
};

// Builds the state the extension would publish. The heartbeat is what tells a live count from a
// stale one, so callers choose it apart from the watcher count.
CameraState beat(int64_t watchers, uint64_t heartbeat) {
    CameraState s;
    s.contractVersion = 1;
    s.watchers = watchers;
    s.heartbeat = heartbeat;
    return s;
}

// The lambdas below capture this, so a test changes the world by assigning a field, even after the
// installer was created. For the same reason a Rig must stay where it was built: a copy's
// installer would still read the first one's fields.
struct Rig {
    std::shared_ptr<ManualQueue> queue = ManualQueue::create();
    std::shared_ptr<FakeManager> manager = std::make_shared<FakeManager>();
    int64_t watchers = 0;
    // Handed out and then raised by one on each reading, so successive readings give 1, 2, 3. With
    // frozen set they repeat the same number.
    uint64_t heartbeat = 1;
    bool frozen = false;  // the extension stopped beating
    bool listed = true;
    CameraAuthorization authorization = CameraAuthorization::authorized;
    bool windowVisible = false;
    std::vector<std::string> presence;
    std::vector<std::string> opened;
    bool urlsOpen = true;
    int accessRequests = 0;
    // Declared last so that the rig lets go of it first on destruction, while the fields its
    // callbacks read still exist.
    std::shared_ptr<CameraInstaller> installer;

    Rig() {
        CameraInstaller::Environment env;
        env.manager = manager;
        env.queue = queue;
        // One queue serves as both the work queue and the main queue, so a single runUntilIdle or
        // advance carries a step through both.
        env.mainQueue = queue;
        // Each reading sees the extension's next beat.
        env.readWatchers = [this] { return WatcherReading{beat(watchers, frozen ? heartbeat : heartbeat++), std::nullopt, false}; };
        env.landscapeListed = [this] { return listed; };
        env.authorization = [this] { return authorization; };
        env.requestAccess = [this] { ++accessRequests; };
        env.openURL = [this](std::string_view url) {
            // Recorded before the result is given, so refused attempts are listed too and a
            // fallback shows up as a second entry.
            opened.emplace_back(url);
            return urlsOpen;
        };
        env.setRegularPresence = [this](bool regular) { presence.push_back(regular ? "regular" : "accessory"); };
        env.titledWindowVisible = [this] { return windowVisible; };
        installer = CameraInstaller::create(std::move(env));
    }
    ActivationState state() const { return installer->snapshot().state; }
    // Needs at least one submitted request, since back() on an empty vector is undefined. Tests
    // run the queue after activate, deactivate or refresh before they use it.
    ext::RequestID last() const { return manager->sent.back().first; }
    // Asks for replacement and gives the answer once the watcher gap passed.
    std::optional<ext::ReplaceAnswer> askReplace(std::string installed, std::string offered) {
        // The callback writes here by reference, so the answer has to arrive during the two
        // advances below, before this function returns.
        std::optional<ext::ReplaceAnswer> answer;
        installer->replacing(last(), {"ex.mirola.mac.camera", installed, true}, {"ex.mirola.mac.camera", offered},
                             [&](ext::ReplaceAnswer a) { answer = a; });
        // The answer must fall after 1.1 s and by 1.2 s of queue time. If the gap between the
        // readings grew past that, this would return an empty optional and the callers'
        // comparisons would fail.
        queue->advance(1.1);
        EXPECT_FALSE(answer.has_value());  // not before the second reading
        queue->advance(0.1);
        return answer;
    }
    ext::RequestError error(int64_t code) { return {std::string(ext::errorDomain), code, "x"}; }
};

// Refusing a replacement makes the manager end the request with requestCancelled. The installer
// has to remember why it refused, so that this error ends in activated here and in deferred in the
// next test.
TEST(CameraInstaller, SameVersionAgainIsKeptAndCountsAsActivated) {
    Rig rig;
    log::CaptureLines lines;
    rig.installer->activate();
    rig.queue->runUntilIdle();
    EXPECT_EQ(rig.state(), ActivationState::submitting);
    EXPECT_EQ(rig.presence, (std::vector<std::string>{"regular"}));
    ASSERT_EQ(rig.manager->sent.size(), 1u);
    EXPECT_EQ(rig.manager->sent[0].second, RequestKind::activate);

    // With watchers present a cancel could also mean waiting. The activated state and the log line
    // below show that equal versions decided it.
    rig.watchers = 3;
    EXPECT_EQ(rig.askReplace("7", "7"), ext::ReplaceAnswer::cancel);
    rig.installer->failed(rig.last(), rig.error(ext::code::requestCancelled));
    rig.queue->runUntilIdle();
    EXPECT_EQ(rig.state(), ActivationState::activated);
    // Said once, as what happened: the cancel that keeps it is no failure.
    EXPECT_EQ(lines.count("Orvanex camera: the installed extension is already 7, the one this app brings; keeping it"),
              1u);
    // Counts every line with the prefix, so a result of one proves that nothing else was logged
    // under it.
    EXPECT_EQ(lines.count("Orvanex camera:"), 1u) << ::testing::PrintToString(lines.lines());
    EXPECT_EQ(rig.presence, (std::vector<std::string>{"regular", "accessory"}));
}

// A watched camera postpones the update: the cancelled request leaves the state deferred and
// starts a repeated check, which submits a new activation by itself once the watcher count reaches
// zero.
TEST(CameraInstaller, NewerVersionWaitsWhileACallWatchesThenAsksAgain) {
    Rig rig;
    log::CaptureLines lines;
    rig.installer->activate();
    rig.queue->runUntilIdle();
    rig.watchers = 1;
    EXPECT_EQ(rig.askReplace("7", "8"), ext::ReplaceAnswer::cancel);
    rig.installer->failed(rig.last(), rig.error(ext::code::requestCancelled));
    rig.queue->runUntilIdle();
    EXPECT_EQ(rig.state(), ActivationState::deferred);
    EXPECT_EQ(lines.count("Orvanex camera: replacing 7 with 8 waits until no program watches the cameras (1 now)"), 1u);
    EXPECT_EQ(lines.count("Orvanex camera:"), 1u) << ::testing::PrintToString(lines.lines());
    EXPECT_TRUE(rig.installer->deferredRetryRunning());

    rig.queue->advance(15);  // three checks, still watched
    EXPECT_EQ(rig.manager->sent.size(), 1u);
    EXPECT_EQ(rig.state(), ActivationState::deferred);

    rig.watchers = 0;
    // The fourth check, 20 s in, is the first to read zero watchers. It ends the retry and sends a
    // second request, which last() then refers to.
    rig.queue->advance(5);
    EXPECT_FALSE(rig.installer->deferredRetryRunning());
    ASSERT_EQ(rig.manager->sent.size(), 2u);
    EXPECT_EQ(rig.manager->sent[1].second, RequestKind::activate);
    EXPECT_EQ(rig.state(), ActivationState::submitting);

    // Now nobody watches: the replacement goes ahead.
    EXPECT_EQ(rig.askReplace("7", "8"), ext::ReplaceAnswer::replace);
}

// Another build of the same version is another extension: asked, the
// installer replaces it; a start (refresh with upToDate) that finds another
// build or version installed than the app brings activates it, one that
// finds the same, or a plain refresh, only reads the state.
TEST(CameraInstaller, AnotherBuildIsReplacedAndAStartBringsTheExtensionUpToDate) {
    const std::string id = "ex.mirola.mac.camera";
    {
        Rig rig;
        log::CaptureLines lines;
        rig.installer->activate();
        rig.queue->runUntilIdle();
        // Calls replacing directly because askReplace leaves the build out, and here the build is
        // the one difference: 7 against 7, but 1a2b3c4d5e6f7a8b against 9f8e7d6c5b4a3f2e.
        std::optional<ext::ReplaceAnswer> answer;
        rig.installer->replacing(rig.last(), {id, "7", true, false, false, "1a2b3c4d5e6f7a8b"},
                                 {id, "7", false, false, false, "9f8e7d6c5b4a3f2e"}, [&](ext::ReplaceAnswer a) { answer = a; });
        rig.queue->advance(1.2);
        EXPECT_EQ(answer, ext::ReplaceAnswer::replace);
    }
    struct Case {
        bool upToDate;
        ext::ExtensionRecord installed;
        bool activates;
    };
    const ext::ExtensionRecord brought{id, "7", false, false, false, "b2"};
    // Compared with version 7, build b2: the first row differs in build alone and the second in
    // version alone, and both activate. The third is identical. The fourth differs in build but is
    // not enabled, and the fifth differs but comes from a plain refresh, so neither activates.
    const Case cases[] = {
        {true, {id, "7", true, false, false, "a1"}, true},
        {true, {id, "6", true, false, false, "b2"}, true},
        {true, {id, "7", true, false, false, "b2"}, false},
        {true, {id, "7", false, true, false, "a1"}, false},  // not turned on
        {false, {id, "7", true, false, false, "a1"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.installed.version + " " + c.installed.build + (c.upToDate ? " up to date" : ""));
        Rig rig;
        log::CaptureLines lines;
        rig.manager->brought = brought;
        rig.installer->refresh(c.upToDate);
        rig.queue->runUntilIdle();
        // Answers the properties request that refresh sent. When an update is due, the installer
        // submits a second request from here, without a call to activate.
        rig.installer->foundProperties(rig.last(), {c.installed});
        rig.queue->runUntilIdle();
        // Without an update the properties request stays the last one sent, which proves that no
        // activation followed.
        EXPECT_EQ(rig.manager->sent.back().second, c.activates ? RequestKind::activate : RequestKind::properties);
        EXPECT_EQ(rig.state() == ActivationState::submitting, c.activates);
        EXPECT_EQ(lines.contains("Orvanex camera: the installed extension is " + c.installed.version + " (build " +
                                 c.installed.build + "), this app brings 7 (build b2); updating it"),
                  c.activates);
    }
}

// Both readings return the same heartbeat, so the count of 2 is taken as left over from an
// extension that no longer runs. Otherwise a dead extension's last count could hold back its own
// replacement forever.
TEST(CameraInstaller, StaleWatcherStateNeverBlocksAReplacement) {
    Rig rig;
    log::CaptureLines lines;
    rig.installer->activate();
    rig.queue->runUntilIdle();
    rig.watchers = 2;
    rig.frozen = true;
    EXPECT_EQ(rig.askReplace("7", "8"), ext::ReplaceAnswer::replace);
    // The manager says what it replaced as it does: the installer only why
    // it did not wait.
    EXPECT_EQ(lines.lines(), std::vector<std::string>{"Orvanex camera: watcher count stale, treating it as none"});
}

// A completed request is not yet the end of an activation: with access authorized, the state stays
// submitting until the camera is listed again, and turns to needsReboot after 20 s without it.
// Without access that wait is skipped and the activation counts at once.
TEST(CameraInstaller, ActivationEndsWhenTheCameraIsBackOrAfterTwentySeconds) {
    struct Case {
        CameraAuthorization authorization;
        int listedAfter;  // seconds; -1 never
        // Up to this second the state must still be submitting; 0 leaves the time before the end
        // unchecked.
        double settleBy;
        ActivationState state;
        const char* line;
    };
    const Case cases[] = {
        {CameraAuthorization::denied, -1, 0, ActivationState::activated, "device check skipped, camera access denied"},
        {CameraAuthorization::notDetermined, -1, 0, ActivationState::activated, "camera access notDetermined"},
        {CameraAuthorization::authorized, 0, 0, ActivationState::activated, ""},
        {CameraAuthorization::authorized, 4, 4, ActivationState::activated, ""},
        {CameraAuthorization::authorized, -1, 20, ActivationState::needsReboot, "Orvanex camera: device did not return in 20 s"},
    };
    for (const auto& c : cases) {
        Rig rig;
        log::CaptureLines lines;
        rig.authorization = c.authorization;
        rig.listed = c.listedAfter == 0;
        rig.installer->activate();
        rig.queue->runUntilIdle();
        rig.installer->finished(rig.last(), ext::completed);
        // Each pass looks first and then moves one second on. For a camera back at 4 the state is
        // checked at 0 to 3; for one that never returns, at 0 to 19. The 25 passes go beyond the
        // 20 s limit, so the final state is settled.
        for (int s = 0; s < 25; ++s) {
            if (s == c.listedAfter) rig.listed = true;
            if (s < c.settleBy) {
                EXPECT_EQ(rig.state(), ActivationState::submitting) << s;
            }
            rig.queue->advance(1);
        }
        EXPECT_EQ(rig.state(), c.state);
        if (*c.line) {
            EXPECT_TRUE(lines.contains(c.line)) << c.line;
        }
        // Holds for the needsReboot row as well: giving up on the device also ends the regular
        // presence.
        EXPECT_EQ(rig.presence.back(), "accessory");
        EXPECT_EQ(rig.accessRequests, c.authorization == CameraAuthorization::notDetermined ? 1 : 0);
    }
}

// One rig runs through all the steps, so each starts from the state the previous one left. Most
// states are checked straight after the delegate call, without running the queue, so the installer
// has to apply an answer before it returns.
TEST(CameraInstaller, OutcomesOfRequests) {
    Rig rig;
    // Properties: nothing, uninstalling, approval pending, enabled.
    struct Props {
        std::vector<ext::ExtensionRecord> records;
        ActivationState state;
    };
    // An uninstalling record counts as not installed even though it is still marked enabled. In
    // the last row a record awaiting approval comes first, yet the enabled one after it decides.
    const Props props[] = {
        {{}, ActivationState::notInstalled},
        {{{"ex.mirola.mac.camera", "7", true, false, true}}, ActivationState::notInstalled},
        {{{"ex.mirola.mac.camera", "7", false, true, false}}, ActivationState::needsApproval},
        {{{"x", "6", false, true, false}, {"ex.mirola.mac.camera", "7", true, false, false}}, ActivationState::activated},
    };
    for (const auto& p : props) {
        rig.installer->refresh();
        rig.queue->runUntilIdle();
        EXPECT_EQ(rig.manager->sent.back().second, RequestKind::properties);
        rig.installer->foundProperties(rig.last(), p.records);
        EXPECT_EQ(rig.state(), p.state);
    }
    EXPECT_TRUE(rig.presence.empty());  // describing changes nothing of the app's presence

    rig.installer->deactivate();
    rig.queue->runUntilIdle();
    EXPECT_EQ(rig.state(), ActivationState::deactivating);
    rig.installer->failed(rig.last(), rig.error(ext::code::requestSuperseded));
    EXPECT_EQ(rig.state(), ActivationState::deactivating);  // superseded: unchanged
    // A superseded request decides nothing, so it takes a second deactivate and its own completion
    // to reach notInstalled.
    rig.installer->deactivate();
    rig.queue->runUntilIdle();
    rig.installer->finished(rig.last(), ext::completed);
    EXPECT_EQ(rig.state(), ActivationState::notInstalled);

    rig.installer->activate();
    rig.queue->runUntilIdle();
    // This result goes straight to needsReboot, without the wait for the device that follows a
    // plain completion.
    rig.installer->finished(rig.last(), ext::willCompleteAfterReboot);
    EXPECT_EQ(rig.state(), ActivationState::needsReboot);

    rig.installer->activate();
    rig.queue->runUntilIdle();
    {
        log::CaptureLines lines;
        // The same error code ended as activated or deferred in the tests above, where the
        // installer had itself answered cancel. Here no replacing call came first, so it is a real
        // failure.
        rig.installer->failed(rig.last(), rig.error(ext::code::requestCancelled));  // cancelled with no decision
        EXPECT_EQ(rig.installer->snapshot(), (ActivationSnapshot{ActivationState::failed, 11}));
        EXPECT_TRUE(lines.contains("Orvanex camera: request failed, domain mirola.extension code 11: x"));
    }

    rig.installer->activate();
    rig.queue->runUntilIdle();
    rig.installer->failed(rig.last(), {"elsewhere", 12, "x"});
    EXPECT_EQ(rig.installer->snapshot(), (ActivationSnapshot{ActivationState::failed, 12}));

    rig.installer->activate();
    rig.queue->runUntilIdle();
    // For this code the expected snapshot carries the message as well; the two failures above
    // expect the code alone.
    rig.installer->failed(rig.last(), {std::string(ext::errorDomain), ext::code::socketInUse, "another program serves"});
    EXPECT_EQ(rig.installer->snapshot(),
              (ActivationSnapshot{ActivationState::failed, ext::code::socketInUse, "another program serves"}));

    rig.installer->activate();
    rig.queue->runUntilIdle();
    // A result that is neither completed nor willCompleteAfterReboot becomes a failure, with the
    // raw number as its code.
    rig.installer->finished(rig.last(), 5);
    EXPECT_EQ(rig.installer->snapshot(), (ActivationSnapshot{ActivationState::failed, 5}));
}

// Between requests the status follows the extension's process: off while
// it waits to be started again, on once it runs; a request in flight, or an
// extension not turned on, is not the process's to change.
TEST(CameraInstaller, StatusFollowsTheExtensionsProcess) {
    using Kind = ext::ProcessEvent::Kind;
    Rig rig;
    // The installer must have registered its observer by the time create returns. Calling an empty
    // std::function would throw, so the test stops here otherwise.
    ASSERT_TRUE(rig.manager->observer);
    auto tell = [&](Kind kind, double retryIn = 0) { rig.manager->observer({kind, 42, retryIn}); };
    rig.installer->refresh();
    rig.queue->runUntilIdle();
    rig.installer->foundProperties(rig.last(), {{"ex.mirola.mac.camera", "7", true, false, false}});

    // The steps run in order on one installer, each from the snapshot before it. An end with a
    // retry delay of 0 leaves the status activated, while a delay of 0.5 s shows as processEnded.
    // Each running event clears the failure before it, including its code and message.
    const std::pair<ext::ProcessEvent, ActivationSnapshot> steps[] = {
        {{Kind::ended, 42, 0}, {ActivationState::activated, std::nullopt}},  // started again at once
        {{Kind::ended, 42, 0.5}, {ActivationState::failed, ext::code::processEnded}},
        {{Kind::cannotStart, 0, 1}, {ActivationState::failed, ext::code::startFailed}},
        {{Kind::running, 43, 0}, {ActivationState::activated, std::nullopt}},
        {{Kind::otherServes, 77, 0, "/src/build/mirola-camera"},
         {ActivationState::failed, ext::code::socketInUse, "another program serves the cameras: 77, /src/build/mirola-camera"}},
        {{Kind::running, 44, 0}, {ActivationState::activated, std::nullopt}},
    };
    for (const auto& [event, after] : steps) {
        rig.manager->observer(event);
        EXPECT_EQ(rig.installer->snapshot(), after);
    }

    rig.installer->deactivate();
    rig.queue->runUntilIdle();
    // A running process must not turn a pending deactivation back into activated, nor, after it
    // finished, make a removed extension look installed.
    tell(Kind::running);
    EXPECT_EQ(rig.state(), ActivationState::deactivating);
    rig.installer->finished(rig.last(), ext::completed);
    tell(Kind::running);
    EXPECT_EQ(rig.state(), ActivationState::notInstalled);
}

TEST(CameraInstaller, PresenceDropsAfterTheLastRequestUnlessAWindowShows) {
    Rig rig;
    rig.installer->activate();
    rig.queue->runUntilIdle();
    // Kept now because last() will return the deactivation's id once that is submitted.
    ext::RequestID first = rig.last();
    rig.installer->deactivate();
    rig.queue->runUntilIdle();
    rig.installer->finished(first, ext::willCompleteAfterReboot);
    rig.queue->runUntilIdle();
    // Each submission asks for regular presence again, hence two entries. The first request's end
    // adds no accessory entry, because the presence may drop only when no request is left.
    EXPECT_EQ(rig.presence, (std::vector<std::string>{"regular", "regular"}));  // one request still runs
    rig.windowVisible = true;
    rig.installer->finished(rig.last(), ext::completed);
    rig.queue->runUntilIdle();
    // No request is left, but a visible titled window keeps the app regular, so no third entry
    // appears.
    EXPECT_EQ(rig.presence.size(), 2u);
}

// With every open refused, the installer tries the specific settings page, then the general
// settings once, and then stops: two entries for each attempt.
TEST(CameraInstaller, ApprovalAndAccessOpenTheirPlacesWithOneFallback) {
    Rig rig;
    log::CaptureLines lines;
    rig.urlsOpen = false;
    rig.installer->needsUserApproval(1);
    rig.queue->runUntilIdle();
    EXPECT_EQ(rig.state(), ActivationState::needsApproval);
    EXPECT_EQ(rig.opened, (std::vector<std::string>{std::string(CameraInstaller::approvalURL), "x-apple.systempreferences:"}));
    EXPECT_TRUE(lines.contains("Mirola camera: cannot open the camera extension settings, opening the desktop's settings"));

    rig.opened.clear();
    // Once access was denied, the way forward is the privacy settings. While it is undetermined,
    // as further below, the installer asks for access and opens nothing.
    rig.authorization = CameraAuthorization::denied;
    rig.installer->allowCameraAccess();
    rig.queue->runUntilIdle();
    EXPECT_EQ(rig.opened.front(), CameraInstaller::privacyCameraURL);
    EXPECT_EQ(rig.opened.size(), 2u);
    EXPECT_TRUE(lines.contains("Mirola camera: cannot open the camera privacy settings, opening the desktop's settings"));

    rig.opened.clear();
    rig.authorization = CameraAuthorization::notDetermined;
    rig.installer->allowCameraAccess();
    rig.queue->runUntilIdle();
    EXPECT_TRUE(rig.opened.empty());
    // Counts over the whole test, so it also shows that the denied case above made no access
    // request.
    EXPECT_EQ(rig.accessRequests, 1);
}

}  // namespace
}  // namespace mirola
