#pragma once
// The real app and its camera extension in a temp home on test ports, and
// phones of the command-line tool paired with it beforehand.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CameraCore/Link/CommandServer.h"
#include "CameraCore/Link/PairingDesk.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Keychain/Keychain.h"
#include "Platform/Paths/Paths.h"
#include "tests/EndToEnd/Phone/PhoneRun.h"
#include "tests/Support/SocketHelpers.h"
#include "tests/Support/WaitFor.h"

namespace mirola::phonetest {

using test::freePort;

class NoAdvert final : public ServiceAdvertising {
public:
    void publish(uint16_t, std::string) override {}
    void withdraw() override {}
};

// Pairs phones through a command server over the trust store the app will
// load, each under its name when names are given, and answers the Mac's
// pairing id.
inline std::string pairBeforehand(const std::filesystem::path& home, const std::vector<std::string>& statePaths,
                                  const std::vector<std::string>& names = {}) {
    Defaults defaults(paths::configDir() / "defaults.json");
    Keychain keychain(paths::dataDir() / "keychain");
    PairingDesk desk(defaults, keychain, clocks::camera(), [] { return std::string("135790"); });
    CommandServer::Setup setup;
    setup.desk = &desk;
    setup.advert = std::make_shared<NoAdvert>();
    setup.loopbackOnly = true;
    setup.timing.closeAfterReply = 0.05;
    auto server = CommandServer::create(std::move(setup));
    server->start(0);
    EXPECT_TRUE(test::waitFor([&] { return server->boundPort().has_value(); }));
    for (size_t i = 0; i < statePaths.size(); ++i) {
        std::vector<std::string> args{MIROLA_PHONE_PATH, "--state", statePaths[i], "--host", "127.0.0.1", "--command-port",
                                      std::to_string(server->boundPort().value_or(0)), "--pair", "-"};
        if (i < names.size()) args.insert(args.end(), {"--name", names[i]});
        ToolRun pair(home, "pair", args, {}, desk.showCode() + "\n");
        EXPECT_EQ(pair.wait(), 0) << pair.all();
    }
    server->shutdown();
    return desk.macID();
}

// The app and its camera extension in a temp home on test ports.
struct AppRig {
    explicit AppRig(std::vector<std::string> extraEnv = {}) {
        char tmpl[] = "/tmp/mirola-phone-road-XXXXXX";
        home = ::mkdtemp(tmpl);
        ::setenv("MIROLA_HOME", tmpl, 1);
        extra = std::move(extraEnv);
    }
    void start() {
        frame = freePort(SOCK_STREAM);
        mic = freePort(SOCK_DGRAM);
        command = freePort(SOCK_STREAM);
        std::vector<std::string> env{"MIROLA_HOME=" + home.string(),
                                     "HOME=" + home.string(),
                                     "MIROLA_LOG_SYSLOG=0",
                                     "MIROLA_FRAME_PORT=" + std::to_string(frame),
                                     "MIROLA_MIC_PORT=" + std::to_string(mic),
                                     "MIROLA_COMMAND_PORT=" + std::to_string(command)};
        env.insert(env.end(), extra.begin(), extra.end());
        appEnv = env;
        // The camera extension takes frames from the app only.
        camera = std::make_unique<ToolRun>(home, "camera", std::vector<std::string>{MIROLA_CAMERA_PATH},
                                           std::vector<std::string>{"MIROLA_HOME=" + home.string(), "MIROLA_LOG_SYSLOG=0",
                                                                    std::string("MIROLA_CAMERA_APP_EXECUTABLE=") + MIROLA_APP_PATH});
        startApp("app");
    }
    // A new run of the app on the same ports, once the last one has ended.
    void restartApp() { startApp("app" + std::to_string(++runs)); }
    void startApp(const std::string& tag) {
        app = std::make_unique<ToolRun>(home, tag, std::vector<std::string>{MIROLA_APP_PATH}, appEnv);
        EXPECT_TRUE(test::waitFor(
            [&] { return app->err().find("Mirola command server on :" + std::to_string(command)) != std::string::npos; }, 30))
            << app->err();
    }
    ~AppRig() {
        if (app) {
            app->stop();
            app->wait(40);
        }
        if (camera) {
            camera->stop();
            camera->wait(10);
        }
        ::unsetenv("MIROLA_HOME");
        // A child that outlived its stop may still write there: what is left
        // stays in /tmp rather than ending the run from a destructor.
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }
    std::filesystem::path home;
    std::vector<std::string> extra;
    std::vector<std::string> appEnv;
    int runs = 1;
    uint16_t frame = 0, mic = 0, command = 0;
    std::unique_ptr<ToolRun> camera, app;
};

// The pairing token a phone keeps in its state file.
inline std::string tokenOf(const std::string& statePath) {
    std::ifstream in(statePath);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    const size_t at = text.find("\"token\": \"");
    return at == std::string::npos ? std::string() : text.substr(at + 10, 64);
}

}  // namespace mirola::phonetest
