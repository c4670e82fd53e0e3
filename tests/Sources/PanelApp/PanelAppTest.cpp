// The app as a person meets it: mirola runs on a virtual display (Xvfb),
// its panel opens, a screenshot of the screen is taken, the QR code in it is
// read like a phone's camera would, and a phone pairs with the code it holds.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "CameraCore/Link/HostInvite.h"
#include "tests/CameraCore/Link/CommandTestSupport.h"
#include "tests/Support/ChildProcess.h"
#include "tests/Support/SocketHelpers.h"
#include "tests/Support/WaitFor.h"

using namespace mirola;
namespace fs = std::filesystem;

namespace {

bool tcpConnects(uint16_t port) {
    commandtest::Client c;
    return c.connect(port);
}

}  // namespace

TEST(PanelApp, ThePanelsQRCodePairsAPhone) {
#if !defined(MIROLA_XVFB)
    GTEST_SKIP() << "Xvfb, ImageMagick's import or zbarimg is not installed";
#else
    char tmpl[] = "/tmp/mirola-panel-app-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path home = tmpl;

    test::ChildProcess xvfb({MIROLA_XVFB, "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                            test::ChildProcess::Talk{});
    const std::string display = ":" + xvfb.readLine();
    ASSERT_GT(display.size(), 1u);

    const uint16_t command = test::freePort(SOCK_STREAM), frame = test::freePort(SOCK_STREAM), mic = test::freePort(SOCK_DGRAM);
    test::ChildProcess app({MIROLA_APP},
                           {"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb", "MIROLA_HOME=" + home.string(), "HOME=" + home.string(),
                            "MIROLA_LOG_SYSLOG=0", "MIROLA_COMMAND_PORT=" + std::to_string(command),
                            "MIROLA_FRAME_PORT=" + std::to_string(frame), "MIROLA_MIC_PORT=" + std::to_string(mic)});
    ASSERT_TRUE(test::waitFor([&] { return tcpConnects(command); }, 30));

    // Before the panel ever showed, no code exists and pairing is refused.
    auto early = commandtest::Client();
    ASSERT_TRUE(early.connect(command));
    early.send(commandtest::request("POST", "/pair", {"X-Mirola-Code: 000000"}));
    EXPECT_EQ(early.read().status, 409);

    // A second launch brings the panel up (there is no tray on this display),
    // in front of the setup window that a first run opens meanwhile.
    const fs::path shot = home / "screen.png";
    std::string link;
    ASSERT_TRUE(test::waitFor(
        [&] {
            if (::kill(app.pid(), SIGUSR1) != 0) return false;
            test::ChildProcess grab({MIROLA_IMPORT, "-display", display, "-window", "root", shot.string()});
            if (grab.wait() != 0) return false;
            test::ChildProcess reader({MIROLA_ZBARIMG, "--raw", "-q", shot.string()}, test::ChildProcess::Talk{});
            link = reader.readLine();
            reader.wait();
            return link.starts_with("mirola://");
        },
        30))
        << "no QR code on screen";

    auto invite = HostInvite::parse(link);
    ASSERT_TRUE(invite) << link;
    EXPECT_EQ(invite->port, command);
    commandtest::Client phone;
    ASSERT_TRUE(phone.connect(command));
    phone.send(commandtest::request(
        "POST", "/pair", {"X-Mirola-Code: " + invite->code, "X-Mirola-Phone-Id: PHONE-9", "X-Mirola-Phone-Name: Zoe"}));
    auto reply = phone.read();
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json().value("token", std::string()).size(), 64u);
    EXPECT_EQ(reply.json().value("id", std::string()), invite->id);

    app.kill();
    xvfb.kill();
    std::error_code ec;
    fs::remove_all(home, ec);
#endif
}
