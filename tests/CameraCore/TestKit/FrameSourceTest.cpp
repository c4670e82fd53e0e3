/*
 * Writes known pictures out as raw bytes, opens them through RawFrameSource and checks that the
 * frames and the readings taken from them match what went in. The bytes go from testframes,
 * through a temporary file or standard input, to next() and then CameraFrames::read. The end of
 * the input is tested both on a frame boundary and partway through a frame. The last test covers
 * layouts that open must refuse and frames whose size doesn't fit their bytes.
 */
#include "CameraCore/TestKit/FrameSource.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Shared/YUVConverter.h"
#include "tests/CameraCore/TestKit/TestFrames.h"

namespace mirola {
namespace {

// Deletes the whole directory tree on destruction, so declare it before any source that reads from
// it; locals are destroyed in reverse order.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "testkit-XXXXXX").string();
        // mkdtemp replaces the X's inside the string's own buffer, which is why the pattern can't
        // be const.
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::filesystem::path file(const char* name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Packs rows with no padding at two bytes per pixel: a 1080x1440 frame has 2160-byte rows and
// 3,110,400 bytes in all.
std::vector<uint8_t> to2vuy(const testframes::Frame& f) {
    std::vector<uint8_t> out(static_cast<size_t>(f.width * 2 * f.height));
    YUVConverter::convertRows(f.bytes.data(), static_cast<size_t>(f.bytesPerRow), out.data(),
                              static_cast<size_t>(f.width * 2), f.width, f.height);
    return out;
}

TEST(FrameSourceTest, RawTwoVuyFramesReadAsPatterns) {
    TempDir dir;
    const auto path = dir.file("frames.2vuy");
    {
        // The inner block closes the stream, so the bytes are flushed before the source opens the
        // file.
        std::ofstream out(path, std::ios::binary);
        for (uint32_t seq : {41u, 42u}) {
            const auto yuv = to2vuy(testframes::pattern(seq, seq * 10, 1080, 1440));
            out.write(reinterpret_cast<const char*>(yuv.data()), static_cast<std::streamsize>(yuv.size()));
        }
        out.write("\x80\x10\x80", 3);  // a cut-off third frame
    }
    std::string error;
    auto source = RawFrameSource::open(path.string(), {PixelFormat::yuv422, 1080, 1440, 25}, &error);
    ASSERT_TRUE(source) << error;
    for (uint32_t seq : {41u, 42u}) {
        const auto frame = source->next();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->bytesPerRow, 2160);
        // Time counts frames from the start of the input, not from seq: the second frame is at 1 /
        // 25 = 0.04 s.
        EXPECT_DOUBLE_EQ(frame->ptsSeconds, (seq - 41) / 25.0);
        const auto reading = CameraFrames::read(*frame);
        EXPECT_EQ(reading.observation.frameClass, FrameClass::strip);
        EXPECT_EQ(reading.observation.seq, seq);
        EXPECT_EQ(reading.observation.ms, seq * 10);
        EXPECT_EQ(reading.observation.quadrantsOK, true);
        // A missing patch error becomes 99 and fails the limit of 3.
        EXPECT_LE(reading.observation.patchError.value_or(99), 3);
        EXPECT_FALSE(reading.placeholderMatch);
    }
    EXPECT_FALSE(source->next());
    EXPECT_EQ(source->error(), "the last frame was cut short");
    // Asking again after the failure still gives no frame.
    EXPECT_FALSE(source->next());
}

TEST(FrameSourceTest, BGRAFromStandardInputWithAReference) {
    TempDir dir;
    const auto frame = testframes::solid(1920, 1080, CameraContract::placeholderBackgroundRGB);
    const auto path = dir.file("one.bgra");
    // The temporary stream closes at the end of this statement, before the file is reopened as
    // standard input.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(frame.bytes.data()), static_cast<std::streamsize>(frame.bytes.size()));

    // "-" reads standard input; point it at the file for the test.
    const int saved = ::dup(STDIN_FILENO);
    ASSERT_TRUE(std::freopen(path.c_str(), "rb", stdin));
    std::string error;
    // The default layout has to fit this 1920x1080 BGRA picture. Standard input is put back before
    // next() runs, so the source needs its own hold on the input by the time open returns.
    auto source = RawFrameSource::open("-", {}, &error);
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    ASSERT_TRUE(source) << error;

    const auto got = source->next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, frame.bytes);
    // The frame serves as its own reference, hence the exact match of 1.0; a solid colour carries
    // no strip, hence the class other.
    const auto reading = CameraFrames::read(*got, frame.bytes);
    EXPECT_EQ(reading.observation.frameClass, FrameClass::other);
    EXPECT_EQ(reading.placeholderMatch, 1.0);
    EXPECT_EQ(reading.hash, FrameAnalysis::sampledHash(frame.span(), 1920, 1080, 7680));
    EXPECT_FALSE(source->next());
    EXPECT_EQ(source->error(), "");  // a clean end
}

TEST(FrameSourceTest, UnusableLayoutsAndFrames) {
    // The bad layouts use "-" so that no missing file can explain the refusal, while the missing
    // file has the default layout. 2vuy shares colour between two pixels, which rules out odd
    // widths.
    struct Case {
        const char* name;
        std::string path;
        RawFrameLayout layout;
    } cases[] = {
        {"odd 2vuy width", "-", {PixelFormat::yuv422, 1081, 1440, 30}},
        {"zero height", "-", {PixelFormat::bgra, 1920, 0, 30}},
        {"too wide", "-", {PixelFormat::bgra, PixelBuffer::maxEdge + 1, 2, 30}},
        {"no rate", "-", {PixelFormat::bgra, 1920, 1080, 0}},
        {"missing file", "/nonexistent/frames.raw", {}},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(RawFrameSource::open(c.path, c.layout, &error)) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
    }

    // One byte short, an odd width with enough bytes, and one whole row short (1079 of 1080).
    CameraFrame shortYUV{PixelFormat::yuv422, 1920, 1080, 3840, std::vector<uint8_t>(3840 * 1080 - 1), 0};
    CameraFrame oddYUV{PixelFormat::yuv422, 1919, 1080, 3840, std::vector<uint8_t>(3840 * 1080), 0};
    CameraFrame shortBGRA{PixelFormat::bgra, 1920, 1080, 7680, std::vector<uint8_t>(7680 * 1079), 0};
    for (const auto* f : {&shortYUV, &oddYUV, &shortBGRA}) {
        EXPECT_FALSE(CameraFrames::toBGRA(*f));
        // The reference has the right size for 1920x1080 BGRA (8,294,400 bytes), so the absent
        // match is down to the frame. The hash stays at its starting value.
        const auto reading = CameraFrames::read(*f, std::vector<uint8_t>(8294400));
        EXPECT_EQ(reading.observation, FrameObservation{});
        EXPECT_EQ(reading.hash, FrameAnalysis::fnvOffsetBasis);
        EXPECT_FALSE(reading.placeholderMatch);
    }
}

}  // namespace
}  // namespace mirola
