// The app started with --preview --meter on a virtual display (Xvfb) and a
// private PulseAudio server: both windows come up, and the meter's waves
// stand tall on the screen while a tone plays into the server's default
// input and lie low when it stops.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include <QImage>

#include "Platform/Defaults/Defaults.h"
#include "tests/Platform/AudioHAL/PrivatePulse.h"
#include "tests/Support/ChildProcess.h"
#include "tests/Support/SocketHelpers.h"
#include "tests/Support/WaitFor.h"

namespace fs = std::filesystem;
using namespace mirola;

TEST(AppWindows, PreviewAndMeterFromTheCommandLine) {
#if !defined(MIROLA_XVFB)
    GTEST_SKIP() << "Xvfb or ImageMagick's import is not installed";
#else
    mirola::testing::PrivatePulse pulse;
    if (!pulse.connect()) GTEST_SKIP() << pulse.why();
    ASSERT_EQ(std::system(("pactl --server=" + pulse.server() + " set-default-source mirola_loop.monitor").c_str()), 0);
    char tmpl[] = "/tmp/mirola-app-windows-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path home = tmpl;
    const fs::path tone = home / "tone.raw";
    ASSERT_EQ(std::system(("sox -n -t raw -r 48000 -e floating-point -b 32 -c 2 '" + tone.string() +
                           "' synth 60 sine 440 vol 0.5").c_str()),
              0);

    {
        // Not a first run: no setup window over the two.
        fs::create_directories(home / "config");
        fs::permissions(home / "config", fs::perms::owner_all);
        Defaults defaults(home / "config" / "defaults.json");
        ASSERT_TRUE(defaults.setBool("onboarded", true));
    }

    test::ChildProcess xvfb({MIROLA_XVFB, "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                            test::ChildProcess::Talk{});
    const std::string display = ":" + xvfb.readLine();
    ASSERT_GT(display.size(), 1u);
    test::ChildProcess app({MIROLA_APP, "--preview", "--meter"},
                           {"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb", "MIROLA_HOME=" + home.string(),
                            "HOME=" + home.string(), "MIROLA_LOG_SYSLOG=0", "PULSE_SERVER=" + pulse.server(),
                            "MIROLA_COMMAND_PORT=" + std::to_string(test::freePort(SOCK_STREAM)),
                            "MIROLA_FRAME_PORT=" + std::to_string(test::freePort(SOCK_STREAM)),
                            "MIROLA_MIC_PORT=" + std::to_string(test::freePort(SOCK_DGRAM))});
    ASSERT_TRUE(app.started());

    // The meter, 520 x 320, opens centred on the 1280 x 800 screen in front
    // of the camera window. Its waves fill the bottom 190 points; a row 120
    // points above its bottom edge is reached only by swollen waves.
    const fs::path shot = home / "screen.png";
    auto wavePixels = [&] {
        test::ChildProcess grab({MIROLA_IMPORT, "-display", display, "-window", "root", shot.string()});
        if (grab.wait() != 0) return -1;
        QImage screen(QString::fromStdString(shot.string()));
        if (screen.isNull()) return -1;
        int count = 0;
        for (int x = 380; x < 900; ++x) {
            const QRgb p = screen.pixel(x, 560 - 120);
            if (qGreen(p) > 90) ++count;  // the waves' lime, jade and lilac; never the dark ground
        }
        return count;
    };
    // Both windows up: the camera window's dark ground beside the meter, the
    // meter's resting waves low.
    ASSERT_TRUE(test::waitFor(
        [&] {
            if (wavePixels() != 0) return false;
            QImage screen(QString::fromStdString(shot.string()));
            const QRgb cameraCard = screen.pixel(250, 400), meterGround = screen.pixel(640, 300);
            return qRed(cameraCard) > 30 && qRed(cameraCard) < 60 && qRed(meterGround) < 30;
        },
        30))
        << "the windows did not come up";

    {
        test::ChildProcess player(std::vector<std::string>{"/usr/bin/pacat", "--server=" + pulse.server(),
                                                           "--device=mirola_loop", "--format=float32le", "--rate=48000",
                                                           "--channels=2", tone.string()});
        ASSERT_TRUE(player.started());
        EXPECT_TRUE(test::waitFor([&] { return wavePixels() > 100; }, 30)) << "the waves did not rise with the tone";
    }
    EXPECT_TRUE(test::waitFor([&] { return wavePixels() == 0; }, 30)) << "the waves did not settle after the tone";

    app.kill();
    xvfb.kill();
    std::error_code ec;
    fs::remove_all(home, ec);
#endif
}
