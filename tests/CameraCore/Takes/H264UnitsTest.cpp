/*
 * Follows H.264 data from a raw byte stream to what an MP4 file needs: cutting at start codes,
 * sorting units into parameter sets and picture, prefixing lengths, and building the avcC record.
 * Bytes are written as hex text, so inputs and expected results can be compared by eye.
 */
#include "CameraCore/Takes/H264Units.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace mirola {
namespace {

// Two digits make one byte; a lone digit at the end is ignored.
Bytes hex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Parameter sets as x264 wrote them for a 1920x1080 high-profile and a
// 640x360 baseline stream.
const Bytes sps1080 = hex("67640028acd940780227e5c044000003000400000300f03c60c658");
const Bytes pps1080 = hex("68ef8fcb");
const Bytes sps360 = hex("6742c01ed900a02ff970110000030001000003003c0f162e48");
const Bytes pps360 = hex("68cb83cb20");

TEST(H264Units, nalUnitsCutAtStartCodes) {
    struct Case {
        const char* input;
        std::vector<const char*> units;
    };
    // Zeros before a start code or at the end belong to no unit: in the first row the extra zero
    // of the four-byte code is not added to 65aa. Bytes before the first code are skipped, and so
    // are empty units between codes.
    const Case cases[] = {
        {"00000165aa0000000141bb", {"65aa", "41bb"}},
        {"00000167420000", {"6742"}},
        {"12340000010605", {"0605"}},
        {"123456", {}},
        {"0000", {}},
        {"0000010000000168ce", {"68ce"}},
        {"01000001aa", {"aa"}},
        {"000100000001bb01", {"bb01"}},
        {"0000000001000001cc", {"cc"}},
        {"aa000001", {}},
        {"000001000001", {}},
        {"00000101000001dd", {"01", "dd"}},
    };
    for (const auto& c : cases) {
        const std::string text(c.input);
        std::vector<Bytes> want;
        for (const char* u : c.units) want.push_back(hex(u));
        EXPECT_EQ(H264Units::nalUnits(hex(text)), want) << text;
    }
}

TEST(H264Units, splitSeparatesParameterSetsAndDropsDelimiters) {
    // The low five bits of a unit's first byte give its type: 09 is a delimiter, 67 an SPS, 68 a
    // PPS, 06 SEI and 65 a keyframe slice. SEI stays with the picture.
    const Bytes au = hex("0000000109f0" "0000000167640028" "0000000168ef" "0000010605ff" "0000016588aa");
    const auto split = H264Units::split(au);
    EXPECT_EQ(split.parameterSets, (std::vector<Bytes>{hex("67640028"), hex("68ef")}));
    EXPECT_EQ(split.picture, (std::vector<Bytes>{hex("0605ff"), hex("6588aa")}));
}

TEST(H264Units, sampleIsLengthPrefixed) {
    const auto sample = H264Units::sample({hex("65aabb"), hex("41cc")}, true);
    ASSERT_TRUE(sample);
    // Each length takes four bytes, big-endian: 4 + 3 + 4 + 2 = 13.
    EXPECT_EQ(*sample->data, hex("0000000365aabb0000000241cc"));
    EXPECT_EQ(sample->data->size(), 13u);
    EXPECT_TRUE(sample->keyframe);
}

TEST(H264Units, formatReadsSizeAndBuildsAvcC) {
    const auto hd = H264Units::format({sps1080, pps1080});
    ASSERT_TRUE(hd);
    EXPECT_EQ(hd->width, 1920);
    // Neither 1080 nor 360 is a multiple of the 16-line macroblock, so these heights come out
    // right only if the SPS cropping is applied.
    EXPECT_EQ(hd->height, 1080);
    const Bytes& avcC = hd->avcC;
    ASSERT_GE(avcC.size(), 11u);
    EXPECT_EQ(avcC[0], 1);
    EXPECT_EQ(avcC[1], 0x64);  // profile from the SPS
    EXPECT_EQ(avcC[4], 0xFF);  // 4-byte lengths
    EXPECT_EQ(avcC[5], 0xE1);  // one SPS
    EXPECT_EQ((avcC[6] << 8) | avcC[7], int(sps1080.size()));
    // Six fixed bytes, a two-byte length and the SPS, then a count byte, a two-byte length and the
    // PPS: 6 + 2 + 27 + 1 + 2 + 4 = 42.
    EXPECT_EQ(avcC.size(), 6 + 2 + sps1080.size() + 1 + 2 + pps1080.size());

    const auto small = H264Units::format({sps360, pps360});
    ASSERT_TRUE(small);
    EXPECT_EQ(small->width, 640);
    EXPECT_EQ(small->height, 360);
}

TEST(H264Units, unusableParameterSetsGiveNone) {
    testing::internal::CaptureStdout();
    // Kept out of the table below because its expected output differs from the line printed for
    // unusable sets.
    EXPECT_FALSE(H264Units::format({}));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    const std::vector<std::vector<Bytes>> bad = {
        {sps1080},                       // no PPS
        {pps1080},                       // no SPS
        {hex("6764"), pps1080},          // SPS cut short
        {hex("67640028ac"), pps1080},    // SPS stops mid-field
    };
    for (const auto& sets : bad) {
        // Captured anew for each entry, so each must print the line exactly once.
        testing::internal::CaptureStdout();
        EXPECT_FALSE(H264Units::format(sets));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Mirola host: unusable SPS/PPS (-12710)\n");
    }
}

}  // namespace
}  // namespace mirola
