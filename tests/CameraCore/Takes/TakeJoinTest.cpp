// Runs, names, time-outs and the whole check as rules, then real joins of
// parts the sink wrote, read back with ffprobe.
#include "CameraCore/Takes/TakeJoin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Platform/Log/Log.h"
#include "tests/CameraCore/Takes/TakeFixtures.h"

namespace mirola {
namespace {
namespace fs = std::filesystem;
using TakeJoin::PictureFormat;

// Runs form from neighbours only: in A A B A the last part gets a run of its own although its
// format matches the first. A part with no known format ends no run; it goes along with whatever
// surrounds it, so A, none, A stays one run of three.
TEST(TakeJoinRules, runsFollowPictureFormat) {
    const PictureFormat a{640, 360, Bytes{1, 2, 3}};
    const PictureFormat b{1280, 720, Bytes{1, 2, 3}};
    const PictureFormat aOtherAvcC{640, 360, Bytes{1, 2, 4}};
    const PictureFormat bare{640, 360, std::nullopt};
    const std::vector<std::string> p = {"p1", "p2", "p3", "p4"};
    using Runs = std::vector<std::vector<std::string>>;
    struct Case {
        const char* name;
        std::vector<std::optional<PictureFormat>> formats;
        Runs want;
    };
    const Case cases[] = {
        {"A A B A", {a, a, b, a}, Runs{{"p1", "p2"}, {"p3"}, {"p4"}}},
        {"none A B", {std::nullopt, a, b}, Runs{{"p1", "p2"}, {"p3"}}},
        {"A none A", {a, std::nullopt, a}, Runs{{"p1", "p2", "p3"}}},
        {"avcC differs by a byte", {a, aOtherAvcC}, Runs{{"p1"}, {"p2"}}},
        {"no avcC, same size", {bare, bare}, Runs{{"p1", "p2"}}},
        {"nothing", {}, Runs{}},
    };
    for (const auto& c : cases) {
        // Formats and parts are matched by index, so the names are cut to the number of formats;
        // the empty case passes two empty lists.
        const std::vector<std::string> parts(p.begin(), p.begin() + ptrdiff_t(c.formats.size()));
        EXPECT_EQ(TakeJoin::formRuns(parts, c.formats), c.want) << c.name;
    }
}

// The two time-outs fit a quarter of the argument with a floor of 60: 100 would give 25 and is
// raised to 60, while 400 gives 100.
TEST(TakeJoinRules, namesTimeoutsAndWholeness) {
    // The index counts from zero and the shown number from one, so index 1 becomes "(2)" and the
    // first file keeps its plain name.
    EXPECT_EQ(TakeJoin::fileName("X", 0), "X");
    EXPECT_EQ(TakeJoin::fileName("X", 1), "X (2)");
    EXPECT_EQ(TakeJoin::fileName("X", 2), "X (3)");
    EXPECT_EQ(TakeJoin::timeoutFor(100), 60);
    EXPECT_EQ(TakeJoin::timeoutFor(400), 100);
    EXPECT_TRUE(TakeJoin::isWhole(60.4, {30, 30}));
    // The edge itself passes: the parts add up to 60, and a joined length half a second off is
    // still whole. Both 60.5 and 30 are exact in binary, so rounding can't tip this check.
    EXPECT_TRUE(TakeJoin::isWhole(60.5, {30, 30}));
    EXPECT_FALSE(TakeJoin::isWhole(60.6, {30, 30}));
    EXPECT_FALSE(TakeJoin::isWhole(59.4, {30, 30}));
}

class TakeJoinFiles : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("mirola-join-" + std::to_string(::getpid()) + "-" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier process with the same pid may have left, so that no test starts
        // with files already in place.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string at(const std::string& name) const { return (dir_ / name).string(); }
    fs::path dir_;
};

TEST_F(TakeJoinFiles, partsOfOneSizeJoinEndToEndWithAGapAndAPartWithoutSound) {
    ASSERT_TRUE(test::writePart(at("X.mp4"), 320, 180, 2.0));
    ASSERT_TRUE(test::writePart(at("X part 2.mp4"), 320, 180, 1.5, /*soundFrom=*/0.5));  // sound starts late
    ASSERT_TRUE(test::writePart(at("full.mp4"), 320, 180, 1.0));
    // The same part with its sound track taken out.
    const auto strip = test::run({"ffmpeg", "-v", "error", "-i", at("full.mp4"), "-c", "copy", "-an", "-movflags",
                                  "+frag_keyframe+empty_moov+default_base_moof", at("X part 3.mp4")});
    ASSERT_EQ(strip.status, 0);
    const std::vector<std::string> parts = {at("X.mp4"), at("X part 2.mp4"), at("X part 3.mp4")};
    const auto runs = TakeJoin::formatRuns(parts);
    // One run holding all three parts: sound that starts late or is missing altogether doesn't
    // split a run, since only the picture format counts.
    ASSERT_EQ(runs, std::vector<std::vector<std::string>>{parts});

    // The result is empty on success and holds the message on failure, hence the inverted check
    // before it is printed.
    const auto error = TakeJoin::join(parts, at("joined.mp4"));
    ASSERT_FALSE(error) << *error;
    EXPECT_TRUE(TakeJoin::isWhole(at("joined.mp4"), parts));
    auto p = test::probe(at("joined.mp4"));
    EXPECT_EQ(p["stream0.codec_name"], "h264");
    EXPECT_EQ(p["stream0.width"], "320");
    EXPECT_EQ(p["stream1.codec_name"], "aac");
    EXPECT_EQ(p["stream1.sample_rate"], "48000");
    EXPECT_EQ(p["stream1.channels"], "1");
    // 2.0 + 1.5 + 1.0 s. The 0.1 s of slack covers sound and container rounding, which is three
    // pictures at 30 per second.
    EXPECT_NEAR(std::stod(p["format.duration"]), 4.5, 0.1);
    EXPECT_NEAR(std::stod(p["stream0.duration"]), 4.5, 0.1);
    EXPECT_EQ(p["format.tags.creation_time"], "2026-12-14T21:45:30.000000Z");
    // Pictures were copied, not encoded again: every picture arrives.
    const auto count = test::run({"ffprobe", "-v", "error", "-count_packets", "-select_streams", "v", "-show_entries",
                                  "stream=nb_read_packets", "-of", "csv=p=0", at("joined.mp4")});
    // 4.5 s at 30 pictures per second make 135. The output is compared raw, so the newline belongs
    // to the expected text.
    EXPECT_EQ(count.out, "135\n");
}

TEST_F(TakeJoinFiles, twoSizesGiveTwoRunsAndAJoinOfUnreadablePartsFails) {
    ASSERT_TRUE(test::writePart(at("X.mp4"), 320, 180, 1.0));
    ASSERT_TRUE(test::writePart(at("X part 2.mp4"), 640, 360, 1.0));
    ASSERT_TRUE(test::writePart(at("X part 3.mp4"), 640, 360, 1.0));
    const auto runs = TakeJoin::formatRuns({at("X.mp4"), at("X part 2.mp4"), at("X part 3.mp4")});
    // The extra parentheses keep the commas inside the braces from being read as macro arguments.
    EXPECT_EQ(runs, (std::vector<std::vector<std::string>>{{at("X.mp4")}, {at("X part 2.mp4"), at("X part 3.mp4")}}));

    // The unnamed stream closes at the end of this statement, so the text is on disk before the
    // join reads it.
    std::ofstream(at("junk.mp4")) << "not a movie";
    const auto error = TakeJoin::join({at("X.mp4"), at("junk.mp4")}, at("joined.mp4"));
    EXPECT_TRUE(error);
    // A join that fails must leave nothing under the target name, where it could be taken for a
    // finished file.
    EXPECT_FALSE(fs::exists(at("joined.mp4")));
    EXPECT_FALSE(TakeJoin::isWhole(at("X.mp4"), {at("X.mp4"), at("X part 2.mp4")}));  // half the length
    // A file whose length can't be read counts as not whole, whatever the parts add up to.
    EXPECT_FALSE(TakeJoin::isWhole(at("junk.mp4"), {at("X.mp4")}));
}

}  // namespace
}  // namespace mirola
