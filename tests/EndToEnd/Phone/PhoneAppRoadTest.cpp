// mirola-phone against the real app on test ports: paired beforehand with the
// code a pairing desk over the app's own trust store showed, it finds the app
// over Avahi by its pairing id, and its pictures reach "Mirola Camera" (read
// by the camera client tool from the real camera extension) while its tone
// reaches "Mirola Mic" (recorded by mirola-mic-record through the plug-in).
#include <netinet/in.h>
#include <sys/socket.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>

#include <gtest/gtest.h>

#include "CameraCore/Link/CommandServer.h"
#include "CameraCore/Link/PairingDesk.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Keychain/Keychain.h"
#include "Platform/Paths/Paths.h"
#include "tests/EndToEnd/Phone/PhoneRun.h"
#include "tests/Support/WaitFor.h"
#include "tools/Phone/PhoneMedia.h"

using namespace mirola;
using phonetest::ToolRun;
namespace fs = std::filesystem;

namespace {

class NoAdvert final : public ServiceAdvertising {
public:
    void publish(uint16_t, std::string) override {}
    void withdraw() override {}
};

uint16_t freePort(int type) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Pairs the phone through a command server over the trust store the app
// will load, and answers the Mac's pairing id.
std::string pairBeforehand(const fs::path& home, const std::string& statePath) {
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
    ToolRun pair(home, "pair",
                 {MIROLA_PHONE_PATH, "--state", statePath, "--host", "127.0.0.1", "--command-port",
                  std::to_string(server->boundPort().value_or(0)), "--pair", "-"},
                 {}, desk.showCode() + "\n");
    EXPECT_EQ(pair.wait(), 0) << pair.all();
    server->shutdown();
    return desk.macID();
}

// How much of a stretch's energy lies at `hz` (1 for a pure tone).
double toneShare(std::span<const int16_t> samples, double hz) {
    if (samples.empty()) return 0;
    double re = 0, im = 0, energy = 0;
    for (size_t n = 0; n < samples.size(); ++n) {
        const double s = samples[n];
        re += s * std::cos(2 * M_PI * hz * double(n) / 48000);
        im += s * std::sin(2 * M_PI * hz * double(n) / 48000);
        energy += s * s;
    }
    if (energy <= 0) return 0;
    return 2 * (re * re + im * im) / (double(samples.size()) * energy);
}

}  // namespace

TEST(PhoneAppRoad, FoundOverAvahiPicturesReachTheCameraAndSoundTheMic) {
    char tmpl[] = "/tmp/mirola-phone-road-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path home = tmpl;
    ::setenv("MIROLA_HOME", tmpl, 1);
    const std::string state = (home / "phone.json").string();
    const std::string macID = pairBeforehand(home, state);
    ASSERT_FALSE(macID.empty());

    const uint16_t frame = freePort(SOCK_STREAM), mic = freePort(SOCK_DGRAM), command = freePort(SOCK_STREAM);
    const std::vector<std::string> env{"MIROLA_HOME=" + home.string(),       "HOME=" + home.string(),
                                       "MIROLA_LOG_SYSLOG=0",                "MIROLA_FRAME_PORT=" + std::to_string(frame),
                                       "MIROLA_MIC_PORT=" + std::to_string(mic), "MIROLA_COMMAND_PORT=" + std::to_string(command)};
    // The camera extension, taking frames from the app only.
    ToolRun camera(home, "camera", {MIROLA_CAMERA_PATH}, {"MIROLA_HOME=" + home.string(), "MIROLA_LOG_SYSLOG=0",
                                                          std::string("MIROLA_CAMERA_APP_EXECUTABLE=") + MIROLA_APP_PATH});
    ToolRun app(home, "app", {MIROLA_APP_PATH}, env);
    ASSERT_TRUE(test::waitFor([&] { return app.err().find("Mirola command server on :" + std::to_string(command)) != std::string::npos; }, 30))
        << app.err();

    // Found over Avahi by its pairing id, then pictures, sound and mount orders.
    ToolRun phone(home, "phone",
                  {MIROLA_PHONE_PATH, "--state", state, "--find", "--find-seconds", "20", "--pictures", "pattern",
                   "--size", "1280x720", "--fps", "15", "--sound", "tone:440", "--follow-mount", "--seconds", "40",
                   "--frame-port", std::to_string(frame), "--audio-port", std::to_string(mic)});
    ASSERT_TRUE(test::waitFor([&] { return phone.out().find("found: ") != std::string::npos || phone.wait(0); }, 30))
        << phone.all();
    if (phone.out().find("found: ") == std::string::npos && phone.err().find("no Avahi daemon") != std::string::npos)
        GTEST_SKIP() << "no Avahi daemon here";
    ASSERT_NE(phone.out().find("found: "), std::string::npos) << phone.all();

    // "Mirola Camera" shows the phone's test pattern: red in its top left.
    const fs::path frames = home / "frames";
    fs::create_directories(frames);
    bool sawPattern = false;
    for (int attempt = 0; attempt < 20 && !sawPattern; ++attempt) {
        ToolRun client(home, "client", {MIROLA_CAMERA_CLIENT_PATH, "save", "--camera", "Mirola Camera", "--frames", "1",
                                        "--format", "raw", "--out", frames.string(), "--timeout", "10"},
                       {"MIROLA_HOME=" + home.string()});
        if (client.wait(30) != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            continue;
        }
        for (const auto& f : fs::directory_iterator(frames)) {
            std::ifstream in(f.path(), std::ios::binary);
            std::vector<uint8_t> bgra((std::istreambuf_iterator<char>(in)), {});
            if (bgra.size() != 1920u * 1080u * 4u) continue;
            const size_t at = (108u * 1920u + 192u) * 4u;
            sawPattern = bgra[at + 2] > 180 && bgra[at + 1] < 100 && bgra[at] < 100;
        }
    }
    EXPECT_TRUE(sawPattern) << "the camera never showed the phone's picture\n" << app.err();

    // "Mirola Mic" carries the tone.
    const fs::path wav = home / "mic.wav";
    ToolRun record(home, "record", {MIROLA_MIC_RECORD_PATH, "--plugin", MIROLA_MIC_PLUGIN_PATH, "--seconds", "3", wav.string()},
                   {"MIROLA_HOME=" + home.string()});
    ASSERT_EQ(record.wait(60), 0) << record.all();
    const phonetool::WavRead heard = phonetool::readWav(wav.string());
    ASSERT_TRUE(heard.error.empty()) << heard.error;
    double energy = 0;
    for (int16_t v : heard.samples) energy += double(v) * v;
    // In stretches of 0.1 s, so the playout's small rate corrections do not
    // smear the measure.
    size_t toned = 0, stretches = 0;
    for (size_t at = 0; at + 4800 <= heard.samples.size(); at += 4800, ++stretches)
        toned += toneShare(std::span<const int16_t>(heard.samples).subspan(at, 4800), 440) > 0.8;
    EXPECT_GE(toned * 10, stretches * 8)
        << "the recording does not carry the phone's tone; rms "
        << std::sqrt(energy / double(std::max<size_t>(heard.samples.size(), 1))) << " over " << heard.samples.size()
        << " samples\n" << record.all() << "\n" << app.err();

    phone.stop(SIGINT);
    EXPECT_EQ(phone.wait(20), 0) << phone.all();
    EXPECT_EQ(phone.all().find("token"), std::string::npos);
    app.stop();
    app.wait(40);
    camera.stop();
    camera.wait(10);
    ::unsetenv("MIROLA_HOME");
    fs::remove_all(home);
}
