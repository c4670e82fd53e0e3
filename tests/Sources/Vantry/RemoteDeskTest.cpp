// The remote-control desk behind the real command server on a test port, over
// the real Vantry model with two paired phones posting pictures.
#include "Sources/Vantry/RemoteDesk.h"

#include <gtest/gtest.h>

#include "CameraCore/Link/CommandServer.h"
#include "tests/CameraCore/Link/CommandTestSupport.h"
#include "CameraCore/Takes/VantryTake.h"
#include "tests/Sources/Vantry/HeldTake.h"
#include "tests/Support/TwoPhoneVantry.h"
#include "tests/Support/WaitFor.h"

namespace mirola {
namespace {
using commandtest::Reply;
using commandtest::request;
using test::waitFor;

PairingToken filled(uint8_t b) { return test::filledToken(b); }

// Two hand-run main queues are in play: deskMain carries the desk's work for phone requests, while
// the fixture's main drives the recorder. Nothing on deskMain runs until a test says so, which
// lets a test answer a request in time or leave it waiting past the limit.
class RemoteDeskTest : public ::testing::Test, protected test::TwoPhoneVantry {
protected:
    void SetUp() override {
        setUp();
        ASSERT_EQ(model->devices().size(), 2u);
    }
    void TearDown() override {
        // The server goes first, since its setup holds a plain pointer to the fixture's desk;
        // tearDown can then end the fixture with no server left to call into it.
        server.reset();
        remote.reset();
        tearDown();
    }

    // wait limits how long a request may sit on deskMain before the phone is told the computer is
    // not reachable. Call this before send or ask, which use the port it sets.
    void startServer(double wait) {
        RemoteDesk::Setup setup;
        setup.main = deskMain;
        setup.wait = wait;
        setup.computerName = [] { return std::string("Studio"); };
        remote = RemoteDesk::create(std::move(setup));
        remote->setVantry(model);

        CommandServer::Setup s;
        s.desk = desk.get();
        s.services.remote = remote;
        s.services.macName = [] { return std::string("Studio"); };
        s.loopbackOnly = true;
        s.timing.closeAfterReply = 0.05;
        s.timing.remoteWait = wait + 1;  // as the app sets it: the desk's own wait decides
        server = CommandServer::create(std::move(s));
        // Port 0 has the system pick a free one, so the real number is known only once the server
        // is bound.
        server->start(0);
        ASSERT_TRUE(waitFor([&] { return server->boundPort().has_value(); }));
        port = *server->boundPort();
    }

    // Sends without reading, so the caller decides whether deskMain runs before the answer is
    // read. The client belongs to the caller because the reply comes back on the same connection.
    void send(const std::string& method, const std::string& path, commandtest::Client& client) {
        EXPECT_TRUE(client.connect(port));
        client.send(request(method, path, {"X-Mirola-Token: " + filled(0xAA).hex()}));
    }
    // A request whose answer the main thread gives: runs the desk's main work
    // once it arrives, then reads the reply.
    nlohmann::json ask(const std::string& method, const std::string& path) {
        commandtest::Client client;
        send(method, path, client);
        // The request comes in over a real socket, so its work may not be queued yet. Running
        // deskMain too early would find nothing to do, and work queued afterwards would sit until
        // the desk gave up.
        EXPECT_TRUE(waitFor([&] { return deskMain->pendingCount() > 0; }));
        deskMain->runUntilIdle();
        Reply r = client.read();
        // A refused act is a 200 as well; ok and why in the body tell the refusal.
        EXPECT_EQ(r.status, 200) << path;
        return r.json();
    }

    std::shared_ptr<ManualQueue> deskMain = ManualQueue::create(0, "desk-main");
    std::shared_ptr<RemoteDesk> remote;
    std::shared_ptr<CommandServer> server;
    uint16_t port = 0;
};

TEST_F(RemoteDeskTest, StateAndActsThroughTheCommandPort) {
    startServer(RemoteDesk::defaultWait);
    auto state = ask("GET", "/remote/state");
    EXPECT_EQ(state["host"], "mac");
    EXPECT_EQ(state["name"], "Studio");
    EXPECT_EQ(state["cameras"], nlohmann::json::parse(R"([{"n":1,"name":"Ana"},{"n":2,"name":"Ben"}])"));
    EXPECT_EQ(state["on"], 0);
    EXPECT_EQ(state["canRecord"], false);
    EXPECT_FALSE(state.contains("ok"));

    struct Case {
        const char* query;
        bool ok;
        std::string why;  // empty: none
        // Number of the camera shown alone after the act, 0 when there is none.
        int64_t on;
    };
    // The rows share one model and build on each other: the refused cut to 5 must leave camera 2
    // from the row before on show, and act=all then brings on back to 0.
    const Case cases[] = {
        {"act=cut&n=2", true, "", 2},
        {"act=cut&n=5", false, "No camera 5", 2},
        {"act=all", true, "", 0},
        {"act=record", false, std::string(RemoteWords::cantRecord), 0},  // no recorder: nothing starts
        {"act=stop", true, "", 0},
        {"act=jump", false, "Unknown action", 0},
    };
    for (const auto& c : cases) {
        auto r = ask("POST", std::string("/remote/do?") + c.query);
        EXPECT_EQ(r["ok"], c.ok) << c.query;
        // A reply without why reads as an empty string here, so it passes where no reason is
        // expected.
        EXPECT_EQ(r.value("why", std::string()), c.why) << c.query;
        EXPECT_EQ(r["on"], c.on) << c.query;
        EXPECT_EQ(r["recording"], false) << c.query;
        const auto cut = model->scene().cut;
        EXPECT_EQ(cut.value_or(""), c.on == 2 ? "phone-b" : "") << c.query;
    }

    // A phone whose camera is off keeps its number slot but is no camera.
    model->setCamera("phone-a", false);
    state = ask("GET", "/remote/state");
    EXPECT_EQ(state["cameras"], nlohmann::json::parse(R"([{"n":2,"name":"Ben"}])"));
    // Asks for the number that just left the list: 1 is refused, and Ben does not move up into it.
    auto refused = ask("POST", "/remote/do?act=cut&n=1");
    EXPECT_EQ(refused["why"], "No camera 1");
    EXPECT_FALSE(model->scene().cut.has_value());

    // With no camera left, a cut sends the user to the Vantry instead of naming a number.
    model->setCamera("phone-b", false);
    refused = ask("POST", "/remote/do?act=cut&n=2");
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["why"], "Open the Vantry on your computer");
    EXPECT_FALSE(model->scene().cut.has_value());
}

TEST_F(RemoteDeskTest, AnActTheMainThreadReachesAfterTheWaitIsNotPerformed) {
    startServer(0.2);
    commandtest::Client late;
    send("POST", "/remote/do?act=cut&n=1", late);
    // Makes sure the act has reached the desk's queue, so the test covers late work and not a
    // request that never arrived.
    ASSERT_TRUE(waitFor([&] { return deskMain->pendingCount() > 0; }));

    // The server goes on answering others while the desk waits.
    commandtest::Client other;
    ASSERT_TRUE(other.connect(port));
    other.send(request("GET", "/ping", {"X-Mirola-Token: " + filled(0xBB).hex()}));
    EXPECT_EQ(other.read().status, 200);

    // deskMain has not been run, so this reply comes from the 0.2 wait running out.
    Reply r = late.read();
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["why"], "Computer not reachable");

    deskMain->runUntilIdle();  // the main thread comes back after the phone was told
    EXPECT_FALSE(model->scene().cut.has_value()) << "the phone was told nothing happened";

    // The next request in time is performed as usual.
    EXPECT_EQ(ask("POST", "/remote/do?act=cut&n=1")["on"], 1);
    EXPECT_EQ(model->scene().cut.value_or(""), "phone-a");
}

TEST_F(RemoteDeskTest, RecordAndStopActOnTheRecorder) {
    RecorderBook book;
    test::HeldTakes takes;
    VantryRecorder::Environment env;
    // The recorder lives on the fixture's main, not on deskMain, so ask alone does not carry its
    // follow-up work; the test runs main, background and stopping by hand to move a take on.
    env.main = main;
    env.pipeline = pipe->pipeline;
    env.book = &book;
    env.root = home / "takes";
    env.seatQueue = ManualQueue::create(0, "seats");
    auto background = ManualQueue::create(0, "background");
    env.background = background;
    auto stopping = ManualQueue::create(0, "stopping");
    env.stopping = stopping;
    env.keepAwake = [](const std::string&) { return nullptr; };
    env.makeTake = takes.maker();
    env.cameraClock = pipe->frames->clock();
    // A fixed clock of 1,800,000,000,500 ms, which recordingSince must give in seconds as
    // 1,800,000,000.5, the half second kept.
    env.wall = [] { return VantryRecorder::Date(std::chrono::milliseconds(1'800'000'000'500)); };
    auto recorder = VantryRecorder::create(std::move(env));
    recorder->attach(model);
    ASSERT_TRUE(waitFor([&] {
        main->runUntilIdle();
        return recorder->canRecord();
    }));
    startServer(RemoteDesk::defaultWait);
    remote->setRecorder(recorder);

    auto state = ask("GET", "/remote/state");
    EXPECT_EQ(state["canRecord"], true);
    EXPECT_EQ(state["recording"], false);

    auto r = ask("POST", "/remote/do?act=record");
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["recording"], true);
    EXPECT_EQ(r["recordingSince"], 1'800'000'000.5);
    // The recorder already counts a take here, though the take object is made later on the
    // background queue; takes.last is read after that has run.
    ASSERT_TRUE(recorder->hasTake());
    background->runUntilIdle();  // the take is made
    main->runUntilIdle();
    auto first = takes.last;
    ASSERT_TRUE(first);

    r = ask("POST", "/remote/do?act=record");  // already recording: no second take
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(takes.last, first);

    r = ask("POST", "/remote/do?act=stop");
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["recording"], false);
    // Stop answers at once with recording false while the files are still to come. Until they do,
    // the next record is refused.
    EXPECT_EQ(recorder->state(), RecorderState::saving());

    r = ask("POST", "/remote/do?act=record");
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["why"], "Still saving the last take");
    EXPECT_FALSE(recorder->hasTake());

    // Saving ends through these steps: stopping passes the longest sound delay plus its allowance,
    // the take delivers its files, and main handles the delivery. The record after them is then
    // accepted.
    stopping->advance(TakeSoundTiming::maxDelay + TakeSoundTiming::allowance);
    first->deliver({"a.mp4"});
    main->runUntilIdle();
    EXPECT_EQ(ask("POST", "/remote/do?act=record")["recording"], true);
    background->runUntilIdle();
    main->runUntilIdle();
    ask("POST", "/remote/do?act=stop");
    stopping->advance(TakeSoundTiming::maxDelay + TakeSoundTiming::allowance);
    takes.last->deliver({});
    main->runUntilIdle();

    // A record the main thread reaches after the phone was told "not
    // reachable" starts nothing.
    server.reset();
    startServer(0.2);
    remote->setRecorder(recorder);
    commandtest::Client late;
    send("POST", "/remote/do?act=record", late);
    Reply told = late.read();
    EXPECT_EQ(told.json()["why"], "Computer not reachable");
    deskMain->runUntilIdle();
    EXPECT_FALSE(recorder->hasTake());
}

}  // namespace
}  // namespace mirola
