// Takes written by the real sink (FFmpeg, x264) and read back with ffprobe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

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
    const std::string path = (dir_ / "late-sound.mp4").string();
    MediaWriterSettings settings;
    settings.encode = TakeSettings::camera().videoSettings(320, 180, PictureLayout::bgra);
    settings.sound = TakeSettings::camera().audioSettings(48000, 1);
    FFmpegWriterTuning tuning;
    tuning.maxPendingVideo = tuning.maxPendingSound = 1000;
    auto made = makeFFmpegWriter(path, settings, tuning);
    ASSERT_TRUE(made.writer);
    auto& sink = *made.writer;
    ASSERT_TRUE(sink.startWriting(0));
    for (int k = 0; k < 60; ++k) ASSERT_TRUE(sink.appendVideo(f, k / 30.0));
    for (int k = 0; k < 100; ++k) {
        auto samples = std::make_shared<std::vector<float>>(test::ramp(int64_t(k) * 480, 480));
        ASSERT_TRUE(sink.appendSound(SoundBlock{samples, 48000, 1}, 2.0 + k * 0.01));
    }
    std::promise<void> finished;
    sink.finish([&] { finished.set_value(); });
    ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_EQ(test::picturesOf(path).size(), 60u);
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
    EXPECT_LE(fs::file_size(path), before);
    const auto types = boxTypes(path);
    ASSERT_GE(types.size(), 6u);
    EXPECT_EQ(types.back(), "mdat");

    const auto decoded = test::run({"ffmpeg", "-v", "error", "-xerror", "-i", path, "-f", "null", "-"});
    EXPECT_EQ(decoded.status, 0);
    auto p = test::probe(path);
    EXPECT_EQ(p["format.nb_streams"], "2");
    EXPECT_GE(std::stod(p["format.duration"]), 4.0 - 1.0 / 30);
}

}  // namespace
}  // namespace mirola
