// The remote-control desk behind the real command server on a test port, over
// the real Vantry model with two paired phones posting pictures.
#include "Sources/Vantry/RemoteDesk.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "CameraCore/Link/CommandServer.h"
#include "CameraCore/Link/HTTPHead.h"
#include "CameraCore/Link/PairingDesk.h"
#include "Platform/Capture/FakeCapture.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Keychain/Keychain.h"
#include "Platform/Log/Log.h"
#include "Sources/Vantry/VantryModel.h"
#include "tests/CameraCore/Camera/PipelineRig.h"
#include "tests/CameraCore/Link/CommandTestSupport.h"
#include "tests/CameraCore/Mic/Hub/HubRig.h"
#include "tests/Support/WaitFor.h"

namespace mirola {
namespace {
namespace fs = std::filesystem;
using pipelinetest::PipelineRig;
using test::HubRig;
using commandtest::Reply;
using commandtest::request;
using test::waitFor;

HTTPHead pairHead(const std::string& id, const std::string& name) {
    std::string text = "POST /pair HTTP/1.1\r\nHost: mac\r\nX-Mirola-Code: 246810\r\nX-Mirola-Phone-Id: " + id +
                       "\r\nX-Mirola-Phone-Name: " + name + "\r\n\r\n";
    return HTTPHeadParser::parseAll(text, 16384).head;
}

PairingToken filled(uint8_t b) {
    PairingToken::Bytes bytes{};
    bytes.fill(b);
    return *PairingToken::fromBytes(bytes);
}

class RemoteDeskTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::setSyslogEnabled(false);
        char tmpl[] = "/tmp/mirola-remote-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        home = tmpl;
        defaults = std::make_unique<Defaults>(home / "defaults.json");
        keychain = std::make_unique<Keychain>(home / "keychain");
        auto next = std::make_shared<int>(0);
        desk = std::make_unique<PairingDesk>(
            *defaults, *keychain, clocks::camera(), [] { return std::string("246810"); },
            [next] { return filled((*next)++ == 0 ? 0xAA : 0xBB); });
        desk->showCode();
        ASSERT_EQ(desk->pair(pairHead("phone-a", "Ana"), "Mac").status(), 200);
        desk->showCode();
        ASSERT_EQ(desk->pair(pairHead("phone-b", "Ben"), "Mac").status(), 200);
        hub = std::make_unique<HubRig>(nullptr, MicPlayout::Tuning{}, fs::path{}, desk->gate());
        hub->start();
        pipe = std::make_unique<PipelineRig>();

        VantryModel::Environment env;
        env.main = main;
        env.pipeline = pipe->pipeline;
        AudioBridge* bridge = hub->hub.get();
        env.hub = [bridge] { return bridge; };
        env.desk = desk.get();
        env.defaults = defaults.get();
        env.setCameraOff = [](std::set<std::string>) {};
        env.invite = [](const std::string& code) { return "invite:" + code; };
        env.micInUse = [] { return false; };
        env.lastSound = [] { return 0.0; };
        env.wall = [] { return 5000.0; };
        env.uptime = main->clock();
        env.cameras = FakeCaptureSystem::create();
        env.feedQueue = ManualQueue::create(0, "feed");
        env.cameraClock = pipe->frames->clock();
        model = VantryModel::create(env);
        model->start();
        ASSERT_EQ(pipe->post('a', pipelinetest::blocksJpeg(320, 180, pipelinetest::red, pipelinetest::red)), 200);
        ASSERT_EQ(pipe->post('b', pipelinetest::blocksJpeg(320, 180, pipelinetest::blue, pipelinetest::blue)), 200);
        main->advance(VantryModel::pollInterval);
        ASSERT_EQ(model->devices().size(), 2u);
    }
    void TearDown() override {
        server.reset();
        remote.reset();
        model.reset();
        pipe.reset();
        hub.reset();
        fs::remove_all(home);
    }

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
        server->start(0);
        ASSERT_TRUE(waitFor([&] { return server->boundPort().has_value(); }));
        port = *server->boundPort();
    }

    void send(const std::string& method, const std::string& path, commandtest::Client& client) {
        EXPECT_TRUE(client.connect(port));
        client.send(request(method, path, {"X-Mirola-Token: " + filled(0xAA).hex()}));
    }
    // A request whose answer the main thread gives: runs the desk's main work
    // once it arrives, then reads the reply.
    nlohmann::json ask(const std::string& method, const std::string& path) {
        commandtest::Client client;
        send(method, path, client);
        EXPECT_TRUE(waitFor([&] { return deskMain->pendingCount() > 0; }));
        deskMain->runUntilIdle();
        Reply r = client.read();
        EXPECT_EQ(r.status, 200) << path;
        return r.json();
    }

    fs::path home;
    std::unique_ptr<Defaults> defaults;
    std::unique_ptr<Keychain> keychain;
    std::unique_ptr<PairingDesk> desk;
    std::unique_ptr<HubRig> hub;
    std::unique_ptr<PipelineRig> pipe;
    std::shared_ptr<ManualQueue> main = ManualQueue::create(50, "main");
    std::shared_ptr<ManualQueue> deskMain = ManualQueue::create(0, "desk-main");
    std::shared_ptr<VantryModel> model;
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
        int64_t on;
    };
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
    auto refused = ask("POST", "/remote/do?act=cut&n=1");
    EXPECT_EQ(refused["why"], "No camera 1");
    EXPECT_FALSE(model->scene().cut.has_value());
}

TEST_F(RemoteDeskTest, AnActTheMainThreadReachesAfterTheWaitIsNotPerformed) {
    startServer(0.2);
    commandtest::Client late;
    send("POST", "/remote/do?act=cut&n=1", late);
    ASSERT_TRUE(waitFor([&] { return deskMain->pendingCount() > 0; }));

    // The server goes on answering others while the desk waits.
    commandtest::Client other;
    ASSERT_TRUE(other.connect(port));
    other.send(request("GET", "/ping", {"X-Mirola-Token: " + filled(0xBB).hex()}));
    EXPECT_EQ(other.read().status, 200);

    Reply r = late.read();
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["why"], "Computer not reachable");

    deskMain->runUntilIdle();  // the main thread comes back after the phone was told
    EXPECT_FALSE(model->scene().cut.has_value()) << "the phone was told nothing happened";

    // The next request in time is performed as usual.
    EXPECT_EQ(ask("POST", "/remote/do?act=cut&n=1")["on"], 1);
    EXPECT_EQ(model->scene().cut.value_or(""), "phone-a");
}

}  // namespace
}  // namespace mirola
