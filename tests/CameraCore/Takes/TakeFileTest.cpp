// Takes written by the real sink (FFmpeg, x264) and read back with ffprobe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>

#include "CameraCore/Takes/TakeRepair.h"
#include "CameraCore/Takes/TakeWriter.h"
#include "Platform/Clock/Clock.h"
#include "Platform/MediaWriter/FFmpegMediaWriter.h"
#include "tests/CameraCore/Takes/TakeFixtures.h"
#include "tests/CameraCore/Takes/VantryTakeFixtures.h"
#include "tests/Support/ChildProcess.h"
#include "tests/Support/WaitFor.h"

namespace mirola {
namespace {
namespace fs = std::filesystem;

std::vector<uint8_t> readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> boxTypes(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& box : TakeRepair::boxes(readAll(path))) out.push_back(box.type);
    return out;
}

int wholeFragments(const std::string& path) {
    const auto bytes = readAll(path);
    const auto found = TakeRepair::boxes(bytes);
    int n = 0;
    for (size_t i = 0; i + 1 < found.size(); ++i)
        if (found[i].type == "moof" && found[i + 1].type == "mdat" && found[i + 1].end <= int64_t(bytes.size())) ++n;
    return n;
}

struct Packet {
    double time;
    int64_t pos;
    bool key;
};

// A part's pictures as ffprobe lists them, in file order.
std::vector<Packet> videoPackets(const std::string& path) {
    const auto listed = test::run({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                   "packet=pts_time,pos,flags", "-of", "csv=p=0", path});
    std::vector<Packet> packets;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
        const auto a = line.find(','), b = line.find(',', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        packets.push_back({std::stod(line.substr(0, a)), std::stoll(line.substr(a + 1, b - a - 1)),
                           line.substr(b + 1).find('K') != std::string::npos});
    }
    return packets;
}

class TakeFileTest : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("mirola-takefile-" + std::to_string(::getpid()) + "-" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Writes `seconds` of pictures and a tone as fast as the sink takes them.
    std::vector<std::string> write(const std::string& name, TakeSettings settings, bool nv12, int width, int height,
                                   double seconds) {
        TakeWriter::Config config;
        config.firstPart = (dir_ / name).string();
        config.settings = settings;
        config.metadata = TakeMetadata::start(std::chrono::system_clock::from_time_t(1797284730));
        FFmpegWriterTuning tuning;
        tuning.maxPendingVideo = 1000;  // a test feeds faster than real time
        tuning.maxPendingSound = 1000;
        config.factory = ffmpegWriterFactory(tuning);
        auto made = TakeWriter::make(config);
        EXPECT_TRUE(made.writer);
        if (!made.writer) return {};
        const double t0 = clocks::uptime();
        const int pictures = int(std::lround(seconds * 30));
        for (int i = 0; i < pictures; ++i) {
            const double t = t0 + i / 30.0;
            // 1600 samples is one picture's worth of sound at 48 kHz.
            made.writer->appendSound(test::tone(int64_t(i) * 1600, 1600), t);
            made.writer->appendVideo(nv12 ? test::patternNV12(width, height, i) : test::patternFrame(width, height, i), t);
        }
        std::mutex mutex;
        std::optional<std::vector<std::string>> parts;
        made.writer->finish([&](std::vector<std::string> p) {
            std::lock_guard lock(mutex);
            parts = std::move(p);
        });
        EXPECT_TRUE(test::waitFor([&] {
            std::lock_guard lock(mutex);
            return parts.has_value();
        }, 120));
        std::lock_guard lock(mutex);
        return parts.value_or(std::vector<std::string>{});
    }

    // A sink of its own (no part writer) writing `name` from time 0, with
    // a copy's mono sound.
    std::unique_ptr<MediaWriter> sinkFor(const std::string& name, const TakeSettings& take, int width, int height,
                                         PictureLayout layout, const FFmpegWriterTuning& tuning) {
        MediaWriterSettings settings;
        settings.encode = take.videoSettings(width, height, layout);
        settings.sound = take.audioSettings(48000, 1);
        auto made = makeFFmpegWriter((dir_ / name).string(), settings, tuning);
        EXPECT_TRUE(made.writer && made.writer->startWriting(0));
        return std::move(made.writer);
    }
    static void finish(MediaWriter& sink) {
        std::promise<void> finished;
        sink.finish([&] { finished.set_value(); });
        ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
    }

    // A camera copy's writer that takes whatever a test hands it at once.
    std::shared_ptr<TakeWriter> cameraWriter(const std::string& name) {
        TakeWriter::Config config;
        config.firstPart = (dir_ / name).string();
        config.settings = TakeSettings::camera();
        FFmpegWriterTuning tuning;
        tuning.maxPendingVideo = tuning.maxPendingSound = 100000;
        config.factory = ffmpegWriterFactory(tuning);
        return TakeWriter::make(config).writer;
    }
    static std::vector<std::string> finish(TakeWriter& writer) {
        auto finished = std::make_shared<std::promise<std::vector<std::string>>>();
        writer.finish([finished](std::vector<std::string> p) { finished->set_value(std::move(p)); });
        auto future = finished->get_future();
        if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
            ADD_FAILURE() << "the writer did not finish";
            return {};
        }
        return future.get();
    }

    fs::path dir_;
};

TEST_F(TakeFileTest, programFileIsFragmentedH264AndAacWithItsCreationDate) {
    const auto parts = write("Program.mp4", TakeSettings::program(), false, 640, 360, 3.0);
    ASSERT_EQ(parts, std::vector<std::string>{(dir_ / "Program.mp4").string()});
    auto p = test::probe(parts[0]);
    EXPECT_EQ(p["stream0.codec_name"], "h264");
    EXPECT_EQ(p["stream0.width"], "640");
    EXPECT_EQ(p["stream0.height"], "360");
    EXPECT_EQ(p["stream0.r_frame_rate"], "30/1");
    EXPECT_EQ(p["stream0.has_b_frames"], "0");
    EXPECT_EQ(p["stream0.color_primaries"], "bt709");
    EXPECT_EQ(p["stream0.color_space"], "bt709");
    EXPECT_EQ(p["stream0.color_range"], "tv");
    EXPECT_EQ(p["stream1.codec_name"], "aac");
    EXPECT_EQ(p["stream1.profile"], "LC");
    EXPECT_EQ(p["stream1.sample_rate"], "48000");
    EXPECT_EQ(p["stream1.channels"], "1");
    EXPECT_NEAR(std::stod(p["format.duration"]), 3.0, 1.0 / 30);
    EXPECT_NEAR(std::stod(p["stream0.duration"]), 3.0, 1.0 / 30);
    EXPECT_EQ(p["format.tags.creation_time"], "2026-12-14T21:45:30.000000Z");
    // One fragment per 2 s: two for 3 s, each data box after its header.
    auto types = boxTypes(parts[0]);
    if (!types.empty() && types.back() == "mfra") types.pop_back();
    EXPECT_EQ(types, (std::vector<std::string>{"ftyp", "moov", "moof", "mdat", "moof", "mdat"}));
}

TEST_F(TakeFileTest, cameraCopyFromNV12InAQuickTimeMovie) {
    const auto parts = write("Copy.MOV", TakeSettings::camera(), true, 320, 240, 1.0);
    ASSERT_EQ(parts.size(), 1u);
    auto p = test::probe(parts[0]);
    EXPECT_NE(p["format.format_name"].find("mov"), std::string::npos);
    EXPECT_EQ(p["format.nb_streams"], "2");
    EXPECT_EQ(p["stream0.codec_name"], "h264");
    EXPECT_EQ(p["stream0.width"], "320");
    EXPECT_EQ(p["stream0.height"], "240");
    EXPECT_NEAR(std::stod(p["format.duration"]), 1.0, 1.0 / 30);
    EXPECT_EQ(p["format.tags.creation_time"], "2026-12-14T21:45:30.000000Z");
}

TEST_F(TakeFileTest, soundAndPicturesKeepTheirTimesWhicheverReachesTheFileFirst) {
    // Pictures from 0.1 s, grey until 1.3 s and white after; a ramp of sound
    // from 0. Pictures handed over before the sound encoder has its first
    // frames reach the file first: they must not move the sound.
    const auto grey = test::solidBuffer(320, 180, {128, 128, 128});
    const auto white = test::solidBuffer(320, 180, {235, 235, 235});
    const auto frame = [](const std::shared_ptr<PixelBuffer>& buffer) {
        VideoFrame f;
        f.layout = PictureLayout::bgra;
        f.width = int(buffer->width());
        f.height = int(buffer->height());
        f.planes[0] = buffer->data();
        f.strides[0] = int(buffer->bytesPerRow());
        f.keep = buffer;
        return f;
    };
    for (const bool pictureFirst : {true, false}) {
        SCOPED_TRACE(pictureFirst ? "a picture first" : "sound first");
        const std::string path = (dir_ / (std::string(pictureFirst ? "picture" : "sound") + ".mp4")).string();
        MediaWriterSettings settings;
        settings.encode = TakeSettings::camera().videoSettings(320, 180, PictureLayout::bgra);
        settings.sound = TakeSettings::camera().audioSettings(48000, 1);
        FFmpegWriterTuning tuning;
        tuning.maxPendingVideo = tuning.maxPendingSound = 1000;
        auto made = makeFFmpegWriter(path, settings, tuning);
        ASSERT_TRUE(made.writer);
        auto& sink = *made.writer;
        ASSERT_TRUE(sink.startWriting(0));
        if (pictureFirst) {
            for (int k = 10; k < 22; k += 3) ASSERT_TRUE(sink.appendVideo(frame(grey), k * 0.01));
        }
        for (int k = 0; k < 200; ++k) {
            const double t = k * 0.01;
            auto samples = std::make_shared<std::vector<float>>(test::ramp(int64_t(k) * 480, 480));
            ASSERT_TRUE(sink.appendSound(SoundBlock{samples, 48000, 1}, t));
            if (k >= 10 && k % 3 == 1 && (k >= 22 || !pictureFirst)) {
                ASSERT_TRUE(sink.appendVideo(frame(k >= 130 ? white : grey), t));
            }
        }
        std::promise<void> finished;
        sink.finish([&] { finished.set_value(); });
        ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
        const auto change = test::firstTimeOf(path, {235, 235, 235});
        ASSERT_TRUE(change);
        const auto sound = test::soundOf(path);
        const size_t at = size_t(*change * 48000);
        ASSERT_LT(at, sound.size());
        // 1.3 s into the ramp, which wraps every 0.5 s.
        EXPECT_NEAR(sound[at], 0.3, 0.005) << "change at " << *change << " s";
    }
}

TEST_F(TakeFileTest, picturesLongBeforeAnySoundAreAllKept) {
    // More pictures than wait for the first sound: the ones past the wait go
    // on in order after those that waited, none lost.
    const auto grey = test::solidBuffer(320, 180, {128, 128, 128});
    VideoFrame f;
    f.layout = PictureLayout::bgra;
    f.width = int(grey->width());
    f.height = int(grey->height());
    f.planes[0] = grey->data();
    f.strides[0] = int(grey->bytesPerRow());
    f.keep = grey;
    FFmpegWriterTuning tuning;
    tuning.maxPendingVideo = tuning.maxPendingSound = 1000;
    auto sink = sinkFor("late-sound.mp4", TakeSettings::camera(), 320, 180, PictureLayout::bgra, tuning);
    ASSERT_TRUE(sink);
    for (int k = 0; k < 60; ++k) ASSERT_TRUE(sink->appendVideo(f, k / 30.0));
    for (int k = 0; k < 100; ++k) {
        auto samples = std::make_shared<std::vector<float>>(test::ramp(int64_t(k) * 480, 480));
        ASSERT_TRUE(sink->appendSound(SoundBlock{samples, 48000, 1}, 2.0 + k * 0.01));
    }
    finish(*sink);
    EXPECT_EQ(test::picturesOf(dir_ / "late-sound.mp4").size(), 60u);
}

TEST_F(TakeFileTest, theLastOfPicturesASecondApartEndsWithTheSound) {
    // A busy computer's program: a picture every 0.9 s, the sound whole to
    // 7.5 s. The last picture (at 7.2 s) lasts until the sound ends, not as
    // long as the one before it, so the pictures do not outlast the take.
    FFmpegWriterTuning tuning;
    tuning.maxPendingVideo = tuning.maxPendingSound = 1000;
    auto sink = sinkFor("sparse.mp4", TakeSettings::program(), 320, 180, PictureLayout::nv12, tuning);
    ASSERT_TRUE(sink);
    for (int k = 0; k < 750; ++k) {
        if (k % 90 == 0) {
            ASSERT_TRUE(sink->appendVideo(test::patternNV12(320, 180, k), k * 0.01));
        }
        ASSERT_TRUE(sink->appendSound(test::tone(int64_t(k) * 480, 480), k * 0.01));
    }
    finish(*sink);
    const fs::path path = dir_ / "sparse.mp4";
    auto p = test::probe(path);
    EXPECT_NEAR(std::stod(p["stream0.duration"]), std::stod(p["stream1.duration"]), 0.05);
    EXPECT_EQ(test::picturesOf(path).size(), 9u);
}

TEST_F(TakeFileTest, soundQueuedBehindPicturesStillBeingEncodedIsKeptWhole) {
    // A busy computer leaves the sink's thread seconds to encode the pictures
    // it has: the sound handed over meanwhile waits behind them, past the
    // queue's usual bound, and the file keeps all of it, however long the
    // thread takes over one picture. A block refused there would leave a
    // hole of silence in the file's sound.
    FFmpegWriterTuning tuning;
    tuning.maxPendingSound = 4;  // reached long before eight pictures are encoded
    tuning.stuckAfter = 0.001;   // shorter than any picture's encoding
    auto sink = sinkFor("slow-pictures.mp4", TakeSettings::camera(), 1280, 720, PictureLayout::nv12, tuning);
    ASSERT_TRUE(sink);
    for (int k = 0; k < tuning.maxPendingVideo; ++k)
        ASSERT_TRUE(sink->appendVideo(test::patternNV12(1280, 720, k), k / 30.0));
    for (int k = 0; k < 100; ++k) {
        ASSERT_TRUE(sink->readyForSound()) << "block " << k;
        ASSERT_TRUE(sink->appendSound(test::tone(int64_t(k) * 480, 480), k * 0.01)) << "block " << k;
    }
    finish(*sink);
    ASSERT_EQ(sink->status(), MediaWriterStatus::completed);
    // Every 10 ms of the tone is there (its level 0.21), away from the coder's edges.
    const auto sound = test::soundOf((dir_ / "slow-pictures.mp4").string());
    ASSERT_GE(sound.size(), size_t(48000 - 1024));
    for (size_t from = 1024; from + 480 <= 48000 - 2048; from += 480) {
        double sum = 0;
        for (size_t i = from; i < from + 480; ++i) sum += double(sound[i]) * sound[i];
        EXPECT_GT(std::sqrt(sum / 480), 0.15) << "at " << double(from) / 48000 << " s";
    }
}

// Pictures whose steps follow each run's pattern (seconds, repeated) for the
// run's length, each up to 13 ms late besides, as a phone's pictures arrive,
// with sound in 10 ms blocks throughout; then every picture and fragment of
// the part as ffprobe and the box walk see them. The patterns are those met
// in use: a catch-up step before a late picture, a rate that drops, a
// program composed on a busy core that stalls for most of a second.
struct KeyFrameCase {
    const char* name;
    std::vector<std::pair<std::vector<double>, double>> runs;
};

TEST_F(TakeFileTest, keyFramesAtMostTwoSecondsApartAndEveryFragmentStartsWithOneAtAnyPictureRate) {
    const auto rate = [](double perSecond, double seconds) {
        return std::pair<std::vector<double>, double>{{1.0 / perSecond}, seconds};
    };
    const std::vector<KeyFrameCase> cases = {
        {"5 a second", {rate(5, 8.0)}},
        {"10 a second", {rate(10, 8.0)}},
        {"30 a second", {rate(30, 8.0)}},
        {"changing mid-part", {rate(30, 1.3), rate(5, 2.9), rate(10, 2.1), rate(7, 1.7), rate(30, 1.0)}},
        {"stopping for 3 s", {rate(30, 2.5), {{3.0}, 3.0}, rate(10, 2.5)}},
        {"10 a second, a catch-up step before a late one", {{{0.1, 0.1, 0.099, 0.068, 0.133}, 12.0}}},
        {"5 a second, uneven", {{{0.2, 0.2, 0.21, 0.13, 0.26}, 12.0}}},
        {"30 a second, dropping to 8 and back",
         {rate(30, 1.93), rate(8, 1.1), rate(30, 1.87), rate(8, 1.2), rate(30, 1.95), rate(8, 1.3)}},
        {"a busy core", {{{0.033, 0.033, 0.034, 0.033, 0.033, 0.034, 0.033, 0.033, 0.034, 0.033, 0.033, 0.034, 0.033,
                            0.012, 0.74, 0.02},
                           12.0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto writer = cameraWriter(std::string(c.name) + ".mp4");
        ASSERT_TRUE(writer);
        std::vector<double> pictures;
        double at = 0.013;
        for (const auto& [steps, seconds] : c.runs) {
            const double end = at + seconds;
            for (size_t i = 0; at < end - 1e-9; at += steps[i++ % steps.size()])
                pictures.push_back(at + double((pictures.size() * 7) % 14) / 1000);
        }
        const double t0 = clocks::uptime();
        size_t next = 0;
        for (int k = 0; k * 0.01 < pictures.back() + 0.05; ++k) {
            writer->appendSound(test::tone(int64_t(k) * 480, 480), t0 + k * 0.01);
            for (; next < pictures.size() && pictures[next] < (k + 1) * 0.01; ++next)
                writer->appendVideo(test::patternNV12(320, 180, int(next)), t0 + pictures[next]);
        }
        const auto parts = finish(*writer);
        ASSERT_EQ(parts.size(), 1u);

        const auto packets = videoPackets(parts[0]);
        // The first picture makes the picture format known; the part opens
        // with the sound after it. The last one, which no picture followed,
        // is there too.
        ASSERT_EQ(packets.size(), pictures.size() - 1);
        ASSERT_TRUE(packets.front().key);
        // Each picture at its own time, however the fragments were cut (the
        // muxer moves the first one to 0 and lengthens it instead).
        for (size_t i = 1; i < packets.size(); ++i)
            EXPECT_NEAR(packets[i].time - packets[1].time, pictures[i + 1] - pictures[2], 1e-3) << "picture " << i;
        // Key frames as a player meets them, from the file's first picture
        // on: a gap over 2 s only where one step alone is longer.
        double lastKey = packets.front().time, longest = 0;
        for (size_t i = 1; i < packets.size(); ++i) {
            const bool paused = packets[i].time - packets[i - 1].time > 2.0;
            if (!paused) {
                EXPECT_LE(packets[i].time - lastKey, 2.0 + 1e-4) << "picture at " << packets[i].time << " s";
            }
            if (packets[i].key) {
                if (!paused) longest = std::max(longest, packets[i].time - lastKey);
                lastKey = packets[i].time;
            }
        }
        std::printf("%s: key frames at most %.4f s apart\n", c.name, longest);

        const auto bytes = readAll(parts[0]);
        std::vector<int64_t> moofs;
        for (const auto& box : TakeRepair::boxes(bytes))
            if (box.type == "moof") moofs.push_back(box.start);
        // Fragments of about 2 s: no fewer than the part's length allows.
        EXPECT_GE(moofs.size(), size_t(pictures.back() / 2.0));
        for (size_t f = 0; f < moofs.size(); ++f) {
            const int64_t end = f + 1 < moofs.size() ? moofs[f + 1] : int64_t(bytes.size());
            const auto first = std::find_if(packets.begin(), packets.end(),
                                            [&](const Packet& p) { return p.pos > moofs[f] && p.pos < end; });
            if (first == packets.end()) continue;  // sound only
            EXPECT_TRUE(first->key) << "fragment " << f << " starts at " << first->time << " s";
        }
    }
}

TEST_F(TakeFileTest, theLastPictureOfEachPartIsWrittenAtAPartChangeAndAtTheEnd) {
    // Pictures wait in the sink for the next one; a part that ends for a
    // new picture size, and the file's last part, still hold their last.
    auto writer = cameraWriter("Sizes.mp4");
    ASSERT_TRUE(writer);
    const double t0 = clocks::uptime();
    // 0.1 s apart: 320 x 180 up to 0.95 s, 640 x 360 after.
    for (int k = 0; k < 200; ++k) {
        writer->appendSound(test::tone(int64_t(k) * 480, 480), t0 + k * 0.01);
        if (k % 10 == 5) {
            const bool large = k > 100;
            writer->appendVideo(test::patternNV12(large ? 640 : 320, large ? 360 : 180, k), t0 + k * 0.01);
        }
    }
    const auto parts = finish(*writer);
    ASSERT_EQ(parts.size(), 2u);
    const auto first = videoPackets(parts[0]), second = videoPackets(parts[1]);
    // The very first picture only makes the size known; the first of the
    // new size waits for the part it starts.
    EXPECT_EQ(first.size(), 9u);   // 0.15 ... 0.95 s
    EXPECT_EQ(second.size(), 10u);  // 1.05 ... 1.95 s
    // From each part's second picture (the muxer moves the first to 0) to
    // its last.
    ASSERT_GE(first.size(), 2u);
    ASSERT_GE(second.size(), 2u);
    EXPECT_NEAR(first.back().time - first[1].time, 0.7, 1e-3);
    EXPECT_NEAR(second.back().time - second[1].time, 0.8, 1e-3);
}

TEST_F(TakeFileTest, partKilledMidWritePlaysToItsLastWholeFragmentAfterRepair) {
    const std::string path = (dir_ / "Crash.mp4").string();
    test::ChildProcess child({MIROLA_TAKE_WRITER_CHILD, path}, test::ChildProcess::Talk{});
    ASSERT_EQ(child.readLine(), "writing");
    ASSERT_TRUE(test::waitFor([&] { return wholeFragments(path) >= 2; }, 120));
    child.kill();

    const auto before = fs::file_size(path);
    const auto cut = TakeRepair::cutToClosedFragments(path);
    ASSERT_TRUE(cut.kept);
    // The pictures its whole fragments list are the ones a player finds.
    ASSERT_TRUE(cut.pictures);
    EXPECT_EQ(*cut.pictures, int64_t(videoPackets(path).size()));
    EXPECT_EQ(TakeRepair::pictures(readAll(path)), cut.pictures);
    EXPECT_LE(fs::file_size(path), before);
    const auto types = boxTypes(path);
    ASSERT_GE(types.size(), 6u);
    EXPECT_EQ(types.back(), "mdat");

    const auto decoded = test::run({"ffmpeg", "-v", "error", "-xerror", "-i", path, "-f", "null", "-"});
    EXPECT_EQ(decoded.status, 0);
    auto p = test::probe(path);
    EXPECT_EQ(p["format.nb_streams"], "2");
    // Two whole fragments: each ends at a key frame, the last picture
    // before the next (1/30 s on) would pass 2 s.
    EXPECT_GE(std::stod(p["format.duration"]), 2 * (2.0 - 1.0 / 30));
}

}  // namespace
}  // namespace mirola
