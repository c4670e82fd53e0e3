/*
 * Builds small MP4 files byte by byte and checks what the repair code makes of them. Plain layouts
 * of box types and sizes feed the box walk and the cut back to the last closed fragment, the
 * latter on a real file in a temporary folder. Nested boxes with track ids and sample counts feed
 * the picture count, which works on bytes in memory. A fragment counts once both its moof and the
 * mdat after it are complete, and the torn cases turn on that rule. The last test checks the
 * creation date put into a take's metadata.
 */
#include "CameraCore/Takes/TakeRepair.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace mirola {
namespace {
namespace fs = std::filesystem;

using Layout = std::vector<std::pair<std::string, uint32_t>>;  // type, declared size

// Boxes of the given types and sizes; `cut` bytes are taken off the end.
std::vector<uint8_t> file(const Layout& layout, size_t cut = 0) {
    std::vector<uint8_t> out;
    for (const auto& [type, size] : layout) {
        // Box sizes are big-endian and include the 8 header bytes, so a box of size 16 gets 8
        // bytes of filler and one of size 8 gets none.
        out.insert(out.end(), {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)});
        out.insert(out.end(), type.begin(), type.end());
        if (size > 8) out.resize(out.size() + size - 8, 0xAB);
    }
    // The cut works on the whole file, not on the last box alone, and must not exceed the total
    // length, as the subtraction is unsigned.
    out.resize(out.size() - cut);
    return out;
}

TEST(TakeRepair, boxWalk) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::vector<TakeRepair::Box> want;
    };
    // A size field of 1 means that the real size follows the type as 64 bits: here 16 header bytes
    // and 4 of data make 20.
    std::vector<uint8_t> large = {0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 0, 0, 0, 0, 20, 1, 2, 3, 4};
    // Only 3 of the 8 size bytes are there, so the box has no known size and isn't listed.
    std::vector<uint8_t> largeShort = {0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0};
    // The declared size is beyond what a signed 64-bit number holds, so the walk must compare it
    // with the bytes left rather than trust a sum.
    std::vector<uint8_t> huge = {0, 0, 0, 1, 'm', 'd', 'a', 't', 0xFF, 0, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> toEnd = file({{"ftyp", 16}});
    // A size of 0 means that the box lasts to the end of the file: 16 + 11 bytes put its end at
    // 27, which counts as complete.
    toEnd.insert(toEnd.end(), {0, 0, 0, 0, 'm', 'd', 'a', 't', 9, 9, 9});
    std::vector<uint8_t> tiny = file({{"ftyp", 16}});
    // A size of 4 can't even cover the header. The walk has to stop there, so the sound moov box
    // behind it is not reported.
    tiny.insert(tiny.end(), {0, 0, 0, 4, 'f', 'r', 'e', 'e'});
    const auto afterTiny = file({{"moov", 8}});
    tiny.insert(tiny.end(), afterTiny.begin(), afterTiny.end());
    // A box that runs past the data ends one byte beyond it, which tells it from a box that ends
    // exactly there. The 16-byte file gives 17; the layout of 116 bytes less 50 leaves 66 and
    // gives 67.
    const Case cases[] = {
        {"exactly one 8-byte box", file({{"free", 8}}), {{"free", 0, 8}}},
        {"seven bytes", std::vector<uint8_t>(7, 0), {}},
        {"size 0 runs to the end", toEnd, {{"ftyp", 0, 16}, {"mdat", 16, 27}}},
        {"64-bit size", large, {{"mdat", 0, 20}}},
        {"64-bit size cut short", largeShort, {}},
        {"64-bit size past the end", huge, {{"mdat", 0, 17}}},
        {"runs past the end", file({{"ftyp", 16}, {"moov", 100}}, 50), {{"ftyp", 0, 16}, {"moov", 16, 67}}},
        {"size below 8 ends the walk", tiny, {{"ftyp", 0, 16}}},
    };
    for (const auto& c : cases) {
        const auto got = TakeRepair::boxes(c.bytes);
        // Stops here on a mismatch, because the loop below indexes the wanted boxes by the number
        // found.
        ASSERT_EQ(got.size(), c.want.size()) << c.name;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].type, c.want[i].type) << c.name;
            EXPECT_EQ(got[i].start, c.want[i].start) << c.name;
            EXPECT_EQ(got[i].end, c.want[i].end) << c.name;
        }
    }
}

class TakeRepairFile : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("mirola-repair-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string write(const std::vector<uint8_t>& bytes) {
        const auto path = (dir_ / "part.mp4").string();
        // Opening the stream empties the file, so a short case keeps no tail of a longer one. The
        // stream closes with this statement, before the path is handed on.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return path;
    }
    fs::path dir_;
};

TEST_F(TakeRepairFile, cutsBackToTheLastWholeFragment) {
    const Layout head = {{"ftyp", 24}, {"moov", 700}};
    struct Case {
        const char* name;
        Layout layout;
        size_t cut;
        bool kept;
        uintmax_t size;  // after the cut
    };
    // In the first case 2724 bytes less 300 leave 2424. The second mdat is torn, so its moof goes
    // too and 1724 remain. Where there is no closed fragment nothing is kept, and the file stays
    // at the length it had: 724 less 100 is still 624 afterwards.
    const Case cases[] = {
        // The writer puts each fragment's data after its header.
        {"last mdat torn", {{"ftyp", 24}, {"moov", 700}, {"moof", 100}, {"mdat", 900}, {"moof", 100}, {"mdat", 900}},
         300, true, 24 + 700 + 100 + 900},
        {"last moof torn", {{"ftyp", 24}, {"moov", 700}, {"moof", 100}, {"mdat", 900}, {"moof", 100}}, 50, true,
         24 + 700 + 1000},
        {"finished part keeps every fragment",
         {{"ftyp", 24}, {"moov", 700}, {"moof", 100}, {"mdat", 900}, {"moof", 100}, {"mdat", 900}}, 0, true,
         24 + 700 + 2000},
        {"trailing index goes", {{"ftyp", 24}, {"moov", 700}, {"moof", 100}, {"mdat", 900}, {"mfra", 60}}, 0, true,
         24 + 700 + 1000},
        {"moov torn, no fragment", {{"ftyp", 24}, {"moov", 700}}, 100, false, 24 + 600},
        {"header only", head, 0, false, 724},
        {"moof without its mdat", {{"ftyp", 24}, {"moov", 700}, {"moof", 100}}, 0, false, 824},
    };
    for (const auto& c : cases) {
        const auto path = write(file(c.layout, c.cut));
        const auto result = TakeRepair::cutToClosedFragments(path);
        EXPECT_EQ(result.kept, c.kept) << c.name;
        // Finding nothing to keep is a normal result, not an error; the error field is for failed
        // file access, as in the next test.
        EXPECT_EQ(result.error, 0) << c.name;
        EXPECT_EQ(fs::file_size(path), c.size) << c.name;
    }
}

TEST_F(TakeRepairFile, missingFileIsAnError) {
    const auto result = TakeRepair::cutToClosedFragments((dir_ / "none.mp4").string());
    EXPECT_FALSE(result.kept);
    EXPECT_EQ(result.error, ENOENT);
}

// A box of `type` around `body`.
std::vector<uint8_t> box(const std::string& type, const std::vector<uint8_t>& body = {}) {
    // The size covers the header as well, so boxes can be nested by passing one as the body of
    // another.
    const uint32_t size = uint32_t(body.size() + 8);
    std::vector<uint8_t> out{uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)};
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}
std::vector<uint8_t> be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// A track: tkhd (version 0) with its id, and an hdlr of `handler`.
std::vector<uint8_t> trak(uint32_t id, const std::string& handler) {
    // In version 0 the track id follows the flags and two 32-bit times. The 68 zero bytes fill the
    // body up to its fixed 84.
    const auto tkhd = box("tkhd", join({be32(0), be32(0), be32(0), be32(id), std::vector<uint8_t>(68)}));
    // The handler type comes after the flags and one 32-bit field. The 13 zero bytes are 12
    // reserved ones and the end of an empty name.
    const auto hdlr = box("hdlr", join({be32(0), be32(0), std::vector<uint8_t>(handler.begin(), handler.end()),
                                        std::vector<uint8_t>(13)}));
    return box("trak", join({tkhd, box("mdia", hdlr)}));
}
// A fragment listing `counts` samples for each track id, and its data.
std::vector<uint8_t> fragment(const std::vector<std::pair<uint32_t, uint32_t>>& counts) {
    std::vector<uint8_t> trafs;
    for (const auto& [id, n] : counts) {
        // With all flags zero neither box carries optional fields, so the track id and the sample
        // count directly follow the flags.
        const auto traf = box("traf", join({box("tfhd", join({be32(0), be32(id)})), box("trun", join({be32(0), be32(n)}))}));
        trafs.insert(trafs.end(), traf.begin(), traf.end());
    }
    // The 40 data bytes have nothing to do with the listed samples: the count has to come from the
    // trun boxes.
    return join({box("moof", join({box("mfhd", be32(0)), trafs})), box("mdat", std::vector<uint8_t>(40, 7))});
}

TEST(TakeRepair, picturesOfTheWholeFragments) {
    const auto moov = box("moov", join({box("mvhd", std::vector<uint8_t>(100)), trak(1, "vide"), trak(2, "soun")}));
    const auto start = join({box("ftyp", std::vector<uint8_t>(16)), moov});
    // Track 1 has 60 + 59 = 119 pictures. The sound samples, and the middle fragment that has only
    // sound, add nothing.
    const auto two = join({start, fragment({{1, 60}, {2, 94}}), fragment({{2, 10}}), fragment({{1, 59}, {2, 94}})});
    auto torn = join({two, fragment({{1, 60}, {2, 94}})});
    // The last mdat is 48 bytes long, so taking off 20 tears it, and the 60 pictures its moof
    // lists must not count.
    torn.resize(torn.size() - 20);
    const auto soundOnly = join({box("ftyp", std::vector<uint8_t>(16)), box("moov", trak(2, "soun")),
                                 fragment({{2, 94}})});
    const auto noTrackId = join({start, box("moof", box("traf", box("trun", join({be32(0), be32(5)})))),
                                 box("mdat", {})});
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::optional<int64_t> pictures;
    };
    // Zero and no value differ: zero means a picture track with no closed fragment yet, no value
    // means that the count can't be known.
    const Case cases[] = {
        {"two fragments with pictures, one sound only", two, 119},
        {"a torn last fragment does not count", torn, 119},
        {"no fragment yet", start, 0},
        {"no picture track", soundOnly, std::nullopt},
        {"a fragment that names no track", noTrackId, std::nullopt},
        {"no moov", fragment({{1, 60}}), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(TakeRepair::pictures(c.bytes), c.pictures) << c.name;
}

TEST(TakeMetadata, creationDateIsUtcWholeSeconds) {
    // The 700 ms would round up to the next second; the expected text shows that they are dropped
    // instead.
    const auto date = std::chrono::system_clock::from_time_t(1797284730) + std::chrono::milliseconds(700);
    const auto items = TakeMetadata::start(date);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].identifier, mediameta::creationDate);
    EXPECT_EQ(items[0].value, "2026-12-14T21:45:30Z");
}

}  // namespace
}  // namespace mirola
