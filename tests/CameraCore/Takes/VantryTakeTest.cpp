// The Vantry take on real files through the real FFmpeg writer: program and
// camera copies on one sound timeline, seating, silence, the full-disk rule;
// and its timing rules as tables.
#include "CameraCore/Takes/VantryTake.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "Platform/Log/Log.h"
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
    // Small pictures keep the test real time on a loaded machine; each copy
    // opens when its phone's picture size changes, as a phone's does when it
    // is asked for full-size pictures.
    const auto programPicture = test::solidBuffer(320, 180, programColour);
    const auto redJpeg = test::solidJpeg(320, 180, red), smallRed = test::solidJpeg(160, 90, red);
    const auto blueJpeg = test::solidJpeg(320, 180, blue), smallBlue = test::solidJpeg(160, 90, blue);
    take->seat("phone-a", 1, "Front");
    take->seat("phone-b", 2, "Side");
    take->seat("phone-a", 1, "Front");  // held already: nothing
    // Phone a speaks (its own sound), phone b is silent; the mix ramps.
    test::inRealTime(3.0, [&](int k, double t) {
        VantryTake::SoundParts parts{{"phone-a", test::ramp(int64_t(k) * 480, 480)}};
        take->sound(test::ramp(int64_t(k) * 480, 480), parts, t - 0.05);
        if (k % 3 == 0) {
            // Each writer starts with the first picture after its first sound:
            // the program from the picture the copies open with.
            if (k > 0) take->program(programPicture, t);
            take->frame(test::phoneFrame(k == 0 ? smallRed : redJpeg, "phone-a", t));
            take->frame(test::phoneFrame(k == 0 ? smallBlue : blueJpeg, "phone-b", t));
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
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].filename().string());
        const auto p = test::probe(files[i].string());
        EXPECT_EQ(p.at("stream0.codec_name"), "h264");
        EXPECT_EQ(p.at("stream1.codec_name"), "aac");
        // Within a frame when the machine keeps up; a loaded machine may cost
        // a writer a picture or two at an end.
        EXPECT_NEAR(test::number(p, "stream0.duration"), length, 0.1);
        EXPECT_NEAR(test::number(p, "stream1.duration"), length, 0.15);
        const auto seen = test::pictureColour(files[i], 30);
        ASSERT_TRUE(seen);
        EXPECT_TRUE(test::near(*seen, colours[i])) << seen->r << "," << seen->g << "," << seen->b;
    }
    // The mix in the program, phone a's own sound in its copy, silence in b's.
    EXPECT_GT(test::peak(test::soundOf(files[0]), 0.5, 2.5), 0.3f);
    EXPECT_GT(test::peak(test::soundOf(files[1]), 0.5, 2.5), 0.3f);
    EXPECT_LT(test::peak(test::soundOf(files[2]), 0.5, 2.5), 0.01f);
    EXPECT_EQ(take->framesRefused() + take->framesUndecodable() + take->soundDropped(), 0);
    EXPECT_EQ(take->failures(), 0);
}

}  // namespace
}  // namespace mirola
