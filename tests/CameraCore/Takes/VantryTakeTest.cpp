// The Vantry take on real files through the real FFmpeg writer: program and
// camera copies on one sound timeline, seating, silence, the full-disk rule;
// and its timing rules as tables.
#include "CameraCore/Takes/VantryTake.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <atomic>
#include <fstream>
#include <iterator>
#include <set>

#include "CameraCore/Camera/Compositor.h"
#include "CameraCore/TestKit/TestPattern.h"
#include "tests/CameraCore/Takes/FakeSink.h"
#include "Platform/Log/Log.h"
#include "Platform/MediaWriter/FFmpegMediaWriter.h"
#include "Platform/Paths/MoveNoReplace.h"
#include "tests/CameraCore/Takes/VantryTakeFixtures.h"
#include "tests/Support/WaitFor.h"

namespace mirola {
namespace {
namespace fs = std::filesystem;
using test::Colour;

const std::string dash = " \xE2\x80\x93 ";
const auto start = std::chrono::system_clock::from_time_t(1797284730);  // "14 Dec 21.45" in UTC
const std::string prefix = "Mirola 14 Dec 21.45" + dash;

class VantryTakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("mirola-vantrytake-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    std::shared_ptr<VantryTake> make(RecordChoice choice, VantryTake::Options options = {}) {
        auto made = VantryTake::make(choice, start, MacTakeFolder(root_), std::move(options));
        EXPECT_TRUE(made.take) << made.error.message();
        return made.take;
    }

    fs::path root_;
};

std::set<std::string> fileNames(const std::vector<fs::path>& files) {
    std::set<std::string> out;
    for (const auto& f : files) out.insert(f.filename().string());
    return out;
}

TEST_F(VantryTakeTest, programAndOneCopyPerCameraOnOneSoundTimeline) {
    auto take = make(RecordChoice::programAndCameras);
    ASSERT_TRUE(take);
    EXPECT_EQ(take->folderURL(), root_ / ("Mirola 14 Dec 21.45"));
    const Colour programColour{200, 200, 60}, red{220, 40, 40}, blue{40, 60, 220};
    // At 1.5 s every picture changes colour: where the change lies on each
    // file's own sound shows whether pictures and sound share one timeline.
    const Colour programLater{200, 60, 200}, redLater{40, 200, 60}, blueLater{230, 230, 230};
    // Small pictures keep the test real time on a loaded machine; each copy
    // opens when its phone's picture size changes, as a phone's does when it
    // is asked for full-size pictures.
    const auto programPicture = test::solidBuffer(320, 180, programColour);
    const auto programPictureLater = test::solidBuffer(320, 180, programLater);
    const auto redJpeg = test::solidJpeg(320, 180, red), smallRed = test::solidJpeg(160, 90, red);
    const auto blueJpeg = test::solidJpeg(320, 180, blue), smallBlue = test::solidJpeg(160, 90, blue);
    const auto redLaterJpeg = test::solidJpeg(320, 180, redLater), blueLaterJpeg = test::solidJpeg(320, 180, blueLater);
    take->seat("phone-a", 1, "Front");
    take->seat("phone-b", 2, "Side");
    take->seat("phone-a", 1, "Front");  // held already: nothing
    // Phone a speaks (its own sound), phone b is silent; the mix ramps. Each
    // block is heard 50 ms before it comes.
    test::inRealTime(3.0, [&](int k, double t) {
        VantryTake::SoundParts parts{{"phone-a", test::ramp(int64_t(k) * 480, 480)}};
        take->sound(test::ramp(int64_t(k) * 480, 480), parts, t - 0.05);
        if (k % 3 == 0) {
            const bool later = k >= 150;
            // Each writer starts with the first picture after its first sound:
            // the program from the picture the copies open with.
            if (k > 0) take->program(later ? programPictureLater : programPicture, t);
            take->frame(test::phoneFrame(k == 0 ? smallRed : later ? redLaterJpeg : redJpeg, "phone-a", t));
            take->frame(test::phoneFrame(k == 0 ? smallBlue : later ? blueLaterJpeg : blueJpeg, "phone-b", t));
        }
    });
    const auto files = test::stopAndWait(*take);
    EXPECT_EQ(fileNames(files), (std::set<std::string>{prefix + "Program.mp4", prefix + "Camera 1 (Front).mp4",
                                                       prefix + "Camera 2 (Side).mp4"}));
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].filename().string(), prefix + "Program.mp4");
    EXPECT_EQ(test::stopAndWait(*take), files);  // stopping again gives the same files
    EXPECT_FALSE(fs::exists(take->folderURL() / ".parts"));

    const auto program = test::probe(files[0].string());
    const double length = test::number(program, "stream0.duration");
    EXPECT_NEAR(length, 3.0, 0.5);
    const Colour colours[] = {programColour, red, blue};
    const Colour later[] = {programLater, redLater, blueLater};
    // A block that comes late by less than the drift continues the sound
    // where it stands, so sound may lag its pictures by that much.
    const double inStep = VantryTake::soundDrift + 0.005;
    // Pictures the take let go on the way leave a file short at its end.
    const double dropped = 0.03 * double(take->framesDropped());
    std::optional<double> ends[2];
    std::vector<std::vector<float>> sounds;
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].filename().string());
        const auto p = test::probe(files[i].string());
        EXPECT_EQ(p.at("stream0.codec_name"), "h264");
        EXPECT_EQ(p.at("stream1.codec_name"), "aac");
        EXPECT_NEAR(test::number(p, "stream1.duration"), test::number(p, "stream0.duration"), 0.15 + dropped);
        // Each file holds its own camera: its colour, and its later colour
        // from the change on.
        const auto pictures = test::picturesOf(files[i]);
        const auto change = std::find_if(pictures.begin(), pictures.end(),
                                         [&](const test::Picture& q) { return test::near(q.colour, later[i]); });
        ASSERT_NE(change, pictures.end());
        const auto before = std::find_if(std::make_reverse_iterator(change), pictures.rend(),
                                         [&](const test::Picture& q) { return test::near(q.colour, colours[i]); });
        ASSERT_NE(before, pictures.rend()) << "no picture of its first colour before the change";
        sounds.push_back(test::soundOf(files[i]));
        if (i == 2) continue;  // b's copy is silent
        // The first picture of the later colour is tick 150's, or a later
        // one's when a loaded machine lost the pictures between it and the
        // last one of the first colour (a picture every third tick). The
        // sound heard there: the ramp of block tick + 5 (each block is heard
        // 50 ms before it comes), the mix in the program, a's own in its copy.
        const auto& sound = sounds.back();
        const size_t at = size_t(change->at * 48000);
        ASSERT_LT(at, sound.size());
        const int slots = std::max(1, int(std::lround((change->at - before->at) / 0.03)));
        int tick = 150;
        const auto off = [&](int k) { return test::rampDistance(sound[at], test::ramp(int64_t(k + 5) * 480, 1)[0]); };
        for (int k = 153; k < 150 + 3 * slots; k += 3)
            if (off(k) < off(tick)) tick = k;
        ASSERT_LE(off(tick), inStep) << "sound " << sound[at] << " at the change at " << change->at << " s, "
                                     << slots * 3 << " ticks after the last picture of the first colour";
        // On the take's time (when the change's tick is certain), the sound
        // of every file ends with the last block before the stop, however
        // late a copy started.
        if (slots == 1) ends[i] = tick * 0.01 - change->at + test::number(p, "stream1.duration");
    }
    if (ends[0] && ends[1]) {
        EXPECT_NEAR(*ends[1], *ends[0], 0.05);
    }
    // The mix in the program, phone a's own sound in its copy, silence in b's.
    EXPECT_GT(test::peak(sounds[0], 0.5, 2.5), 0.3f);
    EXPECT_GT(test::peak(sounds[1], 0.5, 2.5), 0.3f);
    EXPECT_LT(test::peak(sounds[2], 0.5, 2.5), 0.01f);
    EXPECT_EQ(take->framesRefused() + take->framesUndecodable() + take->soundDropped(), 0);
    EXPECT_EQ(take->failures(), 0);
}


TEST_F(VantryTakeTest, camerasSeatedLateUnseatedAndSeatedAgain) {
    auto take = make(RecordChoice::camerasOnly);
    ASSERT_TRUE(take);
    // Each camera turns its later colour half a second before its copy ends
    // (0.3 s for a's first seating), so where a file ends shows against its
    // own pictures, however late a loaded machine opened the copy.
    const Colour red{220, 40, 40}, green{40, 200, 60}, redLater{40, 60, 220}, greenLater{200, 60, 200};
    const auto redJpeg = test::solidJpeg(320, 180, red), smallRed = test::solidJpeg(160, 90, red);
    const auto redLaterJpeg = test::solidJpeg(320, 180, redLater);
    const auto greenPicture = test::solidBuffer(320, 180, green), smallGreen = test::solidBuffer(160, 90, green);
    const auto greenLaterPicture = test::solidBuffer(320, 180, greenLater);
    const std::string mac = "computer-camera";
    bool aSeated = false, macSeated = false, aFresh = false, macFresh = false;
    test::inRealTime(3.0, [&](int k, double t) {
        // Phone a from the start, the computer's camera from 1 s; a leaves at
        // 1.5 s and comes back at 2 s with its microphone switched off.
        if (k == 0 || k == 200) {
            take->seat("phone-a", 1, "A");
            aSeated = aFresh = true;
        }
        if (k == 100) {
            take->seat(mac, 2, "Mac");
            macSeated = macFresh = true;
        }
        if (k == 150) {
            take->unseat("phone-a");
            aSeated = false;
        }
        if (k == 200) take->setMicsOff({"phone-a"});
        take->sound(test::ramp(int64_t(k) * 480, 480), {{"phone-a", test::ramp(int64_t(k) * 480, 480)}}, t - 0.05);
        if (k % 3 != 0) return;
        // The first picture after each seating is small: the copy opens with
        // the next, larger one.
        const bool aLater = (k >= 120 && k < 200) || k >= 250;
        take->frame(test::phoneFrame(aFresh ? smallRed : aLater ? redLaterJpeg : redJpeg, "phone-a", t));
        aFresh = false;
        take->localFrame(macFresh ? smallGreen : k >= 250 ? greenLaterPicture : greenPicture, mac, t);
        macFresh = false;
    });
    EXPECT_TRUE(aSeated && macSeated);
    const auto files = test::stopAndWait(*take);
    ASSERT_EQ(files.size(), 3u);
    // Seating order: a, the computer, a again; a's second seating delivered
    // under its plain name once the first was delivered.
    EXPECT_EQ(files[0].filename().string(), prefix + "Camera 1 (A).mp4");
    EXPECT_EQ(files[1].filename().string(), prefix + "Camera 2 (Mac).mp4");
    EXPECT_EQ(files[2].filename().string(), prefix + "Camera 1 (A) (2).mp4");
    EXPECT_FALSE(fs::exists(take->folderURL() / ".parts"));
    struct Want {
        double later;  // its later colour's time before its end
        Colour colour, laterColour;
        bool sound;
    };
    const Want wants[] = {{0.3, red, redLater, true}, {0.5, green, greenLater, false}, {0.5, red, redLater, false}};
    // Pictures the take let go on the way leave a file short at its end.
    const double dropped = 0.03 * double(take->framesDropped());
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].filename().string());
        const auto p = test::probe(files[i].string());
        const double length = test::number(p, "stream0.duration");
        EXPECT_NEAR(test::number(p, "stream1.duration"), length, 0.15 + dropped);
        const float loudest = test::peak(test::soundOf(files[i]), 0.2, length - 0.2);
        if (wants[i].sound)
            EXPECT_GT(loudest, 0.2f);
        else
            EXPECT_LT(loudest, 0.01f);
        const auto pictures = test::picturesOf(files[i]);
        const auto change = std::find_if(pictures.begin(), pictures.end(), [&](const test::Picture& q) {
            return test::near(q.colour, wants[i].laterColour);
        });
        if (change == pictures.end()) {
            // A starved machine may let go every picture of the later colour
            // (ten for a's first seating), which the take must then count.
            EXPECT_GE(double(take->framesDropped()), wants[i].later / 0.03 - 0.5) << "none of its later colour";
            continue;
        }
        const auto before = std::find_if(std::make_reverse_iterator(change), pictures.rend(),
                                         [&](const test::Picture& q) { return test::near(q.colour, wants[i].colour); });
        ASSERT_NE(before, pictures.rend()) << "no picture of its first colour before the change";
        // It ends at its unseating or the stop: its later colour's time
        // before then, less the pictures lost just before the change. (Where
        // it starts depends on how soon its first pictures were converted.)
        const double lost = 0.03 * double(std::lround((change->at - before->at) / 0.03) - 1);
        EXPECT_GE(length - change->at, wants[i].later - lost - 0.1 - dropped);
        EXPECT_LE(length - change->at, wants[i].later + 0.1);
    }
}

TEST_F(VantryTakeTest, aPauseInTheSoundIsFilledWithSilence) {
    auto take = make(RecordChoice::programOnly);
    ASSERT_TRUE(take);
    take->seat("phone-a", 1, "A");  // program only: no copies
    const auto picture = test::solidBuffer(320, 180, {128, 128, 128});
    // Sound for the first and the last second only.
    test::inRealTime(3.0, [&](int k, double t) {
        if (k < 100 || k >= 200) take->sound(test::ramp(int64_t(k) * 480, 480), {}, t - 0.05);
        if (k % 3 == 0) take->program(picture, t);
    });
    const auto files = test::stopAndWait(*take);
    ASSERT_EQ(fileNames(files), std::set<std::string>{prefix + "Program.mp4"});
    const auto p = test::probe(files[0].string());
    const double length = test::number(p, "stream0.duration");
    EXPECT_NEAR(test::number(p, "stream1.duration"), length, 0.15);
    const auto sound = test::soundOf(files[0]);
    EXPECT_GT(test::peak(sound, 0.3, 0.8), 0.1f);
    EXPECT_LT(test::peak(sound, 1.2, 1.8), 0.01f);
    EXPECT_GT(test::peak(sound, 2.3, 2.8), 0.1f);
}

// The playout's delay grows (by 5 ms a second, as it does toward its target
// after a phone came back): each block is heard that much earlier than the
// one before it ends, so the timeline drops a block now and then to keep
// sound and pictures together. Every file's steady tone goes on through
// each drop without a splice. The take runs on its own clock, which the
// test steps, and the test goes on only once the take has what it was
// handed: how fast this machine feeds and encodes changes nothing.
TEST_F(VantryTakeTest, aGrowingPlayoutDelayIsFollowedWithoutASplice) {
    auto now = std::make_shared<std::atomic<double>>(1000.0);
    FFmpegWriterTuning tuning;
    // However far behind the encoders fall, they take everything.
    tuning.maxPendingVideo = 1 << 12;
    tuning.maxPendingSound = 1 << 16;
    VantryTake::Options options;
    options.cameraClock = [now] { return now->load(); };
    options.hostClock = [now] { return TakeClock::ticks(now->load()); };
    options.factory = ffmpegWriterFactory(tuning);
    auto take = make(RecordChoice::programAndCameras, options);
    ASSERT_TRUE(take);
    // 10.5 periods a block: a block dropped without its crossfade turns the
    // tone over.
    const double omega = 2 * M_PI * 1050 / 48000, amp = 0.5;
    auto tone = [&](int k) {
        std::vector<float> out(480);
        for (int i = 0; i < 480; ++i) out[size_t(i)] = float(amp * std::sin(omega * double(k * 480 + i)));
        return out;
    };
    const auto picture = test::solidBuffer(320, 180, {128, 128, 128});
    const auto small = test::solidJpeg(160, 90, {200, 40, 40}), large = test::solidJpeg(320, 180, {200, 40, 40});
    take->seat("phone-a", 1, "A");
    // Everything handed before a program picture is in the program's writer
    // once that picture is; the copy writes sound from its first picture on,
    // which its writer has before the clock goes on.
    int64_t programs = 0;
    auto programTook = [&] {
        const auto counted = take->pictures();
        return !counted.empty() && counted[0].kept + counted[0].dropped == programs;
    };
    auto copyStarted = [&] {
        const auto counted = take->pictures();
        return counted.size() == 2 && counted[1].kept + counted[1].dropped > 0;
    };
    // The recorder reads the delay every 0.25 s; it starts 30 ms grown, so
    // that the timeline meets the drift within the test.
    for (int k = 0; k < 500; ++k) {
        const double t = 1000.0 + 0.01 * k;
        *now = t;
        const double delay = k == 0 ? 0.0 : 0.03 + 0.00125 * double(k / 25);
        take->sound(tone(k), {{"phone-a", tone(k)}}, t - 0.05 - delay);
        if (k % 3 != 0) continue;
        if (k > 0) {
            take->program(picture, t);
            ++programs;
        }
        take->frame(test::phoneFrame(k == 0 ? small : large, "phone-a", t));
        if (k == 0) continue;
        ASSERT_TRUE(test::waitFor(programTook, 60)) << "the program's writer stopped taking at " << k;
        if (k == 3) {
            ASSERT_TRUE(test::waitFor(copyStarted, 60)) << "the copy never started";
        }
    }
    const auto files = test::stopAndWait(*take);
    ASSERT_EQ(files.size(), 2u);
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        const auto sound = test::soundOf(file);
        ASSERT_GT(sound.size(), 48000u * 3);
        // A tone's second difference stays within amp * omega^2 (and the
        // coding's noise); a splice breaks it by up to amp * omega.
        const double limit = amp * omega * omega + amp * omega / 4 + 0.01;
        size_t splices = 0, first = 0;
        for (size_t n = 2400; n + 2400 < sound.size(); ++n)
            if (std::fabs(sound[n + 1] - 2 * sound[n] + sound[n - 1]) > limit && splices++ == 0) first = n;
        EXPECT_EQ(splices, 0u) << "the first " << double(first) / 48000 << " s into the file";
    }
    EXPECT_EQ(take->soundDropped(), 0);
}

TEST_F(VantryTakeTest, picturesRefusedUndecodableAndDropped) {
    auto take = make(RecordChoice::camerasOnly);
    ASSERT_TRUE(take);
    EXPECT_FALSE(fs::exists(take->folderURL() / ".parts" / take->programFile()));
    take->seat("phone-a", 1, "A");
    const double t = CameraClock::now();
    const auto body = [](std::vector<uint8_t> bytes) { return std::make_shared<const std::vector<uint8_t>>(bytes); };
    take->frame(test::phoneFrame(body({0xFF, 0xD8}), "phone-a", t));
    take->frame(test::phoneFrame(body({0x89, 'P', 'N', 'G'}), "phone-a", t));
    take->localFrame(PixelBuffer::make(PixelFormat::yuv422, 64, 64), "phone-a", t);
    EXPECT_EQ(take->framesRefused(), 3);
    take->frame(test::phoneFrame(body({0xFF, 0xD8, 0xFF, 0x00, 0x01}), "phone-a", t));
    EXPECT_TRUE(test::waitFor([&] { return take->framesUndecodable() == 1; }));
    // Pictures of a device without a copy are not counted at all.
    take->frame(test::phoneFrame(body({0x00}), "phone-a", t));
    take->frame(test::phoneFrame(test::solidJpeg(64, 64, {}), "phone-b", t));
    // A burst of large pictures: at most four wait for one copy, the rest
    // are let go at once.
    const auto large = TestPattern::jpeg(1, 0, 1920, 1080, 0.9);
    ASSERT_TRUE(large);
    const auto largeBody = body(*large);
    for (int i = 0; i < 30; ++i) take->frame(test::phoneFrame(largeBody, "phone-a", t + i / 30.0));
    EXPECT_GT(take->framesDropped(), 0);
    EXPECT_EQ(take->framesRefused(), 4);
    test::stopAndWait(*take);
    EXPECT_EQ(take->framesUndecodable(), 1);
    // Every picture meant for the copy is counted once: the undecodable one
    // and the burst, kept or dropped wherever it was let go.
    const auto counted = take->pictures();
    ASSERT_EQ(counted.size(), 1u);
    EXPECT_EQ(counted[0].file, prefix + "Camera 1 (A)");
    EXPECT_EQ(counted[0].kept + counted[0].dropped, 31);
    EXPECT_EQ(take->framesDropped(), counted[0].dropped);
}

// A phone silent for a while that then sends what it held back at once: the
// pictures let go of that burst are the phone's own loss when the rest of the
// computer went on meanwhile (its sound came), and not when everything stood
// still.
TEST_F(VantryTakeTest, picturesLostAfterAPhonesOwnSilenceAreCountedAsItsOwn) {
    const auto large = TestPattern::jpeg(1, 0, 1920, 1080, 0.9);
    ASSERT_TRUE(large);
    const auto body = std::make_shared<const std::vector<uint8_t>>(*large);
    const struct {
        const char* what;
        bool soundMeanwhile;
    } cases[] = {{"the phone was silent", true}, {"the computer stood still", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto now = std::make_shared<std::atomic<double>>(1000.0);
        VantryTake::Options options;
        options.cameraClock = [now] { return now->load(); };
        auto take = make(RecordChoice::camerasOnly, options);
        ASSERT_TRUE(take);
        take->seat("phone-a", 1, "A");
        take->frame(test::phoneFrame(body, "phone-a", *now));
        // Three seconds without its pictures: the sound's 10 ms blocks, or nothing.
        for (int k = 1; k <= 300; ++k) {
            *now = 1000.0 + k * 0.01;
            if (c.soundMeanwhile) take->sound(test::ramp(int64_t(k) * 480, 480), {}, *now - 0.05);
        }
        // Then thirty at once: at most four wait, the rest are let go.
        for (int i = 0; i < 30; ++i) take->frame(test::phoneFrame(body, "phone-a", *now + i * 0.001));
        test::stopAndWait(*take);
        const auto counted = take->pictures();
        ASSERT_EQ(counted.size(), 1u);
        EXPECT_GE(counted[0].dropped, 26);
        // The first picture may still wait too.
        if (c.soundMeanwhile)
            EXPECT_GE(counted[0].afterSilence, 26);
        else
            EXPECT_EQ(counted[0].afterSilence, 0);
        EXPECT_NEAR(counted[0].silence, c.soundMeanwhile ? 3.0 : 0.0, 1e-6);
        fs::remove_all(take->folderURL());
    }
}

// Six seconds of a take on its own clock, the sound going on throughout: a
// phone sending 30 pictures a second is silent from 3 s to 5 s and sends
// nothing of it afterwards; the program is not made from 3.5 s to 4.5 s,
// while the phone is silent, nor from 5.5 s to 5.8 s, for no reason the take
// knows. Each file should have had 30 a second to the end of the pictures:
// what never came counts, and only the program's pictures missed while the
// phone was silent are the phone's.
TEST_F(VantryTakeTest, eachFileShouldHaveHadItsRateToTheEndOfThePictures) {
    auto now = std::make_shared<std::atomic<double>>(997.5);
    VantryTake::Options options;
    options.cameraClock = [now] { return now->load(); };
    auto take = make(RecordChoice::programAndCameras, options);
    ASSERT_TRUE(take);
    // Seated long enough before that its first picture is written.
    take->seat("phone-a", 1, "A");
    const auto program = test::solidBuffer(64, 36, {200, 200, 60});
    const auto phone = test::solidJpeg(64, 36, {220, 40, 40});
    int programs = 0, phones = 0;
    // Steps of 1/300 s: sound every third, pictures every tenth.
    for (int k = 0; k < 1800; ++k) {
        const double t = k / 300.0;
        *now = 1000.0 + t;
        if (k % 3 == 0) take->sound(test::ramp(int64_t(k / 3) * 480, 480), {}, *now - 0.05);
        if (k % 10 != 0) continue;
        if (!(t >= 3.5 && t < 4.5) && !(t >= 5.5 && t < 5.8)) {
            take->program(program, *now);
            ++programs;
        }
        if (!(t >= 3 && t < 5)) {
            take->frame(test::phoneFrame(phone, "phone-a", *now));
            ++phones;
        }
    }
    *now = 1006.0;
    take->endPictures(*now);
    test::stopAndWait(*take);
    const auto counted = take->pictures();
    ASSERT_EQ(counted.size(), 2u);
    const TakeFilePictures &p = counted[0], &c = counted[1];
    EXPECT_TRUE(p.program);
    EXPECT_EQ(p.kept + p.dropped, programs);
    EXPECT_EQ(p.rate, 30);
    EXPECT_NEAR(double(p.due), 180, 1);
    EXPECT_EQ(programs, 180 - 39) << "neither hole's pictures came";
    EXPECT_NEAR(double(p.duringSilence), 30, 1) << "only the first hole was the phone's";
    EXPECT_FALSE(c.program);
    EXPECT_EQ(c.kept + c.dropped, phones);
    EXPECT_NEAR(c.rate, 30, 0.5);
    EXPECT_NEAR(double(c.due), 180, 1);
    EXPECT_NEAR(double(c.duringSilence), 60, 1) << "its silence, which it never sent";
    EXPECT_NEAR(c.silence, 2, 0.05);
}

// More pictures than this machine encodes, with room for one waiting at each
// encoder: every file's count of kept pictures is what its file holds, and
// with the dropped ones it is every picture the file was handed.
TEST_F(VantryTakeTest, eachFilesPicturesKeptAreInItsFileAndTheRestCountedDropped) {
    FFmpegWriterTuning tuning;
    tuning.maxPendingVideo = 1;
    VantryTake::Options options;
    options.factory = ffmpegWriterFactory(tuning);
    auto take = make(RecordChoice::programAndCameras, options);
    ASSERT_TRUE(take);
    take->seat("phone-a", 1, "A");
    const auto program = test::solidBuffer(1920, 1080, {200, 200, 60});
    const auto phone = TestPattern::jpeg(1, 0, 1920, 1080, 0.9);
    ASSERT_TRUE(phone);
    const auto body = std::make_shared<const std::vector<uint8_t>>(*phone);
    int64_t programHanded = 0, phoneHanded = 0;
    test::inRealTime(2.0, [&](int k, double t) {
        take->sound(test::ramp(int64_t(k) * 480, 480), {{"phone-a", test::ramp(int64_t(k) * 480, 480)}}, t - 0.05);
        take->program(program, t);
        ++programHanded;
        for (int i = 0; i < 3; ++i) take->frame(test::phoneFrame(body, "phone-a", t + i * 0.003));
        phoneHanded += 3;
    });
    const auto files = test::stopAndWait(*take);
    ASSERT_EQ(files.size(), 2u);
    const auto counted = take->pictures();
    ASSERT_EQ(counted.size(), 2u);
    const int64_t handed[] = {programHanded, phoneHanded};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(counted[i].file);
        EXPECT_EQ(files[i].stem().string(), counted[i].file);
        const auto inFile = test::run({"ffprobe", "-v", "error", "-select_streams", "v", "-count_packets",
                                       "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", files[i].string()});
        EXPECT_EQ(counted[i].kept, std::atoll(inFile.out.c_str()));
        EXPECT_EQ(counted[i].kept + counted[i].dropped, handed[i]);
        EXPECT_GT(counted[i].dropped, 0);
    }
    EXPECT_EQ(take->framesDropped(), counted[0].dropped + counted[1].dropped);
}

TEST_F(VantryTakeTest, aTakeThatRecordedNothingLeavesNoPartsBehind) {
    auto take = make(RecordChoice::camerasOnly);
    ASSERT_TRUE(take);
    EXPECT_TRUE(test::stopAndWait(*take).empty());
    EXPECT_TRUE(fs::is_empty(take->folderURL()));
}

TEST_F(VantryTakeTest, aCopyThatCannotBeMadeIsTriedAgainAfterASecondUnderItsName) {
    std::atomic<double> now{1000.0};
    VantryTake::Options options;
    options.cameraClock = [&] { return now.load(); };
    auto take = make(RecordChoice::programAndCameras, options);
    ASSERT_TRUE(take);
    const std::string base = prefix + "Camera 1 (A)";
    const fs::path parts = take->folderURL() / ".parts" / base;
    // A file where the copy's first part goes: the copy cannot be made.
    fs::create_directories(parts);
    { std::ofstream(parts / (base + ".mp4")) << "x"; }
    log::CaptureLines lines;
    const std::string failed = "Mirola take: no copy of a camera can be written (File exists); it is tried again in 1.0 s";
    struct Step {
        double after;
        bool unblock;
        size_t failures;
    };
    for (const Step step : {Step{0, false, 1}, Step{0.5, false, 1}, Step{1.0, false, 2}, Step{1.0, true, 2}}) {
        now = now + step.after;
        if (step.unblock) fs::remove(parts / (base + ".mp4"));
        take->seat("phone-a", 1, "A");
        EXPECT_EQ(lines.count(failed), step.failures) << now;
    }
    // Made at last under the first name; a second seating call holds it.
    take->seat("phone-a", 1, "A");
    EXPECT_TRUE(fs::exists(parts));
    EXPECT_FALSE(fs::exists(take->folderURL() / ".parts" / (base + " (2)")));
    take->unseat("phone-a");
    now = now + 1;
    take->seat("phone-a", 1, "A");
    EXPECT_TRUE(fs::exists(take->folderURL() / ".parts" / (base + " (2)")));
    test::stopAndWait(*take);
}

TEST_F(VantryTakeTest, aPartAGivenUpWriterStillHoldsStaysInItsFolderUntilALaterLaunch) {
    test::FakeFactory fake;
    fake.hangFirst = true;
    std::atomic<double> skew{0};
    VantryTake::Options options;
    options.factory = fake.factory();
    options.cameraClock = [&] { return CameraClock::now() + skew.load(); };
    auto take = make(RecordChoice::programOnly, options);
    ASSERT_TRUE(take);
    const fs::path parts = take->folderURL() / ".parts" / take->programFile();
    const auto picture = test::solidBuffer(64, 64, {});
    // Part 1 takes nothing; after 3 s its writer is given up and the take
    // goes on in part 2.
    ASSERT_TRUE(test::waitFor([&] {
        skew = skew + 0.25;
        const double t = options.cameraClock();
        take->program(picture, t);
        take->sound(std::vector<float>(480), {}, t);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return fs::exists(parts / (take->programFile() + " part 2.mp4"));
    }));
    log::CaptureLines lines;
    EXPECT_TRUE(test::stopAndWait(*take).empty());
    EXPECT_TRUE(fs::exists(parts / (take->programFile() + ".mp4")));
    EXPECT_TRUE(fs::exists(parts / (take->programFile() + " part 2.mp4")));
    EXPECT_TRUE(lines.contains(
        "Mirola take: a part is still held by a writer that was given up; the next launch delivers its file"));
}

// A small file system of its own, so a disk can run full; none where this
// process may not mount (not root).
class SmallDisk {
public:
    SmallDisk(const fs::path& at, const std::string& size) : at_(at) {
        fs::create_directories(at_);
        mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size).c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    fs::path at_;
    bool mounted_ = false;
};

TEST_F(VantryTakeTest, fullWhenAWriterIsOutOfRoomOrFailsWithLessThanACameraMinuteFree) {
    struct Case {
        const char* what;
        std::optional<MediaError> failCreate;
        bool failAppend;
        bool smallDisk;
        bool full;
    };
    const Case cases[] = {
        {"out of room when a part is made", MediaError::posix(ENOSPC, "create"), false, false, true},
        {"a failure with room to spare", std::nullopt, true, false, false},
        {"a failure with less than a camera minute free", std::nullopt, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path root = root_ / (c.smallDisk ? "small" : "large");
        std::optional<SmallDisk> disk;
        if (c.smallDisk) disk.emplace(root, "40m");
        if (disk && !disk->mounted()) {
            std::printf("skipped (no mount here): %s\n", c.what);
            continue;
        }
        test::FakeFactory fake;
        fake.failCreate = c.failCreate;
        fake.failFirstAppend = c.failAppend;
        VantryTake::Options options;
        options.factory = fake.factory();
        auto made = VantryTake::make(RecordChoice::programOnly, start, MacTakeFolder(root), options);
        ASSERT_TRUE(made.take);
        auto& take = *made.take;
        EXPECT_FALSE(take.full());
        const auto picture = test::solidBuffer(64, 64, {});
        // Until the writer has met its failure (a part is made on sound after a picture).
        EXPECT_TRUE(test::waitFor([&] {
            const double t = CameraClock::now();
            take.program(picture, t);
            take.sound(std::vector<float>(480), {}, t);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return c.failCreate ? take.full() : take.failures() > 0;
        }));
        EXPECT_EQ(take.full(), c.full);
        test::stopAndWait(take);
        EXPECT_EQ(take.full(), c.full);  // it stays so
    }
}

TEST_F(VantryTakeTest, aTakeOnADiskThatRunsFullSaysSoAndStillStops) {
    SmallDisk disk(root_, "6m");
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
    auto take = make(RecordChoice::programOnly);
    ASSERT_TRUE(take);
    // Noise: pictures that do not compress, so the disk fills in seconds.
    std::vector<std::shared_ptr<PixelBuffer>> pictures;
    uint32_t seed = 7;
    for (int i = 0; i < 8; ++i) {
        auto picture = PixelBuffer::make(PixelFormat::bgra, 640, 360);
        for (size_t b = 0; b < picture->byteCount(); ++b) picture->data()[b] = uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
        pictures.push_back(picture);
    }
    log::CaptureLines lines;
    int k = 0;
    const double t0 = CameraClock::now();
    const auto feed = [&] {
        for (; t0 + k * 0.01 <= CameraClock::now(); ++k) {
            const double t = t0 + k * 0.01;
            take->sound(test::ramp(int64_t(k) * 480, 480), {}, t);
            if (k % 3 == 0) take->program(pictures[size_t(k / 3) % pictures.size()], t);
        }
    };
    const bool full = test::waitFor([&] {
        feed();
        return take->full();
    }, 30);
    EXPECT_TRUE(full);
    // The recorder stops the take a poll and the sound's way later: it goes
    // on taking pictures until then, and its writer keeps meeting the full
    // disk.
    const double stopAt = CameraClock::now() + 1.0;
    test::waitFor([&] {
        feed();
        return CameraClock::now() >= stopAt;
    }, 10);
    const auto files = test::stopAndWait(*take);
    EXPECT_TRUE(take->full());
    EXPECT_GT(take->failures(), 0);
    std::string said;
    bool stoppedFull = false;
    for (const auto& line : lines.lines()) {
        said += line + "\n";
        // The line of the part that met the full disk ends with its error.
        if (line.rfind("Mirola take: part 1 stopped (", 0) == 0 && line.ends_with("No space left on device)"))
            stoppedFull = true;
    }
    EXPECT_TRUE(stoppedFull) << said;
    EXPECT_EQ(said.find("goes on in a new part"), std::string::npos) << said;
    // Kept is what the files hold: pictures of a torn last fragment, or
    // never written, are dropped.
    int64_t held = 0;
    for (const auto& file : files) {
        const auto counted = test::run({"ffprobe", "-v", "error", "-select_streams", "v", "-count_packets",
                                        "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", file.string()});
        held += std::atoll(counted.out.c_str());
    }
    EXPECT_GT(held, 0) << "the disk holds a whole fragment before it is full";
    const auto counted = take->pictures();
    ASSERT_EQ(counted.size(), 1u);
    EXPECT_EQ(counted[0].kept, held);
    EXPECT_GT(counted[0].dropped, 0);
}

TEST_F(VantryTakeTest, aFileThatCannotBeMovedOutOfItsPartsFolderSaysWhy) {
    auto take = make(RecordChoice::programOnly);
    ASSERT_TRUE(take);
    const auto picture = test::solidBuffer(64, 64, {});
    test::inRealTime(0.5, [&](int k, double t) {
        take->sound(test::ramp(int64_t(k) * 480, 480), {}, t);
        if (k % 3 == 0) take->program(picture, t);
    });
    const paths::MoveCalls real = paths::moveCalls();
    paths::moveCalls().renameNoReplace = [](const char*, const char*) {
        errno = EACCES;
        return -1;
    };
    const auto files = test::stopAndWait(*take);
    paths::moveCalls() = real;
    EXPECT_TRUE(files.empty());
    EXPECT_EQ(take->unmoved(), EACCES);
    EXPECT_EQ(MacTakeFolder::parts(take->folderURL() / ".parts" / take->programFile()).size(), 1u) << "it stays whole";
}

TEST(TakeTiming, ClockConversion) {
    // A tick 0.25 s before the camera reading lies 0.25 s before the host reading.
    EXPECT_EQ(TakeClock::hostTime(99.75, 100.0, 5'000'000'000), 4'750'000'000);
    EXPECT_EQ(TakeClock::hostTime(100.5, {100.0, 5'000'000'000}), 5'500'000'000);
    // A reading whose thread was put aside between the host readings is
    // taken again: the pair comes from the narrowest try.
    int hostReads = 0;
    const TakeClock::HostClockFn host = [&] {
        ++hostReads;
        return hostReads == 2 ? TakeClock::HostTime(200'000'000) : TakeClock::HostTime(hostReads * 1000);
    };
    const auto read = TakeClock::read([] { return 7.0; }, host);
    EXPECT_EQ(read.camera, 7.0);
    EXPECT_EQ(read.host, 3500);  // from the second try: host 3000 and 4000
    // Both clocks read now: a camera-clock time of now is about the host's now.
    const auto now = TakeClock::now();
    EXPECT_NEAR(TakeClock::seconds(TakeClock::hostTime(now.camera) - TakeClock::hostNow()), 0.0, 0.05);
}

TEST(TakeTiming, soundTimeline) {
    // 480 samples = 10 ms. The reading puts camera time 100 at host 1000 s.
    const TakeClock::Reading reading{100.0, 1000 * TakeClock::timescale};
    const auto host = [](double seconds) { return TakeClock::ticks(seconds); };
    using Join = TakeSoundTimeline::Join;
    struct Step {
        const char* what;
        double at;
        std::optional<double> want;  // host seconds of the block
        Join join;
    };
    const Step steps[] = {
        {"first block anchors", 100.0, 1000.0, Join::anchored},
        {"10 ms later continues", 100.01, 1000.01, Join::follows},
        {"30 ms late continues where the last ended", 100.05, 1000.02, Join::follows},
        {"50 ms late re-anchors", 100.08, 1000.08, Join::anchored},
        {"50 ms early is dropped", 100.04, std::nullopt, Join::dropped},
        {"35 ms early continues", 100.055, 1000.09, Join::follows},
        {"a block after a pause re-anchors at its own time", 100.5, 1000.5, Join::anchored},
    };
    TakeSoundTimeline timeline;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        const auto got = timeline.place(480, step.at, reading);
        EXPECT_EQ(timeline.join, step.join);
        ASSERT_EQ(got.has_value(), step.want.has_value());
        if (step.want) {
            EXPECT_NEAR(double(*got - host(*step.want)) / 1e9, 0.0, 1e-6);
        }
    }
    EXPECT_FALSE(timeline.place(0, 100.2, reading));
    // A block anchored earlier than what is placed starts where placing ended.
    TakeSoundTimeline back;
    back.place(4800, 100.0, reading);  // to host 1000.1
    back.nextAt = std::nullopt;
    EXPECT_EQ(back.place(480, 100.05, reading), host(1000.1));
}

// A file's sound laid out by the host times of what its seam writes: a
// smooth wave goes on through a dropped block with a crossfade, fades out
// before a pause and in after it, also where the take filled the pause with
// its own silence, and every placed sample is written once.
TEST(TakeTiming, soundSeams) {
    const TakeClock::Reading reading{100.0, 1000 * TakeClock::timescale};
    auto wave = [](int k) {
        std::vector<float> out(480);
        for (int i = 0; i < 480; ++i) out[size_t(i)] = float(0.5 * std::sin(0.05 * double(k * 480 + i)));
        return out;
    };
    for (const bool filled : {false, true}) {
        SCOPED_TRACE(filled ? "the pause filled with silence" : "the pause left empty");
        TakeSoundTimeline timeline;
        TakeSoundSeam seam;
        std::vector<float> file(48000, 2.0f);  // 2: nothing written there
        size_t written = 0;
        auto lay = [&](const TakeSoundSeam::Piece& piece) {
            const auto from = size_t(std::llround(TakeClock::seconds(piece.at - TakeClock::ticks(1000.0)) * 48000));
            for (size_t i = 0; i < piece.samples.size(); ++i) {
                ASSERT_EQ(file[from + i], 2.0f) << "written twice at " << from + i;
                file[from + i] = piece.samples[i];
            }
            written += piece.samples.size();
        };
        auto place = [&](const std::vector<float>& block, double at, bool silence) {
            const auto when = timeline.place(block.size(), at, reading, silence);
            for (const auto& piece : seam.add(block, when, timeline.join)) lay(piece);
        };
        for (int k = 0; k < 30; ++k) {
            // Block 5 comes 50 ms early and is dropped; block 20 comes after a
            // 0.3 s pause, which the take fills as it goes when it does.
            if (k == 20 && filled) {
                for (int f = 0; f < 30; ++f) place(std::vector<float>(480, 0.0f), 100.19 + 0.01 * f, true);
            }
            const double at = k == 5 ? 100.0 : 100.0 + 0.01 * (k < 5 ? k : k < 20 ? k - 1 : k + 29);
            place(wave(k), at, false);
        }
        if (const auto rest = seam.flush()) lay(*rest);
        EXPECT_EQ(written, (filled ? 59u : 29u) * 480);
        const size_t pauseFrom = 19 * 480, pauseTo = 49 * 480;
        for (size_t n = 1; n + 1 < pauseTo + 10 * 480; ++n) {
            if (n + 1 >= pauseFrom && n <= pauseTo) continue;
            // The wave's own second difference is within 0.5 * 0.05^2, a fade
            // adds a little; a splice breaks it by up to 0.5 * 0.05.
            ASSERT_LT(std::fabs(file[n + 1] - 2 * file[n] + file[n - 1]), 0.01) << n;
        }
        EXPECT_LT(std::fabs(file[pauseFrom - 1]), 0.01f) << "faded out before the pause";
        EXPECT_LT(std::fabs(file[pauseTo]), 0.01f) << "faded in after it";
        EXPECT_GT(std::fabs(file[pauseTo + 200]) + std::fabs(file[pauseTo + 230]), 0.05f);
    }
}

TEST(TakeTiming, silenceFill) {
    struct Case {
        const char* what;
        double now, lastCall, behind;
        std::optional<double> nextAt;
        size_t blocks;
        double first;
    };
    const Case cases[] = {
        {"sound 0.2 s ago: nothing", 10.2, 10.0, 0.15, 9.85, 0, 0},
        {"sound 0.3 s ago: from the timeline to now less the lag", 10.3, 10.0, 0.15, 9.85, 30, 9.85},
        {"no timeline yet: from the last call less its lag", 10.3, 10.0, 0.15, std::nullopt, 30, 9.85},
        {"over a second missing: only its last 0.1 s", 13.0, 10.0, 0.15, 9.85, 10, 12.75},
        {"timeline ahead of now: nothing", 10.3, 10.0, 0.15, 10.2, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto times = TakeSilence::blockTimes(c.now, c.lastCall, c.behind, c.nextAt, VantryTake::silenceAfter);
        ASSERT_EQ(times.size(), c.blocks);
        if (c.blocks == 0) continue;
        EXPECT_NEAR(times.front(), c.first, 1e-9);
        EXPECT_LE(times.back() + TakeSilence::block, c.now - c.behind + 1e-9);
        EXPECT_NEAR(times[1] - times[0], 0.01, 1e-9);
    }
}

TEST(TakeTiming, copyOpening) {
    using Size = VantryTake::Size;
    struct Picture {
        Size size;
        double at;
        bool open;
    };
    struct Case {
        const char* what;
        std::vector<Picture> pictures;
    };
    const Case cases[] = {
        {"small pictures wait 2 s from seating",
         {{{960, 540}, 0.1, false}, {{960, 540}, 1.9, false}, {{960, 540}, 2.0, true}, {{960, 540}, 2.1, true}}},
        {"full size opens at once", {{{1920, 1080}, 0.1, true}}},
        {"a switch to full size opens with its first picture",
         {{{960, 540}, 0.1, false}, {{1920, 1080}, 0.5, true}, {{960, 540}, 0.6, true}}},
        {"any change of size opens", {{{640, 360}, 0.1, false}, {{480, 640}, 0.2, true}}},
        {"an upright full-size picture opens", {{{1080, 1440}, 0.1, true}}},
        {"a long edge of 1920 opens", {{{1920, 800}, 0.1, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VantryTake::Opening opening{0.0, std::nullopt, false};
        for (const auto& p : c.pictures) EXPECT_EQ(opening.opens(p.size, p.at), p.open) << p.at;
    }
}

}  // namespace
}  // namespace mirola
