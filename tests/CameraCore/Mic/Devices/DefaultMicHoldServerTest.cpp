// The hold on the default input against each sound server Debian 12
// desktops run, read back as any other program sees it: a switch the server
// did not take in time (it stood still when asked) or took and did not make
// (PipeWire's session manager stood still) is asked again until the server
// has it, and the log says what the server answered; a choice somebody made
// meanwhile stands.
#include <signal.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "CameraCore/Mic/Devices/DefaultMic.h"
#include "CameraCore/Mic/Devices/HubInput.h"
#include "Platform/AudioHAL/PulseAudioSystem.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Log/Log.h"
#include "Platform/PipeWire/PipeWireAudioSource.h"
#include "tests/Support/ChildProcess.h"
#include "tests/Support/PrivateSoundServer.h"
#include "tests/Support/WaitFor.h"

namespace mirola {
namespace {

using test::PrivateSoundServer;
using Kind = PrivateSoundServer::Kind;
using O = HubInput::HoldOutcome;

constexpr const char* ourMic = "mirola_virtual_mic";
constexpr const char* deskMic = "mirola_mic";     // the server's microphone, the user's default
constexpr const char* otherMic = "mirola_mic_2";  // a second one the user may choose

// PulseAudio's configuration: the usual devices, "Mirola Mic" and a second
// microphone as plain sources. PipeWire gets them as nodes of this process.
const std::string pulseDevices = std::string(testing::PrivatePulse::standardDevices) +
                                 "load-module module-null-source source_name=mirola_virtual_mic "
                                 "description=\"Mirola Mic\"\n"
                                 "load-module module-null-source source_name=mirola_mic_2 description=HeadsetMic\n";

// A process stopped (SIGSTOP) for as long as this lives.
class Stopped {
public:
    explicit Stopped(pid_t pid) : pid_(pid) { stopped_ = pid_ > 0 && ::kill(pid_, SIGSTOP) == 0; }
    ~Stopped() { resume(); }
    bool stopped() const { return stopped_; }
    void resume() {
        if (stopped_) ::kill(pid_, SIGCONT);
        stopped_ = false;
    }

private:
    pid_t pid_;
    bool stopped_ = false;
};

class DefaultMicHoldServer : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        if (!PrivateSoundServer::installed(GetParam())) GTEST_SKIP() << label() << " is not installed";
        server_ = std::make_unique<PrivateSoundServer>(GetParam(), PrivateSoundServer::Start::now, pulseDevices);
        if (!server_->answers()) GTEST_SKIP() << label() << " cannot start here";
        ASSERT_TRUE(server_->addDeskMicrophone());
        if (GetParam() == Kind::pipewire) {
            nodes_.push_back(node(ourMic, "Mirola Mic"));
            nodes_.push_back(node(otherMic, "HeadsetMic"));
        }
        char tmpl[] = "/tmp/mirola-holdserver-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        ASSERT_NO_FATAL_FAILURE(follow());
        ASSERT_EQ(defaultOnServer(), deskMic);
    }
    // The app's side afresh: its own connection, a store of its own.
    void follow() {
        mic_.reset();
        hal_.reset();
        std::string why;
        system_ = PulseAudioSystem::follow(5.0, &why, server_->pulseServer());
        ASSERT_TRUE(system_) << why;
        hal_ = std::make_unique<AudioHAL>(system_);
        ASSERT_TRUE(test::waitFor([&] { return listed(ourMic) && listed(otherMic); }, 30));
        defaults_ = std::make_unique<Defaults>(dir_ / ("defaults" + std::to_string(++follows_) + ".json"));
        mic_ = std::make_unique<DefaultMic>(*hal_, *defaults_);
        hold_.begin();
    }
    void TearDown() override {
        mic_.reset();
        hal_.reset();
        system_.reset();
        nodes_.clear();
        server_.reset();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    const char* label() const { return PrivateSoundServer::label(GetParam()); }
    std::unique_ptr<PipeWireAudioSource> node(const char* name, const char* description) {
        PipeWireAudioSource::Options options;
        options.name = name;
        options.description = description;
        options.remote = server_->pipewireRemote();
        std::string why;
        auto made = PipeWireAudioSource::create(
            options, nullptr, [](float* out, uint32_t frames) { std::fill(out, out + frames * 2, 0.0f); }, &why);
        EXPECT_TRUE(made) << why;
        return made;
    }
    bool listed(std::string_view uid) const {
        for (const auto& d : hal_->allInputs())
            if (d.uid == uid) return true;
        return false;
    }
    // The default input as another program sees it, asked afresh.
    std::string defaultOnServer() const {
        std::string why;
        auto system = PulseAudioSystem::connect(5.0, &why, server_->pulseServer());
        if (!system) return "?";
        const AudioHAL look(system);
        const auto id = look.defaultInputID();
        const auto d = id ? AudioHAL::withID(*id, look.allInputs()) : std::nullopt;
        return d ? d->uid : std::string();
    }
    // Looks, as the hub's watchdog looks (here every 50 ms), until one finds `want`.
    bool looksUntil(O want, double seconds = 30) {
        return test::waitFor(
            [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                return hold_.look(*mic_) == want;
            },
            seconds);
    }

    std::unique_ptr<PrivateSoundServer> server_;
    std::vector<std::unique_ptr<PipeWireAudioSource>> nodes_;
    std::shared_ptr<PulseAudioSystem> system_;
    std::unique_ptr<AudioHAL> hal_;
    int follows_ = 0;
    std::filesystem::path dir_;
    std::unique_ptr<Defaults> defaults_;
    std::unique_ptr<DefaultMic> mic_;
    // The hold's clock: the real one, moved on by `skipped_` where a test
    // needs its while over without waiting for it.
    double skipped_ = 0;
    HubInput::DefaultMicHold hold_{[this] { return clocks::uptime() + skipped_; }};
};

std::string kindLabel(const ::testing::TestParamInfo<Kind>& info) { return PrivateSoundServer::label(info.param); }

INSTANTIATE_TEST_SUITE_P(Servers, DefaultMicHoldServer, ::testing::Values(Kind::pulseaudio, Kind::pipewire),
                         kindLabel);

// The server stands still as the hold is asked (a busy machine, a server
// being restarted): no answer, and the log says so. It is asked again, and
// once the server goes on its default is "Mirola Mic".
TEST_P(DefaultMicHoldServer, ASwitchTheServerDidNotAnswerIsAskedAgainUntilItHoldsIt) {
    log::CaptureLines lines;
    hal_->allInputs();  // the lists as they are now, before the server stands still
    {
        Stopped server(server_->pulsePid());
        ASSERT_TRUE(server.stopped());
        hold_.begin();
        EXPECT_EQ(std::string(describe(hold_.look(*mic_))), describe(O::refused));
    }
    EXPECT_TRUE(lines.contains("the sound server did not take Mirola Mic as the default input")) << lines.lines().size();
    EXPECT_FALSE(lines.contains("default input → Mirola Mic")) << "a switch not taken was logged as taken";
    EXPECT_TRUE(looksUntil(O::taken));
    EXPECT_EQ(defaultOnServer(), ourMic);
    EXPECT_TRUE(lines.contains("Orvanex audio: default input → Mirola Mic"));
}

// On PipeWire the session manager makes the default a moment after it is
// asked; while it stands still (it came late, or is busy) the server says
// yes and keeps the user's microphone. The hold waits its while, says so and
// asks again; it holds once the session manager goes on. (PulseAudio makes
// the default itself, as it answers.)
TEST_P(DefaultMicHoldServer, AYesTheServerDidNotMakeIsAskedAgainUntilItHoldsIt) {
    if (GetParam() != Kind::pipewire) GTEST_SKIP() << "PulseAudio has no session manager";
    log::CaptureLines lines;
    {
        Stopped manager(server_->sessionManagerPid());
        ASSERT_TRUE(manager.stopped());
        hold_.begin();
        EXPECT_EQ(std::string(describe(hold_.look(*mic_))), describe(O::waiting));
        EXPECT_EQ(std::string(describe(hold_.look(*mic_))), describe(O::waiting)) << "within its while";
        skipped_ += HubInput::DefaultMicHold::answerWithin;
        EXPECT_EQ(std::string(describe(hold_.look(*mic_))), describe(O::kept));
        // Its PulseAudio server answers from what the session manager made.
        const auto id = hal_->defaultInputID();
        EXPECT_EQ(id ? AudioHAL::withID(*id, hal_->allInputs()).value_or(AudioInputDevice{}).uid : "", deskMic);
    }
    EXPECT_TRUE(lines.contains("the sound server said yes to Mirola Mic as the default input, but its default input is "
                               "DeskMicrophone; asking again"))
        << lines.lines().size();
    EXPECT_FALSE(lines.contains("default input → Mirola Mic")) << "a switch not taken was logged as taken";
    EXPECT_TRUE(looksUntil(O::taken));
    EXPECT_EQ(defaultOnServer(), ourMic);
    EXPECT_TRUE(lines.contains("Orvanex audio: default input → Mirola Mic"));
}

// Somebody chooses another microphone while the hold waits for the server:
// the choice stands, and nothing asks for "Mirola Mic" again. The hold reads
// the server's default as a new client sees it, so it tells the choice even
// where the app's own connection is not told of it: PipeWire's PulseAudio
// server keeps a view of the default per client, and after it stood still a
// client's view now and then stays behind, asked afresh, for as long as that
// connection lives. The app's connection is then made anew, and tells the
// choice too.
TEST_P(DefaultMicHoldServer, AChoiceMadeWhileTheHoldWaitsStands) {
    log::CaptureLines lines;
    hal_->allInputs();
    std::unique_ptr<test::ChildProcess> user;
    {
        Stopped server(server_->pulsePid());
        ASSERT_TRUE(server.stopped());
        hold_.begin();
        EXPECT_EQ(std::string(describe(hold_.look(*mic_))), describe(O::refused));
        // The user's choice reaches the server after the ask.
        user = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{"/usr/bin/pactl", "set-default-source", otherMic}, server_->environment());
    }
    ASSERT_EQ(user->wait(), 0);
    ASSERT_TRUE(test::waitFor([&] { return defaultOnServer() == otherMic; }, 30));
    EXPECT_TRUE(looksUntil(O::chosen));
    EXPECT_TRUE(
        lines.contains("HeadsetMic was made the default input while Mirola Mic was asked for; that choice stands"));
    EXPECT_EQ(defaultOnServer(), otherMic);
    EXPECT_TRUE(test::waitFor(
        [&] {
            const auto id = hal_->defaultInputID();
            return id && AudioHAL::withID(*id, hal_->allInputs()).value_or(AudioInputDevice{}).uid == otherMic;
        },
        30))
        << "the app's own connection stays behind";
    if (lines.contains("connecting anew")) std::cerr << "the app's own connection was behind and was made anew\n";
}

}  // namespace
}  // namespace mirola
