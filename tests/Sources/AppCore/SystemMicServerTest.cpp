// "Mirola Mic" through a sound server's life on both servers Debian 12
// desktops run: one that starts after the app (a login that starts both)
// gets the source the moment it answers, and again after it restarts under
// the app; a program records it each time.
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "Platform/Log/Log.h"
#include "Sources/AppCore/SystemMic.h"
#include "tests/Support/ChildProcess.h"
#include "tests/Support/PrivateSoundServer.h"
#include "tests/Support/WaitFor.h"

namespace mirola::test {
namespace {
namespace fs = std::filesystem;
using Kind = PrivateSoundServer::Kind;

// A failed listing counts as not listed, so a wait around this goes on trying while the server is
// away.
bool listed(AudioSystem& system) {
    for (const auto& d : system.devices(AudioScope::input).value_or(std::vector<AudioInputDevice>{})) {
        if (d.uid == SystemMic::sourceName) return true;
    }
    return false;
}

class SystemMicServerLife : public ::testing::TestWithParam<Kind> {
protected:
    // Builds a home of its own with the plug-in already in place and a server that is set up but
    // not yet running. The sound system follows that server's address from the start, so the test
    // can bring the server up later.
    void SetUp() override {
        if (!PrivateSoundServer::installed(GetParam())) GTEST_SKIP() << label() << " is not installed";
        char tmpl[] = "/tmp/mirola-sysmic-life-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        home_ = tmpl;
        setenv("MIROLA_HOME", tmpl, 1);
        const fs::path bundle = home_ / "Plug-Ins" / "HAL" / "MirolaMic.driver";
        // Only the parent is made here: the recursive copy creates the bundle's own folder but not
        // the ones above it.
        fs::create_directories(bundle.parent_path());
        fs::copy(MIROLA_MIC_BUNDLE_PATH, bundle, fs::copy_options::recursive);
        server_ = std::make_unique<PrivateSoundServer>(GetParam(), PrivateSoundServer::Start::later);
        std::string why;
        system_ = PulseAudioSystem::follow(0.5, &why, server_->pulseServer());
        ASSERT_TRUE(system_) << why;
        SystemMic::Settings s;
        s.pluginBundle = bundle;
        s.system = system_;
        s.isLiveMirola = [](int) { return false; };
        s.pipewireRemote = server_->pipewireRemote();
        s.onPublished = [this] { ++published_; };
        mic_ = SystemMic::create(std::move(s));
    }
    // googletest calls this after a skipped or failed SetUp too, so any member may still be empty.
    // The microphone is stopped and released first, then the sound system, and last the server
    // that both use.
    void TearDown() override {
        if (mic_) mic_->stop();
        mic_.reset();
        system_.reset();
        server_.reset();
        unsetenv("MIROLA_HOME");
        if (!home_.empty()) fs::remove_all(home_);
    }
    const char* label() const { return PrivateSoundServer::label(GetParam()); }
    // A recorder of "Mirola Mic" as a call app would be: it hears something.
    bool recordable() {
        // A new name for each take, so the size of an earlier recording cannot pass for this one.
        const fs::path raw = home_ / ("take" + std::to_string(++takes_) + ".raw");
        auto env = server_->environment();
        ChildProcess recorder({PAREC_PATH, "--raw", "--format=s16le", "--rate=48000", "--channels=2",
                               "--device=" + std::string(SystemMic::sourceName), raw.string()},
                              env);
        // Two channels of 16 bits at 48000 Hz make 192000 bytes a second, so 48000 bytes are a
        // quarter of a second of sound. The file's existence is checked first because file_size
        // throws when it is missing.
        return recorder.started() && waitFor([&] { return mic_->feeding(); }, 30) &&
               waitFor([&] { return fs::exists(raw) && fs::file_size(raw) > 48000; }, 30);
    }

    fs::path home_;
    std::unique_ptr<PrivateSoundServer> server_;
    std::shared_ptr<PulseAudioSystem> system_;
    std::shared_ptr<SystemMic> mic_;
    // Atomic so that the callback may count on another thread while the test waits.
    std::atomic<int> published_{0};
    int takes_ = 0;
};

// Names each run after its server, so a failure shows which of the two it was.
std::string kindLabel(const ::testing::TestParamInfo<Kind>& info) { return PrivateSoundServer::label(info.param); }

INSTANTIATE_TEST_SUITE_P(Servers, SystemMicServerLife, ::testing::Values(Kind::pulseaudio, Kind::pipewire), kindLabel);

// The order matters: the microphone starts first and must be seen finding no server, so that
// publishing later proves it kept looking. Each arrival of the server has to raise the published
// count by exactly one.
TEST_P(SystemMicServerLife, APublishedSourceForAServerThatComesLateAndAgainAfterItRestarts) {
    log::CaptureLines lines;
    mic_->start();
    ASSERT_TRUE(waitFor([&] { return lines.contains("Mirola Mic: no sound server answers"); }, 20));
    EXPECT_FALSE(mic_->published());

    if (!server_->start()) GTEST_SKIP() << label() << " cannot start here";
    ASSERT_TRUE(waitFor([&] { return mic_->published() && listed(*system_); }, 30))
        << "the server came, \"Mirola Mic\" did not";
    EXPECT_EQ(mic_->serverKind(), GetParam() == Kind::pulseaudio ? "pulseaudio" : "pipewire");
    EXPECT_EQ(published_.load(), 1);
    EXPECT_TRUE(recordable());

    ASSERT_TRUE(server_->restart()) << label() << " did not come back";
    ASSERT_TRUE(waitFor([&] { return mic_->published() && listed(*system_); }, 30))
        << "the server came back, \"Mirola Mic\" did not";
    // Told either way: the rules that follow the source look again.
    EXPECT_TRUE(waitFor([&] { return published_.load() == 2; }, 10));
    // Being listed is not enough after a restart: a program must get sound from the new source as
    // well.
    EXPECT_TRUE(recordable()) << "published again, but nobody can record it";
    // The plug-in was in place all along, so a server that is away must not be reported as a
    // missing plug-in.
    EXPECT_FALSE(lines.contains("not installed"));
}

}  // namespace
}  // namespace mirola::test
