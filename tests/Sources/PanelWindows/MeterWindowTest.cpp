// The level meter window listening to a private PulseAudio server: a known
// tone played into its loopback sink makes the shown level rise and fall,
// the device line names the source measured (and follows a new default),
// closing stops listening and drops the waves, and every failure to listen
// is shown in the device line. The meter, like the tour, can only be closed.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>

#include <QPointer>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Dispatch/MainQueue.h"
#include "Sources/PanelViews/MeterWindow.h"
#include "Sources/PanelViews/TourWindow.h"
#include "Sources/PanelViews/VoiceWavesView.h"
#include "tests/Platform/AudioHAL/PrivatePulse.h"
#include "tests/Sources/PanelWindows/WindowTestSupport.h"
#include "tests/Support/ChildProcess.h"
#include "tests/Support/SocketHelpers.h"
#include "tests/Support/WaitFor.h"

using namespace mirola;
using namespace mirola::windowtest;

namespace {

MeterController::Starter on(const std::string& server, const std::string& source = {}) {
    return [server, source](PulseLevelCapture::OnLevel onLevel, std::string* why, PulseLevelCapture::Failure* failure) {
        return PulseLevelCapture::start(std::move(onLevel), why, source, server, failure);
    };
}

bool pactl(const std::string& server, const std::string& args) {
    return std::system(("pactl --server=" + server + " " + args + " >/dev/null 2>&1").c_str()) == 0;
}

// The peak and current level in a readout line, or none.
std::optional<std::pair<double, double>> parse(const QString& readout) {
    const std::string text = readout.toStdString();
    const std::string middle = " dB   \u00B7   Now ";
    const size_t cut = text.find(middle);
    if (!text.starts_with("Peak ") || cut == std::string::npos || !text.ends_with(" dB")) return std::nullopt;
    double peak = 0, now = 0;
    const char* end = text.data() + text.size() - 3;
    if (std::from_chars(text.data() + 5, text.data() + cut, peak).ptr != text.data() + cut) return std::nullopt;
    if (std::from_chars(text.data() + cut + middle.size(), end, now).ptr != end) return std::nullopt;
    return std::make_pair(peak, now);
}

class MeterWindowTest : public ::testing::Test {
protected:
    void SetUp() override { app(); }

    // Pumps the main queue and the window's events until `done` holds.
    template <class Pred>
    bool until(Pred done, double seconds = 20) {
        return test::waitFor([&] {
            main->poll();
            pump();
            return done();
        }, seconds);
    }
    std::shared_ptr<MainQueue> main = MainQueue::create("main");
};

}  // namespace

TEST_F(MeterWindowTest, LevelRisesAndFallsWithATone) {
    mirola::testing::PrivatePulse pulse;
    if (!pulse.connect()) GTEST_SKIP() << pulse.why();
    ASSERT_TRUE(pactl(pulse.server(), "set-default-source mirola_loop.monitor"));
    const auto tone = std::filesystem::temp_directory_path() / ("mirola-meter-tone-" + std::to_string(getpid()) + ".raw");
    ASSERT_EQ(std::system(("sox -n -t raw -r 48000 -e floating-point -b 32 -c 2 '" + tone.string() +
                           "' synth 30 sine 440 vol 0.5").c_str()),
              0);

    auto meter = MeterController::create(main, on(pulse.server()));
    int closed = 0;
    MeterWindow window(meter, [&] { ++closed; });
    window.show();
    ASSERT_TRUE(meter->isRunning()) << meter->model().device;
    QPointer<MeterView> view = window.view();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->deviceText(), "Monitor of LoopDevice");
    EXPECT_EQ(view->hintText(), "Say something. The waves should move.");
    // Digital silence: -140 dB and the waves at rest.
    ASSERT_TRUE(until([&] {
        auto r = parse(view->readoutText());
        return r && r->second < -139.9;
    })) << view->readoutText().toStdString();
    EXPECT_EQ(meter->model().level, 0);

    {
        test::ChildProcess player(std::vector<std::string>{"/usr/bin/pacat", "--server=" + pulse.server(), "--device=mirola_loop",
                                   "--format=float32le", "--rate=48000", "--channels=2", tone.string()});
        ASSERT_TRUE(player.started());
        // A 0.5 sine reads about -9 dB: full drive.
        ASSERT_TRUE(until([&] {
            auto r = parse(view->readoutText());
            return r && r->second > -15 && meter->model().level > 0.99;
        })) << view->readoutText().toStdString();
        // The waves follow the level within a few frames.
        ASSERT_TRUE(until([&] { return view->waves()->motion().swell()[2] > 0.9; }, 10));
        shoot(*window.window(), "level-meter.png");
    }
    ASSERT_TRUE(until([&] {
        auto r = parse(view->readoutText());
        return r && r->second < -100 && meter->model().level == 0;
    })) << view->readoutText().toStdString();
    EXPECT_GT(parse(view->readoutText())->first, -15) << "the peak never falls while the meter runs";

    // Another default input: the stream moves, and the line names where it went.
    ASSERT_TRUE(pactl(pulse.server(), "set-default-source mirola_mic"));
    EXPECT_TRUE(until([&] { return view->deviceText() == "DeskMicrophone"; })) << view->deviceText().toStdString();

    window.window()->close();
    EXPECT_FALSE(meter->isRunning());
    EXPECT_EQ(meter->peak(), LevelMeter::peakStart);
    ASSERT_TRUE(until([&] { return closed == 1; }));
    EXPECT_EQ(window.view(), nullptr) << "the waves end with the window's content";
    EXPECT_TRUE(view.isNull());

    // Reopened: new content, listening again, the peak started over.
    window.show();
    ASSERT_NE(window.view(), nullptr);
    EXPECT_TRUE(meter->isRunning());
    ASSERT_TRUE(until([&] {
        auto r = parse(window.view()->readoutText());
        return r && r->first < -100;
    })) << window.view()->readoutText().toStdString();
    window.window()->close();
    std::filesystem::remove(tone);
}

TEST_F(MeterWindowTest, FailuresShowInTheDeviceLine) {
    mirola::testing::PrivatePulse pulse;
    if (!pulse.connect()) GTEST_SKIP() << pulse.why();
    // A second door into the same server that turns loopback callers away.
    const std::string port = std::to_string(test::freePort(SOCK_STREAM));
    const bool locked = pactl(pulse.server(), "load-module module-native-protocol-tcp port=" + port +
                                                  " listen=127.0.0.1 auth-ip-acl=10.0.0.0/8 auth-anonymous=0 "
                                                  "auth-cookie-enabled=0");

    // And a server that takes the connection but never says a word.
    char tmpl[] = "/tmp/mirola-silent-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string silentPath = std::string(tmpl) + "/native";
    int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    std::snprintf(u.sun_path, sizeof u.sun_path, "%s", silentPath.c_str());
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&u), sizeof u), 0);
    ASSERT_EQ(::listen(silent, 4), 0);

    struct Case {
        std::string server, source;
        const char* device;
        const char* hint;
    } cases[] = {
        {"unix:/nonexistent/mirola-native", "", "Engine error: Connection refused", "Say something. The waves should move."},
        {pulse.server(), "no_such_source", "No input device", "Say something. The waves should move."},
        {"tcp:127.0.0.1:" + port, "", "Microphone access denied",
         "The sound server refused Mirola. Open Mirola as the user logged in to this computer."},
        {"unix:" + silentPath, "", "Engine error: the sound server did not answer in time",
         "Say something. The waves should move."},
    };
    for (const auto& c : cases) {
        if (c.server.starts_with("tcp:") && !locked) continue;
        SCOPED_TRACE(c.device);
        auto meter = MeterController::create(main, on(c.server, c.source));
        MeterWindow window(meter);
        window.show();
        EXPECT_FALSE(meter->isRunning());
        EXPECT_EQ(meter->model().device, c.device);
        // One line: a reason too long for it loses its middle, not its ends.
        const QString shown = window.view()->deviceText();
        const QString full = QString::fromUtf8(c.device);
        if (shown != full) {
            EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
            EXPECT_TRUE(full.startsWith(shown.section(QChar(0x2026), 0, 0))) << shown.toStdString();
            EXPECT_TRUE(full.endsWith(shown.section(QChar(0x2026), 1))) << shown.toStdString();
        }
        EXPECT_EQ(window.view()->hintText(), c.hint);
        EXPECT_EQ(window.view()->readoutText(), "Peak \u2014");
        window.window()->close();
    }
    ::close(silent);
    std::filesystem::remove_all(tmpl);
    EXPECT_TRUE(locked) << "the refusing door could not be opened; the refusal case did not run";
}

TEST_F(MeterWindowTest, WavesSwellWithTheLevel) {
    double level = 0;
    VoiceWavesView waves([&] { return level; });
    waves.setReduceMotion(true);
    waves.resize(520, 190);
    // The highest painted row of the front (lime) layer, after frames at 60 a second.
    QImage img(waves.size(), QImage::Format_ARGB32);
    auto crest = [&](double from) {
        for (int i = 0; i < 30; ++i) {
            waves.setFixedTime(from + i / 60.0);
            img.fill(Qt::transparent);
            waves.render(&img);
        }
        for (int y = 0; y < img.height(); ++y)
            if (qAlpha(img.pixel(260, y)) > 0) return y;
        return img.height();
    };
    const int resting = crest(100);
    // At rest the back layer stands 44 points plus ripples at 0.45 x 15 above the bottom.
    EXPECT_NEAR(190 - resting, 44, 8);
    level = 1;
    const int swollen = crest(200);
    EXPECT_LT(swollen, resting - 60) << "full voice raises the waves by their rise";
}

TEST_F(MeterWindowTest, MeterAndTourAreTitledAndClosableOnly) {
    auto meter = MeterController::create(main, on("unix:/nonexistent/mirola-native"));
    MeterWindow meterWindow(meter);
    meterWindow.show();
    const auto file = std::filesystem::path(::testing::TempDir()) / ("mirola-flags-" + std::to_string(::getpid()) + ".json");
    Defaults defaults(file);
    TourWindowController tour([] {}, &defaults);
    tour.show();
    for (QWidget* window : {meterWindow.window(), tour.window()}) {
        ASSERT_NE(window, nullptr);
        const Qt::WindowFlags flags = window->windowFlags();
        EXPECT_TRUE(flags & Qt::CustomizeWindowHint) << "without it the window manager adds every button";
        EXPECT_TRUE(flags & Qt::WindowTitleHint);
        EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
        EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
        EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
        EXPECT_FALSE(flags & Qt::WindowShadeButtonHint);
        window->close();
    }
    std::filesystem::remove(file);
}
