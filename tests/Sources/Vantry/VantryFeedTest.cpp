#include "Sources/Vantry/VantryFeed.h"

#include <gtest/gtest.h>

#include "Platform/Dispatch/ManualQueue.h"
#include "Sources/Vantry/Thumbnails.h"
#include "tests/Support/Jpeg.h"

namespace mirola {
namespace {

std::vector<uint8_t> jpeg(int w, int h, uint8_t shade = 0x80) {
    std::vector<uint8_t> pixels(size_t(w) * size_t(h) * 4, shade);
    auto bytes = test::jpegOf(pixels.data(), w, w * 4, h, TJPF_BGRA, TJSAMP_420, 80);
    EXPECT_FALSE(bytes.empty());
    return bytes;
}

// The frame header's height and width, big-endian after the SOF0 marker.
std::vector<uint8_t> withDeclaredSize(std::vector<uint8_t> bytes, int w, int h) {
    for (size_t i = 0; i + 8 < bytes.size(); ++i) {
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xC0) {
            bytes[i + 5] = uint8_t(h >> 8);
            bytes[i + 6] = uint8_t(h);
            bytes[i + 7] = uint8_t(w >> 8);
            bytes[i + 8] = uint8_t(w);
            return bytes;
        }
    }
    ADD_FAILURE() << "no SOF0";
    return bytes;
}

TEST(Thumbnails, PhonePicturesAreDecodedScaledAndHostileOnesGiveNothing) {
    struct Case {
        int w, h;
        int64_t tw, th;
    } sizes[] = {{1920, 1080, 640, 360}, {1080, 1920, 360, 640}, {320, 240, 320, 240}, {4096, 16, 640, 2}};
    for (const auto& c : sizes) {
        auto image = Thumbnails::fromJPEG(jpeg(c.w, c.h));
        ASSERT_TRUE(image) << c.w << "x" << c.h;
        EXPECT_EQ(image->width(), c.tw);
        EXPECT_EQ(image->height(), c.th);
        EXPECT_NEAR(image->pixels()[0], 0x80, 3);
    }
    const auto good = jpeg(64, 48);
    std::vector<std::vector<uint8_t>> hostile{
        withDeclaredSize(good, 60000, 60000),            // huge declared size
        withDeclaredSize(good, 4097, 48),                // just over the limit
        std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2),  // truncated
        std::vector<uint8_t>(good.begin(), good.begin() + 20),
        {},
        std::vector<uint8_t>(1000, 0xFF),
    };
    for (size_t i = 0; i < hostile.size(); ++i) EXPECT_FALSE(Thumbnails::fromJPEG(hostile[i])) << i;
}

TEST(Thumbnails, CameraFrames) {
    auto big = PixelBuffer::make(PixelFormat::bgra, 1920, 1080);
    auto image = Thumbnails::fromBuffer(*big);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 640);
    EXPECT_EQ(image->height(), 360);
    auto small = PixelBuffer::make(PixelFormat::bgra, 320, 240);
    image = Thumbnails::fromBuffer(*small);
    EXPECT_EQ(image->width(), 320);
    EXPECT_EQ(image->height(), 240);
    auto yuv = PixelBuffer::make(PixelFormat::yuv422, 320, 240);
    EXPECT_FALSE(Thumbnails::fromBuffer(*yuv));
}

// A picture whose every pixel tells where it is: blue its column, green its
// row (each modulo 256).
ImageRef positions(int w, int h) {
    auto buffer = PixelBuffer::make(PixelFormat::bgra, w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* px = buffer->data() + size_t(y) * buffer->bytesPerRow() + size_t(x) * 4;
            px[0] = uint8_t(x), px[1] = uint8_t(y), px[2] = 0, px[3] = 255;
        }
    return Image::of(buffer);
}

// The source column and row a scaled picture shows at (x, y).
std::pair<int, int> shownAt(const Image& image, int64_t x, int64_t y) {
    const uint8_t* px = image.pixels() + size_t(y) * image.bytesPerRow() + size_t(x) * 4;
    return {px[0], px[1]};
}

// Fitted: the whole picture, the side that meets the box first at its
// length. Covering: the box filled, the sides cut evenly and, of a height
// cut, 30% at the top.
TEST(Thumbnails, PicturesFitOrCoverTheBoxTheWindowDrawsThemIn) {
    struct Case {
        int w, h;          // the picture
        int64_t bw, bh;    // the box
        int64_t fw, fh;    // fitted
        int left, top;     // covering: the first column and row shown
        int right, bottom; // and the last
    } cases[] = {
        {200, 100, 100, 100, 100, 50, 50, 0, 149, 99},    // wide into a square: sides cut evenly
        {100, 200, 100, 100, 50, 100, 0, 30, 99, 129},    // tall into a square: 30 rows off the top, 70 off the bottom
        {160, 90, 80, 45, 80, 45, 0, 0, 159, 89},         // the same shape: nothing cut
        {100, 100, 250, 50, 50, 50, 0, 24, 99, 43},       // a square into a wide box wider than the picture
        {3, 1000, 180, 101, 1, 101, 0, 299, 2, 300},      // a sliver: at least a pixel each way
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " in " + std::to_string(c.bw) + "x" +
                     std::to_string(c.bh));
        const ImageRef picture = positions(c.w, c.h);
        const ImageRef fit = Thumbnails::fitted(*picture, c.bw, c.bh);
        ASSERT_TRUE(fit);
        EXPECT_EQ(fit->width(), c.fw);
        EXPECT_EQ(fit->height(), c.fh);
        const ImageRef cover = Thumbnails::covering(*picture, c.bw, c.bh);
        ASSERT_TRUE(cover);
        ASSERT_EQ(cover->width(), c.bw);
        ASSERT_EQ(cover->height(), c.bh);
        // Within a source pixel or two of the cut's edges (the filter blends neighbours).
        const auto [left, top] = shownAt(*cover, 0, 0);
        const auto [right, bottom] = shownAt(*cover, c.bw - 1, c.bh - 1);
        EXPECT_NEAR(left, c.left % 256, 2);
        EXPECT_NEAR(top, c.top % 256, 2);
        EXPECT_NEAR(right, c.right % 256, 2);
        EXPECT_NEAR(bottom, c.bottom % 256, 2);
    }
    const ImageRef picture = positions(16, 9);
    EXPECT_FALSE(Thumbnails::fitted(*picture, 0, 10));
    EXPECT_FALSE(Thumbnails::covering(*picture, 10, 0));
}

// The feed on a hand-driven clock; the main queue is a second manual queue
// run after each step.
class FeedTest : public ::testing::Test {
protected:
    void SetUp() override {
        VantryFeed::Source s;
        s.program = [this] { return programImage; };
        s.newestFrames = [this] { return frames; };
        s.newestLocal = [this] { return local; };
        s.clock = [this] { return queue->now(); };
        feed = VantryFeed::create(program, tiles, main, s, queue);
    }
    void send(const std::string& id, const std::vector<uint8_t>& bytes) {
        frames[id] = {std::make_shared<const std::vector<uint8_t>>(bytes), queue->now()};
    }
    // To just after the n-th next tick, on the beat counted from the start.
    void ticks(int n, bool runMain = true) {
        done += n;
        queue->advance(1000 + VantryFeed::tickInterval * done + 0.0005 - queue->now());
        if (runMain) main->runUntilIdle();
    }
    void settle() {
        queue->runUntilIdle();
        main->runUntilIdle();
    }
    int done = 0;

    std::shared_ptr<ManualQueue> queue = ManualQueue::create(1000);
    std::shared_ptr<ManualQueue> main = ManualQueue::create(0, "main");
    std::shared_ptr<VantryProgramPicture> program = std::make_shared<VantryProgramPicture>();
    std::shared_ptr<VantryTilePictures> tiles = std::make_shared<VantryTilePictures>();
    std::shared_ptr<VantryFeed> feed;
    ImageRef programImage;
    std::map<std::string, CameraPipeline::NewestPicture> frames;
    std::optional<CameraPipeline::LocalFrame> local;
};

TEST_F(FeedTest, ProgramByReferenceThumbnailsEveryThirdTick) {
    int programChanges = 0, tileChanges = 0;
    program->observers.add([&] { programChanges++; });
    tiles->observers.add([&] { tileChanges++; });
    programImage = Thumbnails::fromJPEG(jpeg(64, 36));
    send("A", jpeg(1280, 720));
    send("B", jpeg(1280, 720));
    feed->watch({"A", "B"}, std::string("A"));
    EXPECT_EQ(tiles->fallback(), "A");
    feed->start();
    settle();
    EXPECT_EQ(program->image(), programImage) << "the same object: no copy";
    ASSERT_EQ(tiles->images().size(), 2u);
    EXPECT_EQ(tiles->images().at("A")->width(), 640);
    const ImageRef firstA = tiles->images().at("A");

    // A new picture of A: its thumbnail is made at the next thumbnail tick only.
    ticks(1);
    send("A", jpeg(1280, 720, 0x40));
    ticks(1);
    EXPECT_EQ(tiles->images().at("A"), firstA);
    ticks(1);
    EXPECT_NE(tiles->images().at("A"), firstA);
    EXPECT_EQ(programChanges, 1) << "the same program picture is not published again";

    // A broken picture keeps the last thumbnail.
    const ImageRef secondA = tiles->images().at("A");
    send("A", std::vector<uint8_t>(100, 0xFF));
    ticks(3);
    EXPECT_EQ(tiles->images().at("A"), secondA);

    // B stops sending: gone 2 s after its last picture. A unwatched: gone at the next thumbnail tick.
    frames.erase("A");
    send("A", jpeg(64, 36));
    ticks(45);
    EXPECT_EQ(tiles->images().count("B"), 1u);
    ticks(20);
    EXPECT_EQ(tiles->images().count("B"), 0u);
    feed->watch({"B"}, std::nullopt);
    ticks(3);
    EXPECT_TRUE(tiles->images().empty());
    EXPECT_EQ(tiles->fallback(), std::nullopt);
}

// Once the window says the sizes it draws at, the program comes fitted into
// its box beside the picture itself (still the same object), and each tile's
// picture covering its box; a new size scales them again without a new
// picture, and a new picture comes scaled to the size of the moment.
TEST_F(FeedTest, PicturesComeScaledToTheSizesTheWindowDrawsThemAt) {
    programImage = positions(1920, 1080);
    send("A", jpeg(1280, 720));
    feed->watch({"A"}, std::string("A"));
    feed->start();
    settle();
    EXPECT_FALSE(program->shown()) << "no size told yet";
    EXPECT_TRUE(tiles->shown().empty());

    feed->setProgramBox({1000, 600});
    feed->setTileBox({180, 101});
    ticks(3);
    EXPECT_EQ(program->image(), programImage);
    ASSERT_TRUE(program->shown());
    EXPECT_EQ(program->box(), (PictureBox{1000, 600}));
    EXPECT_EQ(program->shown()->width(), 1000);
    EXPECT_EQ(program->shown()->height(), 563);
    ASSERT_EQ(tiles->shown().count("A"), 1u);
    EXPECT_EQ(tiles->box(), (PictureBox{180, 101}));
    EXPECT_EQ(tiles->shown().at("A")->width(), 180);
    EXPECT_EQ(tiles->shown().at("A")->height(), 101);
    const ImageRef thumbnail = tiles->images().at("A");

    feed->setProgramBox({500, 500});
    feed->setTileBox({360, 202});
    ticks(3);
    EXPECT_EQ(program->shown()->width(), 500);
    EXPECT_EQ(program->shown()->height(), 281);
    EXPECT_EQ(tiles->shown().at("A")->width(), 360);
    EXPECT_EQ(tiles->images().at("A"), thumbnail) << "rescaled from the thumbnail it had";

    programImage = positions(1280, 720);
    ticks(1);
    EXPECT_EQ(program->image(), programImage);
    EXPECT_EQ(program->shown()->width(), 500);
    const auto [column, row] = shownAt(*program->shown(), 499, 280);
    EXPECT_NEAR(column, 1279 % 256, 3);
    EXPECT_NEAR(row, 719 % 256, 3);
}

TEST_F(FeedTest, ComputerCameraAndStop) {
    auto frame = PixelBuffer::make(PixelFormat::bgra, 1920, 1080);
    local = CameraPipeline::LocalFrame{"this-computer", frame, queue->now()};
    programImage = Thumbnails::fromBuffer(*frame);
    feed->watch({"this-computer"}, std::nullopt);
    feed->start();
    settle();
    ASSERT_EQ(tiles->images().size(), 1u);
    EXPECT_EQ(tiles->images().at("this-computer")->width(), 640);
    EXPECT_EQ(tiles->images().at("this-computer")->height(), 360);

    // A tick under way when the window closes leaves nothing behind.
    ticks(2);
    local->at = queue->now();
    programImage = Thumbnails::fromBuffer(*frame);
    ticks(1, false);
    feed->stop();
    main->runUntilIdle();
    EXPECT_FALSE(program->image());
    EXPECT_TRUE(tiles->images().empty());
    ticks(6);
    EXPECT_FALSE(program->image());
    EXPECT_TRUE(tiles->images().empty());

    // Started again: fresh thumbnails at once.
    feed->start();
    settle();
    EXPECT_TRUE(program->image());
    EXPECT_EQ(tiles->images().size(), 1u);
}

}  // namespace
}  // namespace mirola
