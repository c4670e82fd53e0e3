// A phone whose app freezes (stopped with SIGSTOP) long enough for the
// computer to forget it, then sends everything it held back at once, as a
// phone does when it wakes, while a second phone goes on sending: the real
// app with two command-line phones, each sending a steady tone of its own,
// "Mirola Mic" recorded by parec on a private sound server of either kind,
// and a take of the program and each phone's camera. Within seconds the
// stalled phone is heard at its normal delay again, its tone goes on without
// a splice, the common delay stays what it was when the phone came back (its
// backlog is its stall, not the network's jitter), and both tones keep their
// own pitch, in the recording and in every file of the take.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CameraCore/Mic/Hub/PlayoutSkipLog.h"
#include "CameraCore/Takes/VantryTake.h"
#include "tests/EndToEnd/Phone/AppRig.h"
#include "tests/Support/PrivateSoundServer.h"
#include "tests/Support/ProcessorWait.h"
#include "tools/Phone/PhoneHTTP.h"
#include "tools/Phone/PhoneRun.h"

using namespace mirola;
using namespace mirola::phonetest;
namespace fs = std::filesystem;
using Kind = mirola::test::PrivateSoundServer::Kind;
using mirola::test::PrivateSoundServer;

namespace {

// The stalled phone's tone: not a divisor of the 10 ms packets, so a splice
// of whole packets shows too. The other phone's is far below it.
constexpr double kHz = 997;
constexpr double kOtherHz = 200;
constexpr double kRate = 48000;
constexpr double kAmp = 12000.0 / 32768;  // each phone's tone
// How far the playout's need may rise when nothing held the phones up: a
// loaded machine's scheduling, well below the slack the target leaves.
constexpr int kNeedNoise = 20;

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

// One tone of a mix: a band-pass around `hz` (a tenth of an octave wide),
// which leaves a tone an octave or more away a fiftieth of its size and
// keeps the frequency of the one it passes.
std::vector<float> toneOf(const std::vector<float>& s, double hz) {
    const double w = 2 * M_PI * hz / kRate, q = 10, alpha = std::sin(w) / (2 * q);
    const double a0 = 1 + alpha, b0 = alpha / a0, b2 = -alpha / a0, a1 = -2 * std::cos(w) / a0, a2 = (1 - alpha) / a0;
    std::vector<float> out(s.size());
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (size_t n = 0; n < s.size(); ++n) {
        const double y = b0 * s[n] + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = s[n];
        y2 = y1;
        y1 = y;
        out[n] = float(y);
    }
    return out;
}

// The tone after the phone came back: from the end of the last stretch of
// (near) silence, at least `quiet` long, to the end.
struct Return {
    size_t onset = 0;  // the first sound after the silence; 0 when there is none
    size_t end = 0;
};
Return afterTheStall(const std::vector<float>& s, size_t quiet, float below) {
    Return r;
    size_t run = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (std::fabs(s[i]) < below) {
            ++run;
        } else {
            if (run >= quiet) r.onset = i;
            run = 0;
        }
    }
    r.end = s.size() - run;
    return r;
}

// A steady tone's frequency: the median of its periods, each from one upward
// zero crossing to the next (placed between samples); 0 with fewer than
// two. A reading at another pace shifts every period; a few milliseconds the
// recorder lost on a loaded machine (parec's short buffer overrun) break
// one period only, where a count of crossings over the whole stretch would
// put them on the pace.
double pitchOf(const std::vector<float>& s, size_t from, size_t to) {
    std::vector<double> periods;
    std::optional<double> last;
    for (size_t n = std::max<size_t>(from, 1); n < to && n < s.size(); ++n) {
        if (s[n - 1] < 0 && s[n] >= 0) {
            const double at = double(n - 1) + double(-s[n - 1]) / double(s[n] - s[n - 1]);
            if (last) periods.push_back(at - *last);
            last = at;
        }
    }
    if (periods.empty()) return 0;
    auto mid = periods.begin() + std::ptrdiff_t(periods.size() / 2);
    std::nth_element(periods.begin(), mid, periods.end());
    return kRate / *mid;
}

// Samples where a sound's second difference breaks what its tones allow: a
// steady tone's stays within amp * omega^2; a splice of the stalled phone's
// tone at the gain `gain` of the mix breaks it by about gain * amp * omega,
// a fade or crossfade by a tenth of that.
struct Splices {
    size_t count = 0;
    size_t first = 0;  // samples after the start checked
};
Splices splicesIn(const std::vector<float>& s, size_t from, size_t to, const std::vector<double>& tones, double gain,
                  double noise) {
    const double omega = 2 * M_PI * kHz / kRate;
    double limit = gain * kAmp * omega / 4 + noise;
    for (double hz : tones) limit += kAmp * std::pow(2 * M_PI * hz / kRate, 2);
    Splices c;
    for (size_t n = from + 1; n + 1 < to; ++n) {
        if (std::fabs(s[n + 1] - 2 * s[n] + s[n - 1]) < limit) continue;
        if (c.count++ == 0) c.first = n - from;
    }
    return c;
}

std::string stateValue(const std::string& statePath, const char* key) {
    std::ifstream in(statePath);
    const auto j = nlohmann::json::parse(in, nullptr, false);
    return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

// The app's playout as "/audio/stats" told it, one reading.
struct Reading {
    double heard = 0;  // seconds of "Mirola Mic" recorded by then
    nlohmann::json playout;
};

std::string timeline(const std::vector<Reading>& readings, double returned) {
    std::ostringstream out;
    for (const Reading& r : readings) {
        out << "\n  " << std::fixed;
        out.precision(1);
        out << r.heard - returned << " s: delay " << r.playout.value("delay_ms", -1) << " target "
            << r.playout.value("target_ms", -1) << " need " << r.playout.value("need_ms", -1) << " drops "
            << r.playout.value("drops", -1) << " resampled " << r.playout.value("resampled_ms", -1);
        for (const auto& d : r.playout.value("devices", nlohmann::json::array()))
            out << " | " << d.value("id", "").substr(0, 6) << " p999 " << d.value("p999_ms", -1) << " peak "
                << d.value("peak_ms", -1) << " drops " << d.value("drops", -1) << " trim " << d.value("trim_ms", -1)
                << "/" << d.value("trim_wanted_ms", -1) << " ppm " << d.value("ppm", 0.0);
    }
    return out.str();
}

// The real app on a private sound server, with two phones, so that the
// program is on and takes can be recorded, each sending pictures and a tone
// of its own; "/audio/stats" read about five times a second once started.
struct Road {
    PrivateSoundServer& server;
    AppRig rig;
    fs::path takes, raw;
    std::string token, stalledID, otherID;
    std::unique_ptr<ToolRun> phone, other, recorder;
    std::thread reader;
    std::atomic<bool> stopReader{false};
    std::mutex readingsLock;
    std::vector<Reading> readings;

    explicit Road(PrivateSoundServer& s) : server(s) {}
    ~Road() {
        stopReading();
        if (phone) {
            phone->signal(SIGCONT);
            phone->stop(SIGINT);
        }
        if (other) other->stop(SIGINT);
        if (recorder) recorder->stop(SIGINT);
    }

    void start() {
        takes = rig.home / "Videos";
        raw = rig.home / "mic.raw";
        rig.extra = server.environment();
        rig.extra.push_back("MIROLA_TAKES_DIR=" + takes.string());
        const std::string first = (rig.home / "first.json").string(), second = (rig.home / "second.json").string();
        ASSERT_FALSE(pairBeforehand(rig.home, {first, second}).empty());
        token = tokenOf(second);
        stalledID = stateValue(first, "phoneID");
        otherID = stateValue(second, "phoneID");
        ASSERT_FALSE(stalledID.empty() || otherID.empty());
        const fs::path plugins = rig.home / "data" / "Plug-Ins" / "HAL";
        fs::create_directories(plugins);
        fs::copy(MIROLA_MIC_BUNDLE_PATH, plugins / "MirolaMic.driver", fs::copy_options::recursive);
        rig.start();
        phone = startPhone("phone-a", first, "red", kHz);
        ASSERT_TRUE(cameras(1)) << rig.app->err();
        other = startPhone("phone-b", second, "blue", kOtherHz);
        ASSERT_TRUE(cameras(2)) << rig.app->err();
    }
    std::unique_ptr<ToolRun> startPhone(const std::string& tag, const std::string& statePath, const std::string& colour,
                                        double hz) {
        const fs::path picture = rig.home / (colour + ".jpg");
        ToolRun make(rig.home, "make-" + colour, {"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                                  "color=" + colour + ":s=1920x1080", "-frames:v", "1", "-y", picture.string()});
        EXPECT_EQ(make.wait(60), 0) << make.err();
        // A phone's sending is untouched by this computer's load.
        return std::make_unique<ToolRun>(
            rig.home, tag,
            std::vector<std::string>{MIROLA_PHONE_PATH, "--state", statePath, "--host", "127.0.0.1", "--command-port",
                                     std::to_string(rig.command), "--frame-port", std::to_string(rig.frame),
                                     "--audio-port", std::to_string(rig.mic), "--pictures", picture.string(), "--fps",
                                     "10", "--seconds", "600", "--sound", "tone:" + std::to_string(int(hz))},
            std::vector<std::string>{}, std::string(), true);
    }
    // The threads of the road and the holds each bears (tests/Support/
    // ProcessorWait.h): a phone's sound thread held past the need's noise
    // sends late enough to raise it; a sound graph's threads (PipeWire's,
    // its PulseAudio server's, the app's node's) have a period (1024
    // frames); the hub, the feed and PulseAudio most of the plug-in's lead
    // or the pipe; the recorder most of its buffer.
    std::vector<test::ProcessorWait::Party> parties() const {
        using Party = test::ProcessorWait::Party;
        const double period = 1024.0 / kRate;
        std::vector<Party> p{{rig.app->pid(), "the app", 0.1, {"mirola.audiobri", "mirola.mic"}},
                             // The program's sound is mixed there; a quarter second without it is filled with silence.
                             {rig.app->pid(), "the take", VantryTake::silenceAfter, {"mirola.vantryta"}},
                             {phone->pid(), "the stalled phone", kNeedNoise / 1000.0, {phonetool::soundThreadName}},
                             {other->pid(), "the other phone", kNeedNoise / 1000.0, {phonetool::soundThreadName}},
                             {recorder->pid(), "the recorder", 0.15}};
        if (server.kind() == Kind::pipewire) {
            p.emplace_back(rig.app->pid(), "the app's sound node", period, std::vector<std::string>{}, true);
            p.emplace_back(server.daemonPid(), "PipeWire", period, std::vector<std::string>{}, true);
            p.emplace_back(server.pulsePid(), "PipeWire's PulseAudio server", period, std::vector<std::string>{}, true);
            p.emplace_back(server.pulsePid(), "PipeWire's PulseAudio server", 0.15);
        } else {
            p.emplace_back(server.pulsePid(), "the sound server", 0.1);
        }
        return p;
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
    // A phone's lane; nothing when it has none or the app did not answer.
    std::optional<nlohmann::json> lane(const std::string& id) {
        const auto stats = ask("/audio/stats");
        if (!stats.contains("playout") || !stats["playout"].contains("devices")) return std::nullopt;
        for (const auto& d : stats["playout"]["devices"])
            if (d.value("id", "") == id) return d;
        return std::nullopt;
    }
    // A program recording "Mirola Mic" into `raw`, tried until it stays
    // (the microphone is published once the app has found the server).
    bool record() {
        return test::waitFor(
            [&] {
                recorder = std::make_unique<ToolRun>(
                    rig.home, "parec",
                    std::vector<std::string>{"/usr/bin/parec", "--raw", "--format=s16le", "--rate=48000",
                                             "--channels=2", "--device=mirola_virtual_mic", "--latency-msec=200",
                                             raw.string()},
                    server.environment());
                return !recorder->wait(1.0).has_value();
            },
            60);
    }
    double heardSeconds() const { return double(fs::exists(raw) ? fs::file_size(raw) : 0) / (4 * kRate); }
    bool hearFor(double seconds) {
        const double from = heardSeconds();
        return test::waitFor([&] { return heardSeconds() > from + seconds; }, 60);
    }

    void startReading() {
        reader = std::thread([this] {
            while (!stopReader) {
                Reading r;
                r.heard = heardSeconds();
                const auto stats = ask("/audio/stats");
                if (stats.contains("playout")) {
                    r.playout = stats["playout"];
                    std::lock_guard lock(readingsLock);
                    readings.push_back(std::move(r));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
    }
    void stopReading() {
        stopReader = true;
        if (reader.joinable()) reader.join();
    }
    // The readings from `from` to `to` seconds heard.
    std::vector<Reading> readingsBetween(double from, double to) {
        std::lock_guard lock(readingsLock);
        std::vector<Reading> out;
        for (const Reading& r : readings)
            if (r.heard >= from && r.heard < to) out.push_back(r);
        return out;
    }
    static int most(const std::vector<Reading>& readings, const char* key) {
        int m = 0;
        for (const Reading& r : readings) m = std::max(m, r.playout.value(key, 0));
        return m;
    }
};

class StalledPhoneRoad : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        const char* label = PrivateSoundServer::label(GetParam());
        if (!PrivateSoundServer::installed(GetParam())) GTEST_SKIP() << label << " is not installed";
        server = std::make_unique<PrivateSoundServer>(GetParam());
        if (!server->answers()) GTEST_SKIP() << label << " cannot start here";
    }
    // Started before the app and stopped after it.
    std::unique_ptr<PrivateSoundServer> server;
};

std::string kindLabel(const ::testing::TestParamInfo<Kind>& info) { return PrivateSoundServer::label(info.param); }

INSTANTIATE_TEST_SUITE_P(Servers, StalledPhoneRoad, ::testing::Values(Kind::pulseaudio, Kind::pipewire), kindLabel);

// What the road is judged by after the return is the road's alone unless the
// machine held one of its threads (the app's, the phones', the sound
// server's, the recorder's) longer than the road bears meanwhile
// (Road::parties). An attempt that found the road broken after such a hold
// says so and is made again; broken while the machine let them run when
// they asked, it is the road's.
TEST_P(StalledPhoneRoad, ABacklogAfterAStallIsHeardOnTimeAndNeitherPhoneLosesItsPitch) {
    enum class Outcome { judged, saysNothing };
    std::string excused;
    auto attempt = [&](int n, Outcome* outcome) {
        *outcome = Outcome::judged;
        Road road(*server);
        road.start();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(test::waitFor([&] { return road.ask("/remote/state").value("canRecord", false); }, 60))
            << road.rig.app->err();
        ASSERT_TRUE(road.record()) << road.recorder->all() << road.rig.app->err();
        auto record = road.ask("/remote/do?act=record");
        ASSERT_EQ(record.value("recording", false), true) << record.dump() << road.rig.app->err();
        ASSERT_TRUE(road.hearFor(3)) << road.rig.app->err();
        ASSERT_TRUE(road.lane(road.stalledID) && road.lane(road.otherID)) << "the phones' sound is not played";
        road.startReading();
        ASSERT_TRUE(road.hearFor(2));

        // Frozen until the computer forgot it (3 s) and for some seconds
        // more, about 8 s in all, then everything it held back at once.
        ::kill(road.phone->pid(), SIGSTOP);
        const auto stoppedAt = std::chrono::steady_clock::now();
        ASSERT_TRUE(test::waitFor([&] { return road.lane(road.otherID) && !road.lane(road.stalledID); }, 60))
            << "the computer never forgot the stalled phone";
        ASSERT_TRUE(road.hearFor(5));
        test::ProcessorWait waits(road.parties());
        ::kill(road.phone->pid(), SIGCONT);
        const auto returnedAt = std::chrono::steady_clock::now();
        const double returned = road.heardSeconds();
        RecordProperty("stallSeconds", std::to_string(std::chrono::duration<double>(returnedAt - stoppedAt).count()));
        // What the road did wrong, judged at the end.
        std::vector<std::string> faults;
        // Its backlog lands, and within 2 s of sound heard from then on the
        // phone is back at the normal delay (read where its sound is due,
        // the trim in force the one it wants), and stays there. Whatever the
        // lane says, the sound is judged below too.
        ASSERT_TRUE(test::waitFor([&] { return road.lane(road.stalledID).has_value(); }, 30))
            << "the phone never came back";
        int off = 0;
        auto onTime = [&] {
            const auto l = road.lane(road.stalledID);
            off = l ? l->value("trim_ms", -100000) - l->value("trim_wanted_ms", 0) : -100000;
            return std::abs(off) <= 2;
        };
        const struct {
            const char* name;
            double seconds;  // more than the step before
        } steps[] = {{"trimOffMsAfter2s", 2}, {"trimOffMsAfter5s", 3}, {"", 5}};
        for (const auto& step : steps) {
            ASSERT_TRUE(road.hearFor(step.seconds));
            if (!*step.name) continue;
            if (!onTime())
                faults.push_back(std::string(step.name) + ": " + road.lane(road.stalledID).value_or(nlohmann::json()).dump());
            RecordProperty(step.name, off);
        }
        const double lastHeard = road.heardSeconds();
        road.stopReading();

        auto stopped = road.ask("/remote/do?act=stop");
        EXPECT_EQ(stopped.value("recording", true), false) << stopped.dump();
        road.recorder->stop(SIGINT);
        road.recorder->wait(20);
        const auto judgedTo = std::chrono::steady_clock::now();
        ASSERT_TRUE(test::waitFor([&] { return road.rig.app->err().find("file(s) saved in") != std::string::npos; }, 120))
            << road.rig.app->err();

        // The playout before the return, from 3 s after it (the backlog is
        // the stalled phone's, no jitter of the network's to wait out) and
        // whether its need rose after the return.
        const auto atReturn = road.readingsBetween(returned - 1, returned);
        const auto after = road.readingsBetween(returned + 3, lastHeard);
        ASSERT_FALSE(atReturn.empty() || after.empty());
        const int delayBefore = Road::most(atReturn, "delay_ms"), delayAfter = Road::most(after, "delay_ms");
        const int needBefore = Road::most(atReturn, "need_ms");
        const int needAfter = Road::most(road.readingsBetween(returned, lastHeard), "need_ms");
        const int rose = needAfter - needBefore;
        const std::string told = timeline(road.readingsBetween(returned - 6, lastHeard), returned);
        RecordProperty("delayMsAtReturn", delayBefore);
        RecordProperty("delayMsAfter", delayAfter);
        RecordProperty("needMsRose", rose);
        if (rose > kNeedNoise) faults.push_back("the playout took the return for jitter: the need rose " + std::to_string(rose) + " ms");
        if (delayAfter > delayBefore + 10)
            faults.push_back("the common delay grew after the return: " + std::to_string(delayBefore) + " -> " +
                             std::to_string(delayAfter) + " ms");

        // Each hearing of the phones: the stalled phone's tone from its
        // return on, and both tones' pitch over the last seconds. The take
        // is written from the playout itself and judged whole; of "Mirola
        // Mic", where a loaded machine may lose a cycle of the sound server,
        // the return itself (its first 2 s) is judged for splices.
        struct Heard {
            std::string name;
            std::vector<float> sound;
        };
        std::vector<Heard> heard{{"Mirola Mic", leftOfRaw(road.raw)}};
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(road.takes, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_regular_file() && it->path().extension() == ".mp4" &&
                it->path().parent_path().parent_path() == road.takes)
                heard.push_back({it->path().filename().string(), soundOf(road.rig.home, it->path())});
        ASSERT_EQ(heard.size(), 4u) << "the recording, the program and each camera";
        size_t stalledHeard = 0, otherHeard = 0;
        // On PipeWire the source's feed reads sound a graph that lost time
        // left standing a little faster, up to 1%: every tone of "Mirola Mic"
        // comes out that much higher while it does, the phones' sound as the
        // playout made it. There each phone's pace is judged against the
        // other's over the same stretch; the take's files, written from the
        // playout itself, are judged by the clock.
        const bool feedMayHurry = GetParam() == Kind::pipewire;
        constexpr double feedFastest = 0.0105;
        for (const auto& [name, s] : heard) {
            const bool take = name != "Mirola Mic";
            const bool byTheOther = !take && feedMayHurry;
            const auto stalledTone = toneOf(s, kHz), otherTone = toneOf(s, kOtherHz);
            auto sounds = [](const std::vector<float>& t) {
                return std::any_of(t.begin(), t.end(), [](float v) { return std::fabs(v) > kAmp / 8; });
            };
            const bool hasStalled = sounds(stalledTone), hasOther = sounds(otherTone);
            stalledHeard += hasStalled;
            otherHeard += hasOther;
            // The other phone over the last 5 s heard, from 5 s after the return.
            if (hasOther) {
                size_t end = otherTone.size();
                while (end > 0 && std::fabs(otherTone[end - 1]) < kAmp / 20) --end;
                end -= std::min(end, size_t(0.05 * kRate));
                const double otherHz = pitchOf(otherTone, end - std::min(end, size_t(5 * kRate)), end);
                if (byTheOther ? std::fabs(otherHz / kOtherHz - 1) > feedFastest : std::fabs(otherHz - kOtherHz) > 0.1)
                    faults.push_back(name + ": the other phone read at another pace than its own, " + std::to_string(otherHz) + " Hz");
                RecordProperty(name + " other Hz", std::to_string(otherHz));
            }
            if (!hasStalled) continue;
            const Return r = afterTheStall(stalledTone, size_t(kRate), float(kAmp / 20));
            ASSERT_GT(r.onset, 0u) << name << ": no silence while the phone was stalled";
            // The first beat after the return may still read the old sound
            // before the crossfade; a take's coded sound rings at the edges.
            const size_t from = r.onset + size_t(take ? 0.05 * kRate : 0.001 * kRate);
            const size_t to = r.end - size_t(take ? 0.05 * kRate : 0);
            ASSERT_GT(to, from + size_t(8 * kRate)) << name << ": the phone was heard for " << double(r.end - r.onset) / kRate << " s";
            std::vector<double> tones{kHz};
            if (hasOther) tones.push_back(kOtherHz);
            // Mixed with the other phone, each tone has about half the mix.
            const Splices c = splicesIn(s, from, take ? to : from + size_t(2 * kRate), tones, hasOther ? 0.5 : 1,
                                        take ? 0.01 : 2.0 / 32768);
            if (c.count != 0)
                faults.push_back(name + ": " + std::to_string(c.count) + " splices, the first " +
                                 std::to_string(double(c.first) / kRate) + " s after the return");
            RecordProperty(name + " splices", std::to_string(c.count));
            // From 3 s after the return to its end: at the phone's own pitch.
            const size_t paceFrom = r.onset + size_t(3 * kRate);
            const double hz = pitchOf(stalledTone, paceFrom, to);
            // The feed's speed over this stretch, read off the other phone.
            // It moves while the feed hurries, so over a stretch where it did
            // the recording tells the playout's pace no better than 1%: the
            // take's files, written from the playout, judge it then.
            const double feedSpeed = byTheOther && hasOther ? pitchOf(otherTone, paceFrom, to) / kOtherHz : 1;
            const bool feedHurried = std::fabs(feedSpeed - 1) * kOtherHz > 0.1;
            if (std::fabs(feedSpeed - 1) > feedFastest ||
                (feedHurried ? std::fabs(hz / kHz - 1) > feedFastest : std::fabs(hz - kHz) > 0.5))
                faults.push_back(name + ": the stalled phone read at another pace than its own, " + std::to_string(hz) +
                                 " Hz" + (feedSpeed != 1 ? ", the feed's speed " + std::to_string(feedSpeed) : ""));
            RecordProperty(name + " Hz", std::to_string(hz));
        }
        EXPECT_EQ(stalledHeard, 3u) << "the recording, the program and the first phone's camera carry its tone";
        EXPECT_EQ(otherHeard, 3u) << "the recording, the program and the second phone's camera carry its tone";
        if (faults.empty()) return;

        std::string all;
        for (const std::string& f : faults) all += "\n  " + f;
        if (const auto held = waits.beyondBearing(returnedAt, judgedTo)) {
            excused = held->told() + " after the return";
            std::printf("attempt %d of the stall: %s; it says nothing of the road:%s\n", n, excused.c_str(), all.c_str());
            std::fflush(stdout);  // told also where the run ends in a timeout
            *outcome = Outcome::saysNothing;
            return;
        }
        ADD_FAILURE() << "after the return " << waits.told(returnedAt, judgedTo) << ":" << all
                      << "\nthe playout around the return:" << told;
    };
    for (int n = 1; n <= 3; ++n) {
        Outcome outcome = Outcome::judged;
        attempt(n, &outcome);
        if (HasFailure() || outcome == Outcome::judged) return;
    }
    GTEST_SKIP() << "the machine held a thread of the road up in every attempt, the last: " << excused;
}

// The whole road stands still 150 ms at once (the app, both phones, the
// sound server and the program that records "Mirola Mic", as a paused
// virtual machine or a stalled host stops them all): once the phones send
// steadily again the common delay is back where it was within seconds
// (not raised for minutes to cover a hiccup that is over), and the skip the
// app made is in its log. An attempt where the machine held a thread of the
// road longer than the road bears, before or after the stall, says so and
// is made again: a phone held up is a spike of its own, and two spikes are
// a pattern the delay rightly covers.
TEST_P(StalledPhoneRoad, AfterAHiccupOfTheWholeRoadTheDelayIsBackWithinSeconds) {
    enum class Outcome { judged, saysNothing };
    std::string excused;
    auto attempt = [&](int n, Outcome* outcome) {
        *outcome = Outcome::judged;
        Road road(*server);
        road.start();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(road.record()) << road.recorder->all() << road.rig.app->err();
        test::ProcessorWait waits(road.parties());
        ASSERT_TRUE(road.hearFor(3)) << road.rig.app->err();
        road.startReading();
        ASSERT_TRUE(road.hearFor(3));

        std::vector<pid_t> road_pids{road.rig.app->pid(), road.phone->pid(), road.other->pid(), road.recorder->pid()};
        for (pid_t p : server->pids()) road_pids.push_back(p);
        const double returned = road.heardSeconds();
        const size_t logAtStall = road.rig.app->err().size();
        const auto stalledAt = std::chrono::steady_clock::now();
        for (pid_t p : road_pids) ::kill(p, SIGSTOP);
        // The stall itself is the point: a fixed time with the road stopped.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        for (auto p = road_pids.rbegin(); p != road_pids.rend(); ++p) ::kill(*p, SIGCONT);
        const auto goneOn = std::chrono::steady_clock::now();
        ASSERT_TRUE(road.hearFor(5)) << road.rig.app->err().substr(logAtStall);
        const double lastHeard = road.heardSeconds();
        road.stopReading();

        const auto before = road.readingsBetween(returned - 2, returned);
        const auto after = road.readingsBetween(returned + 3, lastHeard);
        ASSERT_FALSE(before.empty() || after.empty());
        const int delayBefore = Road::most(before, "delay_ms"), delayAfter = Road::most(after, "delay_ms");
        const int targetBefore = Road::most(before, "target_ms"), targetAfter = Road::most(after, "target_ms");
        // How high the hiccup took the delay, and when it was back for good.
        const auto around = road.readingsBetween(returned, lastHeard);
        double backAt = 0;
        for (const Reading& r : around)
            if (r.playout.value("delay_ms", 0) > delayBefore + kNeedNoise) backAt = r.heard - returned;
        RecordProperty("delayMsBefore", delayBefore);
        RecordProperty("delayMsHighest", Road::most(around, "delay_ms"));
        RecordProperty("delayMsAfter", delayAfter);
        RecordProperty("backAfterMs", int(backAt * 1000));
        // The skip is told, once a minute allows.
        EXPECT_TRUE(test::waitFor(
            [&] { return road.rig.app->err().find("the phones' sound skipped", logAtStall) != std::string::npos; },
            PlayoutSkipLog::leastBetweenLines + 10))
            << road.rig.app->err().substr(logAtStall);
        if (delayAfter <= delayBefore + kNeedNoise && targetAfter <= targetBefore + kNeedNoise) return;
        const std::string told = timeline(road.readingsBetween(returned - 3, lastHeard), returned);
        // Each thread was stopped for the stall itself: a hold counts before
        // it and after it.
        auto held = waits.beyondBearing({}, stalledAt);
        if (const auto later = waits.beyondBearing(goneOn + std::chrono::milliseconds(50)); !held) held = later;
        if (held) {
            excused = held->told();
            std::printf("attempt %d of the hiccup: %s; it says nothing of the road:%s\n", n, excused.c_str(),
                        told.c_str());
            std::fflush(stdout);
            *outcome = Outcome::saysNothing;
            return;
        }
        ADD_FAILURE() << "the common delay " << delayBefore << " -> " << delayAfter << " ms, its target " << targetBefore
                      << " -> " << targetAfter << " ms; " << waits.told() << ":" << told;
    };
    for (int n = 1; n <= 3; ++n) {
        Outcome outcome = Outcome::judged;
        attempt(n, &outcome);
        if (HasFailure() || outcome == Outcome::judged) return;
    }
    GTEST_SKIP() << "the machine held a thread of the road up in every attempt, the last: " << excused;
}

}  // namespace
