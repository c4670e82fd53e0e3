// A phone whose app freezes (stopped with SIGSTOP) long enough for the
// computer to forget it, then sends everything it held back at once, as a
// phone does when it wakes: the real app with a command-line phone sending a
// steady tone, "Mirola Mic" recorded by parec on a private sound server of
// either kind, and a take of the program and the phone's camera. Within seconds the phone is
// heard at its normal delay again, and its tone goes on at its own pitch and
// without a splice, in the recording and in every file of the take.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/EndToEnd/Phone/AppRig.h"
#include "tests/Support/PrivateSoundServer.h"
#include "tools/Phone/PhoneHTTP.h"

using namespace mirola;
using namespace mirola::phonetest;
namespace fs = std::filesystem;
using Kind = mirola::test::PrivateSoundServer::Kind;
using mirola::test::PrivateSoundServer;

namespace {

constexpr double kHz = 997;  // not a divisor of the 10 ms packets: a splice of whole packets shows too
constexpr double kRate = 48000;

// Samples in -1...1: the left channel of 16-bit stereo (parec's raw file).
std::vector<float> leftOfRaw(const fs::path& raw) {
    std::ifstream in(raw, std::ios::binary);
    const std::string b((std::istreambuf_iterator<char>(in)), {});
    std::vector<float> out;
    for (size_t at = 0; at + 4 <= b.size(); at += 4) {
        int16_t v;
        std::memcpy(&v, b.data() + at, 2);
        out.push_back(float(v) / 32768.0f);
    }
    return out;
}

// The same of a take's sound track, decoded by ffmpeg.
std::vector<float> soundOf(const fs::path& dir, const fs::path& file) {
    const fs::path raw = dir / (file.stem().string() + ".f32");
    ToolRun run(dir, "decode", {"/usr/bin/ffmpeg", "-v", "error", "-i", file.string(), "-map", "0:a", "-ac", "1", "-ar",
                                "48000", "-f", "f32le", "-y", raw.string()});
    EXPECT_EQ(run.wait(60), 0) << run.err();
    std::ifstream in(raw, std::ios::binary);
    const std::string b((std::istreambuf_iterator<char>(in)), {});
    std::vector<float> out(b.size() / 4);
    std::memcpy(out.data(), b.data(), out.size() * 4);
    return out;
}

// The tone after the phone came back: from the end of the last stretch of
// (near) silence, at least `quiet` long, to the end.
struct Return {
    size_t onset = 0;  // the first sound after the silence; 0 when there is none
    size_t end = 0;
};
Return afterTheStall(const std::vector<float>& s, size_t quiet) {
    Return r;
    size_t run = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (std::fabs(s[i]) < 1e-3f) {
            ++run;
        } else {
            if (run >= quiet) r.onset = i;
            run = 0;
        }
    }
    r.end = s.size() - run;
    return r;
}

struct ToneCheck {
    size_t splices = 0;
    size_t firstSplice = 0;  // samples after the start checked
    double hz = 0;           // from the zero crossings
};
// A steady tone's second difference stays within amp * omega^2; a splice
// breaks it by about amp * omega, a fade or crossfade by a tenth of that.
ToneCheck toneFrom(const std::vector<float>& s, size_t from, size_t to, double amp, double noise) {
    const double omega = 2 * M_PI * kHz / kRate;
    const double limit = amp * omega * omega + amp * omega / 4 + noise;
    ToneCheck c;
    for (size_t n = from + 1; n + 1 < to; ++n) {
        if (std::fabs(s[n + 1] - 2 * s[n] + s[n - 1]) < limit) continue;
        if (c.splices++ == 0) c.firstSplice = n - from;
    }
    size_t first = 0, last = 0, crossings = 0;
    for (size_t n = from + 1; n < to; ++n) {
        if (s[n - 1] < 0 && s[n] >= 0) {
            if (crossings++ == 0) first = n;
            last = n;
        }
    }
    if (crossings > 1) c.hz = double(crossings - 1) * kRate / double(last - first);
    return c;
}

// The app with two phones, so that the program is on and takes can be
// recorded: the first sends pictures and the tone, the second pictures only.
class StalledPhoneRoad : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        const char* label = PrivateSoundServer::label(GetParam());
        if (!PrivateSoundServer::installed(GetParam())) GTEST_SKIP() << label << " is not installed";
        server = std::make_unique<PrivateSoundServer>(GetParam());
        if (!server->answers()) GTEST_SKIP() << label << " cannot start here";
        takes = rig.home / "Videos";
        rig.extra = server->environment();
        rig.extra.push_back("MIROLA_TAKES_DIR=" + takes.string());
        const std::string first = (rig.home / "first.json").string(), second = (rig.home / "second.json").string();
        ASSERT_FALSE(pairBeforehand(rig.home, {first, second}).empty());
        token = tokenOf(second);
        const fs::path plugins = rig.home / "data" / "Plug-Ins" / "HAL";
        fs::create_directories(plugins);
        fs::copy(MIROLA_MIC_BUNDLE_PATH, plugins / "MirolaMic.driver", fs::copy_options::recursive);
        rig.start();
        phone = start("phone-a", first, "red", {"--sound", "tone:" + std::to_string(int(kHz))});
        ASSERT_TRUE(cameras(1)) << rig.app->err();
        quiet = start("phone-b", second, "blue", {});
        ASSERT_TRUE(cameras(2)) << rig.app->err();
    }
    void TearDown() override {
        if (phone) {
            phone->signal(SIGCONT);
            phone->stop(SIGINT);
        }
        if (quiet) quiet->stop(SIGINT);
        if (recorder) recorder->stop(SIGINT);
    }

    std::unique_ptr<ToolRun> start(const std::string& tag, const std::string& statePath, const std::string& colour,
                                   const std::vector<std::string>& more) {
        const fs::path picture = rig.home / (colour + ".jpg");
        ToolRun make(rig.home, "make-" + colour, {"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                                  "color=" + colour + ":s=1920x1080", "-frames:v", "1", "-y", picture.string()});
        EXPECT_EQ(make.wait(60), 0) << make.err();
        std::vector<std::string> args{MIROLA_PHONE_PATH, "--state", statePath, "--host", "127.0.0.1", "--command-port",
                                      std::to_string(rig.command), "--frame-port", std::to_string(rig.frame),
                                      "--audio-port", std::to_string(rig.mic), "--pictures", picture.string(), "--fps",
                                      "10", "--seconds", "600"};
        args.insert(args.end(), more.begin(), more.end());
        return std::make_unique<ToolRun>(rig.home, tag, args);
    }
    // The app's answer; an empty object when it gave none.
    nlohmann::json ask(const std::string& path) {
        const bool act = path.rfind("/remote/do", 0) == 0;
        auto answer = phonetool::exchange("127.0.0.1", rig.command, act ? "POST" : "GET", path, {{"X-Mirola-Token", token}});
        auto j = nlohmann::json::parse(answer.body, nullptr, false);
        return j.is_discarded() || !j.is_object() ? nlohmann::json::object() : j;
    }
    bool cameras(int n) {
        return test::waitFor([&] { return ask("/remote/state").dump().find("\"n\":" + std::to_string(n)) != std::string::npos; },
                             40);
    }
    // The playout's lanes (the sounding phone's, or none); nothing when the
    // app did not answer.
    std::optional<nlohmann::json> lanes() {
        const auto stats = ask("/audio/stats");
        if (!stats.contains("playout") || !stats["playout"].contains("devices")) return std::nullopt;
        return stats["playout"]["devices"];
    }

    // Started before the app and stopped after it.
    std::unique_ptr<PrivateSoundServer> server;
    AppRig rig;
    fs::path takes;
    std::string token;
    std::unique_ptr<ToolRun> phone, quiet, recorder;
};

std::string kindLabel(const ::testing::TestParamInfo<Kind>& info) { return PrivateSoundServer::label(info.param); }

INSTANTIATE_TEST_SUITE_P(Servers, StalledPhoneRoad, ::testing::Values(Kind::pulseaudio, Kind::pipewire), kindLabel);

TEST_P(StalledPhoneRoad, ABacklogAfterAStallIsHeardOnTimeWithoutSplices) {
    ASSERT_TRUE(test::waitFor([&] { return ask("/remote/state").value("canRecord", false); }, 60)) << rig.app->err();
    const fs::path raw = rig.home / "mic.raw";
    // "Mirola Mic" is published once the app has found the server.
    ASSERT_TRUE(test::waitFor(
        [&] {
            recorder = std::make_unique<ToolRun>(
                rig.home, "parec",
                std::vector<std::string>{"/usr/bin/parec", "--raw", "--format=s16le", "--rate=48000", "--channels=2",
                                         "--device=mirola_virtual_mic", "--latency-msec=20", raw.string()},
                server->environment());
            return !recorder->wait(1.0).has_value();
        },
        60))
        << recorder->all() << rig.app->err();
    auto record = ask("/remote/do?act=record");
    ASSERT_EQ(record.value("recording", false), true) << record.dump() << rig.app->err();
    auto heardSeconds = [&] { return double(fs::exists(raw) ? fs::file_size(raw) : 0) / (4 * kRate); };
    const double heardAtRecord = heardSeconds();
    ASSERT_TRUE(test::waitFor([&] { return heardSeconds() > heardAtRecord + 3; }, 60)) << rig.app->err();
    auto lane = [&]() -> std::optional<nlohmann::json> {
        const auto all = lanes();
        if (!all || all->empty()) return std::nullopt;
        return (*all)[0];
    };
    ASSERT_TRUE(lane()) << "the phone's sound is not played";

    // Frozen until the computer forgot it and for longer than a lane holds
    // (3 s), then everything it held back at once.
    ::kill(phone->pid(), SIGSTOP);
    const auto stoppedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::waitFor([&] { return lanes() && lanes()->empty(); }, 60))
        << "the computer never forgot the stalled phone";
    const double heardAtForgetting = heardSeconds();
    ASSERT_TRUE(test::waitFor([&] { return heardSeconds() > heardAtForgetting + 3; }, 60));
    ::kill(phone->pid(), SIGCONT);
    RecordProperty("stallSeconds",
                   std::to_string(std::chrono::duration<double>(std::chrono::steady_clock::now() - stoppedAt).count()));
    // Its backlog lands, and within 2 s of sound heard from then on the
    // phone is back at the normal delay (read where its sound is due, the
    // trim in force the one it wants), and stays there. Whatever the lane
    // says, the sound is judged below too.
    ASSERT_TRUE(test::waitFor([&] { return lane().has_value(); }, 30)) << "the phone never came back";
    int off = 0;
    auto onTime = [&] {
        const auto l = lane();
        off = l ? l->value("trim_ms", -100000) - l->value("trim_wanted_ms", 0) : -100000;
        return std::abs(off) <= 2;
    };
    const struct {
        const char* name;
        double seconds;  // more than the step before
    } steps[] = {{"trimOffMsAfter2s", 2}, {"trimOffMsAfter5s", 3}};
    for (const auto& step : steps) {
        const double from = heardSeconds();
        ASSERT_TRUE(test::waitFor([&] { return heardSeconds() > from + step.seconds; }, 60));
        EXPECT_TRUE(onTime()) << step.name << ": " << lane().value_or(nlohmann::json()).dump();
        RecordProperty(step.name, off);
    }

    auto stopped = ask("/remote/do?act=stop");
    EXPECT_EQ(stopped.value("recording", true), false) << stopped.dump();
    recorder->stop(SIGINT);
    recorder->wait(20);
    ASSERT_TRUE(test::waitFor([&] { return rig.app->err().find("file(s) saved in") != std::string::npos; }, 120))
        << rig.app->err();

    // Each hearing of the phone: the tone from its return on. The take is
    // written from the playout itself and judged whole; of "Mirola Mic",
    // where a loaded machine may lose a cycle of the sound server, the
    // return itself (its first 2 s) is judged for splices.
    std::vector<std::pair<std::string, std::vector<float>>> heard{{"Mirola Mic", leftOfRaw(raw)}};
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(takes, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file() && it->path().extension() == ".mp4" &&
            it->path().parent_path().parent_path() == takes)
            heard.emplace_back(it->path().filename().string(), soundOf(rig.home, it->path()));
    ASSERT_EQ(heard.size(), 4u) << "the recording, the program and each camera";
    size_t toned = 0;
    for (const auto& [name, s] : heard) {
        SCOPED_TRACE(name);
        const bool take = name != "Mirola Mic";
        // The second phone's camera carries no sound.
        if (std::none_of(s.begin(), s.end(), [](float v) { return std::fabs(v) > 0.01f; })) continue;
        ++toned;
        const Return r = afterTheStall(s, size_t(kRate));
        ASSERT_GT(r.onset, 0u) << "no silence while the phone was stalled";
        // The first tick after the return may still read the old sound
        // before the crossfade; a take's coded sound rings at the edges.
        const size_t from = r.onset + size_t(take ? 0.05 * kRate : 0.001 * kRate);
        const size_t to = r.end - size_t(take ? 0.05 * kRate : 0);
        ASSERT_GT(to, from + size_t(3 * kRate)) << "the phone was heard for " << double(r.end - r.onset) / kRate << " s";
        const double amp = 12000.0 / 32768;
        const ToneCheck c = toneFrom(s, from, take ? to : from + size_t(2 * kRate), amp, take ? 0.01 : 2.0 / 32768);
        EXPECT_EQ(c.splices, 0u) << "first " << double(c.firstSplice) / kRate << " s after the return";
        // Its last 2 s, once it was back on time: at the phone's own pitch.
        const double hz = toneFrom(s, to - size_t(2 * kRate), to, amp, 1).hz;
        EXPECT_NEAR(hz, kHz, 0.5) << "read at another pace than the phone's";
        RecordProperty(name + " splices", std::to_string(c.splices));
        RecordProperty(name + " Hz", std::to_string(hz));
    }
    EXPECT_EQ(toned, 3u) << "the recording, the program and the first phone's camera carry its tone";
}

}  // namespace
