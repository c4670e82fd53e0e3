#pragma once
// The real Vantry model over a real pipeline and microphone hub, with two
// paired phones ("phone-a" Ana, token 0xAA; "phone-b" Ben, token 0xBB)
// posting pictures, all on manual queues, in a temp home.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "CameraCore/Link/HTTPHead.h"
#include "CameraCore/Link/PairingDesk.h"
#include "Platform/Capture/FakeCapture.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Keychain/Keychain.h"
#include "Platform/Log/Log.h"
#include "Sources/Vantry/VantryModel.h"
#include "tests/CameraCore/Camera/PipelineRig.h"
#include "tests/CameraCore/Mic/Hub/HubRig.h"

namespace mirola::test {

inline HTTPHead pairHead(const std::string& id, const std::string& name) {
    std::string text = "POST /pair HTTP/1.1\r\nHost: mac\r\nX-Mirola-Code: 246810\r\nX-Mirola-Phone-Id: " + id +
                       "\r\nX-Mirola-Phone-Name: " + name + "\r\n\r\n";
    return HTTPHeadParser::parseAll(text, 16384).head;
}

inline PairingToken filledToken(uint8_t b) {
    PairingToken::Bytes bytes{};
    bytes.fill(b);
    return *PairingToken::fromBytes(bytes);
}

struct TwoPhoneVantry {
    // Call from SetUp (it asserts): both phones paired and sending, the
    // model made from environment() and started. `cameras`: the computer's
    // own cameras; `cameraState`: what the virtual cameras publish (an
    // unreadable one tells of no watcher).
    void setUp(std::shared_ptr<CaptureSystem> cameras = FakeCaptureSystem::create(),
               std::string cameraState = "v=1;b=1;w=1;s=1;h=1") {
        pairPhones(std::move(cameraState));
        if (::testing::Test::HasFatalFailure()) return;
        model = VantryModel::create(environment(std::move(cameras)));
        model->start();
        postBoth();
        main->advance(VantryModel::pollInterval);
    }

    // All but the model, for a test that makes its own or starts with no
    // phone sending yet (call from SetUp).
    void pairPhones(std::string cameraState = "v=1;b=1;w=1;s=1;h=1") {
        log::setSyslogEnabled(false);
        char tmpl[] = "/tmp/mirola-vantry-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        home = tmpl;
        defaults = std::make_unique<Defaults>(home / "defaults.json");
        keychain = std::make_unique<Keychain>(home / "keychain");
        // The desk hands out the tokens the pipeline's test gate knows.
        auto next = std::make_shared<int>(0);
        desk = std::make_unique<PairingDesk>(
            *defaults, *keychain, clocks::camera(), [] { return std::string("246810"); },
            [next] { return filledToken((*next)++ == 0 ? 0xAA : 0xBB); });
        desk->showCode();
        ASSERT_EQ(desk->pair(pairHead("phone-a", "Ana"), "Mac").status(), 200);
        desk->showCode();  // a code pairs one phone
        ASSERT_EQ(desk->pair(pairHead("phone-b", "Ben"), "Mac").status(), 200);
        hub = std::make_unique<HubRig>(nullptr, MicPlayout::Tuning{}, std::filesystem::path{}, desk->gate());
        hub->start();
        pipe = std::make_unique<pipelinetest::PipelineRig>(CameraPipelineConfig{}, std::move(cameraState));
    }

    // The model's surroundings on this rig, with quiet stand-ins (no cable,
    // no microphone in use, no sound) a test may replace.
    VantryModel::Environment environment(std::shared_ptr<CaptureSystem> cameras = FakeCaptureSystem::create()) {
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
        env.cameras = std::move(cameras);
        env.feedQueue = feedQueue;
        env.cameraClock = pipe->frames->clock();
        return env;
    }

    // Phone A posts a red picture, phone B a blue one.
    void postBoth(int width = 320, int height = 180) {
        using namespace pipelinetest;
        ASSERT_EQ(pipe->post('a', blocksJpeg(width, height, red, red)), 200);
        ASSERT_EQ(pipe->post('b', blocksJpeg(width, height, blue, blue)), 200);
    }

    void tearDown() {
        model.reset();
        pipe.reset();
        hub.reset();
        std::filesystem::remove_all(home);
    }

    std::filesystem::path home;
    std::unique_ptr<Defaults> defaults;
    std::unique_ptr<Keychain> keychain;
    std::unique_ptr<PairingDesk> desk;
    std::unique_ptr<HubRig> hub;
    std::unique_ptr<pipelinetest::PipelineRig> pipe;
    std::shared_ptr<ManualQueue> main = ManualQueue::create(50, "main");
    std::shared_ptr<ManualQueue> feedQueue = ManualQueue::create(0, "feed");
    std::shared_ptr<VantryModel> model;
};

}  // namespace mirola::test
