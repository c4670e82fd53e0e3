// Takes of the real app, started and stopped by a phone through the command
// server's remote-control routes while two command-line phones post pictures
// of one colour each and send a tone; the delivered files are read back with
// ffprobe and ffmpeg. A take cut by a kill is delivered by the next start,
// and the phones' own copies of it end when the app starts again. A quit
// while recording delivers the take and stops every service in order.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CameraCore/Link/RemoteControl.h"
#include "Sources/AppCore/AppHost.h"
#include "Sources/Vantry/RemoteDesk.h"
#include "tests/EndToEnd/Phone/AppRig.h"
#include "tests/EndToEnd/Takes/FlipTimes.h"
#include "tests/Support/ChildProcess.h"
#include "tests/Support/Jpeg.h"
#include "tests/Support/PrivateSoundServer.h"
#include "tests/Support/ProcessorWait.h"
#include "tools/Phone/PhoneHTTP.h"

using namespace mirola;
using namespace mirola::phonetest;
using mirola::test::PrivateSoundServer;
namespace fs = std::filesystem;

namespace {

struct Rgb {
    double r = 0, g = 0, b = 0;
};

struct Probe {
    double duration = 0;       // the file's
    double video = 0, audio = 0;  // each track's; 0 when missing
    int width = 0, height = 0;
};

// ffprobe's view of a file.
Probe probe(const fs::path& dir, const fs::path& file) {
    ToolRun run(dir, "probe", {"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                               "stream=codec_type,duration,width,height:format=duration", "-of", "json", file.string()});
    EXPECT_EQ(run.wait(60), 0) << run.err();
    Probe p;
    auto j = nlohmann::json::parse(run.out(), nullptr, false);
    if (j.is_discarded()) return p;
    p.duration = std::stod(j["format"].value("duration", std::string("0")));
    for (const auto& s : j["streams"]) {
        const double d = std::stod(s.value("duration", std::string("0")));
        if (s.value("codec_type", "") == "video") {
            p.video = d;
            p.width = s.value("width", 0);
            p.height = s.value("height", 0);
        }
        if (s.value("codec_type", "") == "audio") p.audio = d;
    }
    return p;
}

// The mean colour of the picture `at` seconds in.
Rgb colourAt(const fs::path& dir, const fs::path& file, double at) {
    ToolRun run(dir, "colour", {"/usr/bin/ffmpeg", "-v", "error", "-ss", std::to_string(at), "-i", file.string(),
                                "-frames:v", "1", "-vf", "scale=8:8", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    EXPECT_EQ(run.wait(60), 0) << run.err();
    const std::string px = run.out();
    Rgb c;
    if (px.size() != 8 * 8 * 3) return c;
    for (size_t i = 0; i < px.size(); i += 3) {
        c.r += uint8_t(px[i]);
        c.g += uint8_t(px[i + 1]);
        c.b += uint8_t(px[i + 2]);
    }
    c.r /= 64;
    c.g /= 64;
    c.b /= 64;
    return c;
}

// The mean loudness of the sound track, dB.
double meanVolume(const fs::path& dir, const fs::path& file) {
    ToolRun run(dir, "volume",
                {"/usr/bin/ffmpeg", "-v", "info", "-i", file.string(), "-map", "0:a", "-af", "volumedetect", "-f", "null", "-"});
    EXPECT_EQ(run.wait(60), 0) << run.err();
    const std::string err = run.err();
    const size_t at = err.find("mean_volume: ");
    return at == std::string::npos ? -200 : std::stod(err.substr(at + 13));
}

// A full-size picture of one colour, as a phone's camera would send.
fs::path solidJpeg(const fs::path& dir, const std::string& colour) {
    const fs::path out = dir / (colour + ".jpg");
    ToolRun run(dir, "make-" + colour, {"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                        "color=" + colour + ":s=1920x1080", "-frames:v", "1", "-y", out.string()});
    EXPECT_EQ(run.wait(60), 0) << run.err();
    return out;
}

// A fragment is whole once its moof and the mdat after it are both on disk:
// how many are, and where the last one ends.
std::pair<int, size_t> closedFragments(const std::string& bytes) {
    int n = 0;
    size_t end = 0;
    bool moof = false;
    for (size_t at = 0; at + 8 <= bytes.size();) {
        uint64_t size = 0;
        for (int i = 0; i < 4; ++i) size = size << 8 | uint8_t(bytes[at + i]);
        const std::string type = bytes.substr(at + 4, 4);
        if (size < 8 || at + size > bytes.size()) break;
        if (type == "mdat" && moof) ++n, end = at + size;
        moof = type == "moof";
        at += size;
    }
    return {n, end};
}
std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
int closedFragments(const fs::path& file) { return closedFragments(contents(file)).first; }

std::vector<fs::path> takeFolders(const fs::path& root) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root, ec))
        if (e.is_directory()) out.push_back(e.path());
    return out;
}

std::vector<fs::path> filesIn(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.is_regular_file() && e.path().extension() == ".mp4") out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

bool contains(const fs::path& p, const std::string& text) {
    return p.filename().string().find(text) != std::string::npos;
}

// The app with two phones sending what `sends` gives; a phone's token asks
// the remote-control routes.
class TakeRoad : public ::testing::Test {
protected:
    void SetUp() override {
        // Not "takes": a phone keeps its own copies beside its state file.
        takes = rig.home / "Videos";
        rig.extra.push_back("MIROLA_TAKES_DIR=" + takes.string());
        first = (rig.home / "first.json").string();
        second = (rig.home / "second.json").string();
        ASSERT_FALSE(pairBeforehand(rig.home, {first, second}).empty());
        token = tokenOf(second);
        ASSERT_EQ(token.size(), 64u);
        rig.start();
        a = phone("phone-a", first, sends(0));
        ASSERT_TRUE(cameras(1)) << ask("/remote/state").body << rig.app->err();
        b = phone("phone-b", second, sends(1));
        ASSERT_TRUE(cameras(2)) << ask("/remote/state").body << rig.app->err();
        ASSERT_TRUE(test::waitFor([&] { return state().value("canRecord", false); }, 30)) << rig.app->err();
    }
    void TearDown() override {
        for (auto* p : {a.get(), b.get()})
            if (p) p->stop(SIGINT);
    }

    // What each phone sends: the first red pictures with a tone of 440 Hz,
    // the second blue ones with one of 660 Hz, 10 pictures a second.
    virtual std::vector<std::string> sends(int phone) {
        const fs::path picture = solidJpeg(rig.home, phone == 0 ? "red" : "blue");
        return {"--pictures", picture.string(), "--fps", "10", "--sound", phone == 0 ? "tone:440" : "tone:660"};
    }
    std::unique_ptr<ToolRun> phone(const std::string& tag, const std::string& statePath,
                                   const std::vector<std::string>& what) {
        std::vector<std::string> args{MIROLA_PHONE_PATH, "--state", statePath, "--host", "127.0.0.1", "--command-port",
                                      std::to_string(rig.command), "--frame-port", std::to_string(rig.frame),
                                      "--audio-port", std::to_string(rig.mic), "--seconds", "300"};
        args.insert(args.end(), what.begin(), what.end());
        return std::make_unique<ToolRun>(rig.home, tag, args);
    }
    phonetool::HTTPAnswer ask(const std::string& path) {
        const bool act = path.rfind("/remote/do", 0) == 0;
        return phonetool::exchange("127.0.0.1", rig.command, act ? "POST" : "GET", path, {{"X-Mirola-Token", token}});
    }
    nlohmann::json state(const std::string& path = "/remote/state") {
        auto answer = ask(path);
        auto j = nlohmann::json::parse(answer.body, nullptr, false);
        return j.is_discarded() ? nlohmann::json::object() : j;
    }
    bool cameras(int n) {
        return test::waitFor(
            [&] { return ask("/remote/state").body.find("\"n\":" + std::to_string(n)) != std::string::npos; }, 40);
    }
    // The kernel's count of the app's main thread so far.
    test::ThreadTimes mainThread() {
        return test::threadTimes(rig.app->pid(), rig.app->pid()).value_or(test::ThreadTimes{});
    }
    // An act of the phone's remote control. The computer answers "Computer
    // not reachable" when its main thread did not take the act up within
    // the desk's wait, and then never acts on it. Where the main thread
    // waited for a processor for half that wait or more meanwhile, the
    // machine held it up: the test says so and asks again, five times at
    // most. Where it ran or was held by something of its own, the answer
    // stands.
    nlohmann::json act(const std::string& path) {
        const std::string late = "a request came too late to the main thread";
        constexpr int tries = 5;
        for (int attempt = 1;; ++attempt) {
            const test::ThreadTimes before = mainThread();
            const size_t logged = rig.app->err().size();
            auto answer = state(path);
            if (answer.value("why", "") != RemoteWords::computerNotReachable) return answer;
            // The main thread says so when it comes to the act.
            if (!test::waitFor([&] { return rig.app->err().find(late, logged) != std::string::npos; }, 60))
                return answer;
            const test::ThreadTimes after = mainThread();
            const double ran = after.ran - before.ran, waited = after.waited - before.waited;
            const std::string times = "the app's main thread came to it late, having run " +
                                      std::to_string(int(ran * 1000)) + " ms and waited " +
                                      std::to_string(int(waited * 1000)) + " ms for a processor meanwhile";
            if (waited < RemoteDesk::defaultWait / 2) {
                ADD_FAILURE() << path << ": " << times << ": the app held it up itself";
                return answer;
            }
            if (attempt == tries) {
                ADD_FAILURE() << path << ": the machine held the app's main thread up in each of " << tries
                              << " tries, the last: " << times;
                return answer;
            }
            std::cerr << path << " (attempt " << attempt << "): " << times
                      << ": the machine held it up, which says nothing of the road; asked again\n";
        }
    }
    // Starts a take from the phone; answers when the computer said it records.
    std::chrono::steady_clock::time_point record() {
        auto answer = act("/remote/do?act=record");
        EXPECT_EQ(answer.value("ok", false), true) << answer.dump() << rig.app->err();
        EXPECT_EQ(answer.value("recording", false), true) << answer.dump();
        return std::chrono::steady_clock::now();
    }

    // The part files of the take's files whose names hold `file`.
    std::vector<fs::path> partsOf(const std::string& file = "– Program") {
        std::vector<fs::path> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(takes, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_regular_file() && contains(it->path(), file) &&
                it->path().parent_path().parent_path().filename() == ".parts")
                out.push_back(it->path());
        return out;
    }
    // Fragments the program's writer has landed whole in its parts so far.
    int programFragments() {
        int n = 0;
        for (const auto& p : partsOf()) n += closedFragments(p);
        return n;
    }

    AppRig rig;
    fs::path takes;
    std::string first, second, token;
    std::unique_ptr<ToolRun> a, b;
};

// A frame of the phones' 10 pictures a second: a copy's last picture is
// written one program frame long.
constexpr double frame = 1.0 / 10;
// The last pictures a loaded machine composes or converts late, and what a
// copy's writer takes to open, are part of a file's length.
constexpr double soundSlack = frame + 0.1;

TEST_F(TakeRoad, AStartedAndStoppedTakeHoldsTheProgramAndEachCamera) {
    record();
    // Recorded until the program's writer landed three fragments: the
    // first may be short, each later one nearly 2 s (it ends at a key frame,
    // the last picture before the next would pass 2 s).
    ASSERT_TRUE(test::waitFor([&] { return programFragments() >= 3; }, 90)) << rig.app->err();
    auto stopped = act("/remote/do?act=stop");
    EXPECT_EQ(stopped.value("ok", false), true) << stopped.dump();
    EXPECT_EQ(stopped.value("recording", true), false);
    ASSERT_TRUE(test::waitFor([&] { return rig.app->err().find("file(s) saved in") != std::string::npos; }, 120))
        << rig.app->err();
    EXPECT_NE(rig.app->err().find("Mirola take: 3 file(s) saved in"), std::string::npos) << rig.app->err();

    const auto folders = takeFolders(takes);
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_FALSE(fs::exists(folders[0] / ".parts")) << "every part was delivered";
    const auto files = filesIn(folders[0]);
    ASSERT_EQ(files.size(), 3u) << folders[0];
    const auto program = std::find_if(files.begin(), files.end(), [](auto& f) { return contains(f, "– Program"); });
    const auto cam1 = std::find_if(files.begin(), files.end(), [](auto& f) { return contains(f, "– Camera 1"); });
    const auto cam2 = std::find_if(files.begin(), files.end(), [](auto& f) { return contains(f, "– Camera 2"); });
    ASSERT_TRUE(program != files.end() && cam1 != files.end() && cam2 != files.end()) << files[0] << files[1] << files[2];

    const Probe p = probe(rig.home, *program), c1 = probe(rig.home, *cam1), c2 = probe(rig.home, *cam2);
    EXPECT_EQ(p.width, 1920);
    EXPECT_EQ(p.height, 1080);
    EXPECT_GE(p.video, 2 * (2.0 - frame - 0.025)) << "the fragments landed";
    for (const auto& [name, f] : {std::pair{"program", p}, {"camera 1", c1}, {"camera 2", c2}}) {
        SCOPED_TRACE(name);
        EXPECT_GT(f.audio, 0) << "a sound track";
        // The sound's tail is kept; the last pictures a loaded machine
        // composes or converts too late may be missing, but not a fragment.
        EXPECT_GE(f.audio, f.video - soundSlack) << "sound as long as the pictures";
        EXPECT_LT(f.audio - f.video, 2.0) << "pictures to the end";
        EXPECT_GE(f.video, 1.0);
    }
    // How much the files' lengths differ depends on each writer keeping up
    // with its pictures; what this machine gave is kept with the result.
    RecordProperty("programSeconds", std::to_string(p.video));
    RecordProperty("camera1Seconds", std::to_string(c1.video));
    RecordProperty("camera2Seconds", std::to_string(c2.video));
    EXPECT_GT(meanVolume(rig.home, *program), -50) << "the phones' tones";
    EXPECT_GT(meanVolume(rig.home, *cam1), -50) << "the first phone's tone";
    EXPECT_GT(meanVolume(rig.home, *cam2), -50) << "the second phone's tone";

    const Rgb r = colourAt(rig.home, *cam1, c1.video / 2), bl = colourAt(rig.home, *cam2, c2.video / 2);
    EXPECT_GT(r.r, 200);
    EXPECT_LT(std::max(r.g, r.b), 60) << "camera 1 is the red phone";
    EXPECT_GT(bl.b, 200);
    EXPECT_LT(std::max(bl.r, bl.g), 60) << "camera 2 is the blue phone";
}

TEST_F(TakeRoad, ATakeCutByAKillIsDeliveredByTheNextStart) {
    const auto began = record();
    std::this_thread::sleep_for(std::chrono::seconds(6));
    // Killed as soon as the program's writer lands its next fragment: every
    // fragment whole at the kill must come back.
    const int before = programFragments();
    ASSERT_TRUE(test::waitFor([&] { return programFragments() > before; }, 30));
    const double recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    rig.app->stop(SIGKILL);
    ASSERT_TRUE(rig.app->wait(20));
    for (auto* p : {a.get(), b.get()}) p->stop(SIGINT);
    const auto folders = takeFolders(takes);
    ASSERT_EQ(folders.size(), 1u);
    ASSERT_TRUE(fs::exists(folders[0] / ".parts"));
    // What each file's parts held whole at the kill, as a file of its own.
    const std::string names[] = {"– Program", "– Camera 1", "– Camera 2"};
    std::map<std::string, double> wholeSeconds;
    for (const auto& name : names) {
        for (const auto& part : partsOf(name)) {
            const std::string torn = contents(part);
            const fs::path whole = rig.home / "whole-at-kill.mp4";
            std::ofstream(whole, std::ios::binary | std::ios::trunc) << torn.substr(0, closedFragments(torn).second);
            wholeSeconds[name] += probe(rig.home, whole).video;
        }
    }
    ASSERT_GT(wholeSeconds["– Program"], 0);
    EXPECT_TRUE(filesIn(folders[0]).empty()) << "nothing was delivered before the kill";

    rig.start();
    ASSERT_TRUE(test::waitFor(
        [&] { return rig.app->err().find("left by an earlier session were delivered") != std::string::npos; }, 120))
        << rig.app->err();
    const auto files = filesIn(folders[0]);
    ASSERT_EQ(files.size(), 3u) << rig.app->err();
    for (const auto& f : files) {
        SCOPED_TRACE(f.filename().string());
        const Probe pr = probe(rig.home, f);
        EXPECT_GT(pr.audio, 0);
        EXPECT_GT(pr.video, 0);
        // Every whole fragment comes back; how much that is depends on how
        // well the writers kept up on this machine.
        for (const auto& name : names) {
            if (contains(f, name)) {
                EXPECT_GE(pr.video, wholeSeconds[name] - 0.05) << "every whole fragment was delivered";
            }
        }
        if (contains(f, "– Program")) RecordProperty("secondsLostAtKill", std::to_string(recorded - pr.video));
    }
    EXPECT_FALSE(fs::exists(folders[0] / ".parts"));
}

// Each phone keeps its own copy of a take on the computer's order. The app
// is killed during the take, so no stop comes; when it starts again, the
// phone ends its copy and keeps what it holds instead of copying on into a
// take the new run knows nothing of, while a take of the new run gets a copy
// of its own.
TEST_F(TakeRoad, APhonesCopyEndsWhenTheAppStartsAgain) {
    // The take and the folder of the phone's copy, from its line.
    auto copyOf = [&](size_t from) -> std::optional<std::pair<std::string, fs::path>> {
        const std::string out = a->out(), head = "record: take ", tail = " recording; a copy goes to ";
        const size_t at = out.find(head, from), mid = out.find(tail, from);
        if (at == std::string::npos || mid == std::string::npos) return std::nullopt;
        const size_t folder = mid + tail.size();
        return std::pair{out.substr(at + head.size(), mid - at - head.size()),
                         fs::path(out.substr(folder, out.find('\n', folder) - folder))};
    };
    auto kept = [](const fs::path& folder) {
        size_t n = 0;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec)) n += e.is_regular_file();
        return n;
    };
    record();
    ASSERT_TRUE(test::waitFor([&] { return copyOf(0) && kept(copyOf(0)->second) >= 3; }, 60)) << a->all() << rig.app->err();
    const auto [take, folder] = *copyOf(0);

    rig.app->stop(SIGKILL);
    ASSERT_TRUE(rig.app->wait(20));
    const size_t before = a->out().size();
    rig.restartApp();
    const std::string ended = "record: take " + take + " ended, the computer's Mirola started again; ";
    ASSERT_TRUE(test::waitFor([&] { return a->out().find(ended, before) != std::string::npos; }, 60))
        << a->all() << rig.app->err();
    const std::string out = a->out();
    const size_t count = out.find(ended, before) + ended.size();
    EXPECT_EQ(out.substr(count, out.find(' ', count) - count), std::to_string(kept(folder))) << out;

    // A take of the new run: the phone copies it into a folder of its own,
    // and the old copy stays as it ended.
    const size_t held = kept(folder);
    ASSERT_TRUE(test::waitFor([&] { return state().value("canRecord", false); }, 60)) << rig.app->err();
    record();
    ASSERT_TRUE(test::waitFor([&] { return copyOf(count) && kept(copyOf(count)->second) >= 3; }, 60)) << a->all();
    EXPECT_NE(copyOf(count)->first, take);
    EXPECT_EQ(kept(folder), held) << "pictures went on into the ended copy";
}

// The first phone's picture flips between white and black once a second,
// with a beep at each flip; the second sends black pictures and no sound.
class TakeFlip : public TakeRoad {
protected:
    std::vector<std::string> sends(int phone) override {
        const fs::path pictures = rig.home / ("pictures-" + std::to_string(phone));
        fs::create_directories(pictures);
        // 10 white pictures and 10 black ones at 10 a second: a flip at each
        // second, on the phone's clock as its sound is.
        for (int k = 0; k < 20; ++k) {
            const uint8_t shade = phone == 0 && k < 10 ? 255 : 0;
            const std::vector<uint8_t> pixels(size_t(640) * 360 * 3, shade);
            const auto jpeg = test::jpegOf(pixels.data(), 640, 0, 360, TJPF_RGB);
            char name[16];
            std::snprintf(name, sizeof name, "%02d.jpg", k);
            std::ofstream(pictures / name, std::ios::binary)
                .write(reinterpret_cast<const char*>(jpeg.data()), std::streamsize(jpeg.size()));
        }
        if (phone != 0) return {"--pictures", pictures.string(), "--fps", "10"};
        // Two seconds of sound, repeated as the pictures are: 80 ms of 1 kHz
        // from each second on, silence between.
        std::vector<int16_t> samples(96000, 0);
        for (int second = 0; second < 2; ++second)
            for (int i = 0; i < 48 * 80; ++i)
                samples[size_t(second * 48000 + i)] = int16_t(std::lround(16000 * std::sin(2 * M_PI * 1000 * i / 48000.0)));
        const fs::path wav = rig.home / "beeps.wav";
        writeWav(wav, samples);
        return {"--pictures", pictures.string(), "--fps", "10", "--sound", wav.string()};
    }
    static void writeWav(const fs::path& path, const std::vector<int16_t>& samples) {
        std::ofstream out(path, std::ios::binary);
        const auto le = [&](uint32_t v, int bytes) {
            for (int i = 0; i < bytes; ++i) out.put(char(v >> (8 * i) & 0xFF));
        };
        const uint32_t data = uint32_t(samples.size() * 2);
        out << "RIFF";
        le(36 + data, 4);
        out << "WAVEfmt ";
        le(16, 4), le(1, 2), le(1, 2), le(48000, 4), le(96000, 4), le(2, 2), le(16, 2);
        out << "data";
        le(data, 4);
        for (const int16_t s : samples) le(uint16_t(s), 2);
    }
};

// Sound and pictures of one moment stand together in every file of a take:
// the program's pictures carry the time of the phones' pictures they were
// made from, as the camera's copy places its own, and the sound is placed
// when it reached the computer, as the pictures are. A beep lands within
// what a viewer takes for together (sound at most 45 ms before its picture,
// 125 ms after), however late the program was composed.
TEST_F(TakeFlip, SoundAndPicturesOfOneMomentStandTogetherInEveryFile) {
    record();
    // Long enough that a busy computer's holes in the program leave flips
    // enough to judge.
    ASSERT_TRUE(test::waitFor([&] { return programFragments() >= 6; }, 90)) << rig.app->err();
    auto stopped = act("/remote/do?act=stop");
    EXPECT_EQ(stopped.value("ok", false), true) << stopped.dump();
    ASSERT_TRUE(test::waitFor([&] { return rig.app->err().find("file(s) saved in") != std::string::npos; }, 120))
        << rig.app->err();
    const auto folders = takeFolders(takes);
    ASSERT_EQ(folders.size(), 1u);
    // The copy first: where the program's file let pictures go before a
    // flip, that flip counts at the moment of its hole nearest the copy's.
    std::vector<fs::path> files;
    for (const auto& file : filesIn(folders[0]))
        if (!contains(file, "– Camera 2")) files.push_back(file);  // the black phone: no flip, no beep
    std::stable_partition(files.begin(), files.end(), [](const fs::path& f) { return !contains(f, "– Program"); });
    std::map<std::string, double> medians;
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        const bool program = contains(file, "– Program");
        const auto found = taketest::flipsAndBeeps(file);
        ASSERT_EQ(found.error, "");
        std::optional<double> reference;
        if (program && medians.count("camera")) reference = medians["camera"];
        const auto each = taketest::offsets(found, reference);
        std::string list;
        for (const double o : each) list += " " + std::to_string(int(std::lround(o * 1000)));
        std::string holes;
        for (const auto& flip : found.flips)
            if (flip.at - flip.before > taketest::timedHole)
                holes += " " + std::to_string(int(std::lround((flip.at - flip.before) * 1000)));
        std::cerr << file.filename().string() << ": " << found.flips.size() << " flips, " << found.beeps.size()
                  << " beeps, beep after flip (ms):" << list << (holes.empty() ? "" : "; flips after a hole (ms):")
                  << holes << "\n";
        ASSERT_GE(each.size(), 4u) << "flips with their beep";
        const double median = taketest::median(each);
        medians[program ? "program" : "camera"] = median;
        RecordProperty(program ? "programOffsetMs" : "cameraOffsetMs", std::to_string(int(std::lround(median * 1000))));
        EXPECT_GT(median, -0.045) << "the sound comes before its picture";
        EXPECT_LT(median, 0.125) << "the sound comes after its picture";
    }
    ASSERT_EQ(medians.size(), 2u) << "the program and the flipping phone's copy";
    EXPECT_NEAR(medians["program"], medians["camera"], 0.035) << "the program keeps the copy's timing";
}

// The same app and phones beside a private sound server with the plug-in
// installed, "Mirola Mic" published and a program recording it: a quit then
// also ends the sound server's connection, the plug-in's queues and the
// pullers that feed it.
class TakeRoadQuit : public TakeRoad, public ::testing::WithParamInterface<PrivateSoundServer::Kind> {
protected:
    TakeRoadQuit() : server(GetParam()) {}
    void SetUp() override {
        if (!server.answers()) GTEST_SKIP() << PrivateSoundServer::label(GetParam()) << " cannot start here";
        const auto env = server.environment();
        rig.extra.insert(rig.extra.end(), env.begin(), env.end());
        const fs::path plugins = rig.home / "data" / "Plug-Ins" / "HAL";
        fs::create_directories(plugins);
        fs::copy(MIROLA_MIC_BUNDLE_PATH, plugins / "MirolaMic.driver", fs::copy_options::recursive);
        TakeRoad::SetUp();
    }
    // "Mirola Mic" is published and a program records it.
    void listen() {
        ASSERT_TRUE(test::waitFor([&] { return rig.app->err().find("published for every program") != std::string::npos; },
                                  60))
            << rig.app->err();
        recorder = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{"/usr/bin/parec", "--raw", "--format=s16le", "--rate=48000", "--channels=2",
                                     "--device=mirola_virtual_mic", (rig.home / "mic.raw").string()},
            server.environment());
        ASSERT_TRUE(test::waitFor([&] {
            std::error_code ec;
            return fs::file_size(rig.home / "mic.raw", ec) > 48000 * 4 / 2;
        }, 60)) << "nothing recorded from Mirola Mic";
    }

    // The take recorded since `before` is in its folder whole: the program
    // and each camera, with pictures and sound.
    void expectDelivered(const std::vector<fs::path>& before) {
        auto folders = takeFolders(takes);
        std::erase_if(folders, [&](const fs::path& f) { return std::find(before.begin(), before.end(), f) != before.end(); });
        ASSERT_EQ(folders.size(), 1u);
        EXPECT_FALSE(fs::exists(folders[0] / ".parts")) << "every part was delivered";
        const auto files = filesIn(folders[0]);
        ASSERT_EQ(files.size(), 3u) << folders[0];
        for (const auto& f : files) {
            SCOPED_TRACE(f.filename().string());
            const Probe p = probe(rig.home, f);
            EXPECT_GT(p.video, 0);
            EXPECT_GT(p.audio, 0);
        }
    }

    PrivateSoundServer server;
    std::unique_ptr<test::ChildProcess> recorder;
};

std::string kindLabel(const ::testing::TestParamInfo<PrivateSoundServer::Kind>& info) {
    return PrivateSoundServer::label(info.param);
}

INSTANTIATE_TEST_SUITE_P(Servers, TakeRoadQuit,
                         ::testing::Values(PrivateSoundServer::Kind::pulseaudio, PrivateSoundServer::Kind::pipewire),
                         kindLabel);

// A quit by SIGTERM while both phones send pictures and sound, a program
// records "Mirola Mic" and a take records, a few times over: the take is
// finished and delivered first, then every service is stopped and joined
// before main returns, so nothing runs on while the process's exit tears
// down what the services used. The app leaves with success within its
// bound, and without a sanitizer's word in a sanitizer build (a report there
// also ends it with a failure status). MIROLA_TEST_QUIT_ROUNDS asks for more
// rounds by hand.
TEST_P(TakeRoadQuit, AQuitWhileRecordingDeliversTheTakeAndStopsEveryService) {
    const char* given = std::getenv("MIROLA_TEST_QUIT_ROUNDS");
    const int rounds = given ? std::max(1, std::atoi(given)) : 2;
    constexpr double latest = Termination::latest;  // after the signal, whatever happens
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 0) {
            rig.restartApp();
            ASSERT_TRUE(cameras(2)) << rig.app->err();
            ASSERT_TRUE(test::waitFor([&] { return state().value("canRecord", false); }, 60)) << rig.app->err();
        }
        listen();
        const auto before = takeFolders(takes);
        record();
        // Recorded until the program's writer landed pictures.
        ASSERT_TRUE(test::waitFor([&] { return programFragments() >= 1; }, 90)) << rig.app->err();
        rig.app->stop(SIGTERM);
        const auto signalled = std::chrono::steady_clock::now();
        ASSERT_EQ(rig.app->wait(latest + 30), 0) << rig.app->err();
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count(), latest + 5);
        recorder.reset();

        const std::string log = rig.app->err();
        if (std::getenv("MIROLA_TEST_SHOW_LOG")) std::cerr << log;
        EXPECT_NE(log.find("Mirola take: quitting while recording; the take is finished first"), std::string::npos) << log;
        EXPECT_NE(log.find("Mirola take: 3 file(s) saved in"), std::string::npos) << log;
        EXPECT_NE(log.find("Mirola: every service stopped"), std::string::npos) << log;
        for (const char* word : {"let go", "took too long", "still running", "Sanitizer", "runtime error"})
            EXPECT_EQ(log.find(word), std::string::npos) << word << "\n" << log;

        expectDelivered(before);
    }
}

// A quit while the sound server stands still (stopped, as a hung server or
// one held in a debugger is), a program recording "Mirola Mic" and a take
// recording: every call to the server on the way out waits in vain, and
// together they cost the way out only its budget for them. The app leaves
// with success, well inside its bound, the take saved.
TEST_P(TakeRoadQuit, AQuitWhileTheSoundServerStandsStillLeavesWellInsideTheBound) {
    listen();
    const auto before = takeFolders(takes);
    record();
    ASSERT_TRUE(test::waitFor([&] { return programFragments() >= 1; }, 90)) << rig.app->err();
    // The whole server: PipeWire's daemon too, which its PulseAudio server
    // and the app's own PipeWire clients wait on.
    struct Stopped {
        std::vector<pid_t> pids;
        ~Stopped() {
            for (const pid_t pid : pids) ::kill(pid, SIGCONT);
        }
    } stopped;
    for (const pid_t pid : {server.pulsePid(), server.daemonPid()})
        if (pid > 0 && ::kill(pid, SIGSTOP) == 0) stopped.pids.push_back(pid);
    ASSERT_FALSE(stopped.pids.empty());
    rig.app->stop(SIGTERM);
    ASSERT_TRUE(test::waitFor([&] { return rig.app->err().find("file(s) saved in") != std::string::npos; },
                              Termination::latest + 30))
        << rig.app->err();
    const auto saved = std::chrono::steady_clock::now();
    // A forced exit, at the bound, ends with a failure status.
    ASSERT_EQ(rig.app->wait(Termination::latest + 30), 0) << rig.app->err();
    const double wayOut = std::chrono::duration<double>(std::chrono::steady_clock::now() - saved).count();
    RecordProperty("wayOutSeconds", std::to_string(wayOut));
    // Its budget for the server, and what a loaded machine adds to stopping
    // the services.
    EXPECT_LT(wayOut, Termination::serverCallsWithin + 10) << rig.app->err();
    recorder.reset();
    const std::string log = rig.app->err();
    EXPECT_NE(log.find("Mirola: every service stopped"), std::string::npos) << log;
    for (const char* word : {"let go", "took too long", "still running"})
        EXPECT_EQ(log.find(word), std::string::npos) << word << "\n" << log;
    expectDelivered(before);
}

}  // namespace
