// The newest-picture feed on a manual main queue against a scripted
// pipeline reader: what is decoded, what is reported, and when nothing is.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "Platform/Dispatch/ManualQueue.h"
#include "Sources/Panel/FrameFeed.h"
#include "tests/Sources/Panel/PanelPictures.h"
#include "tests/Support/WaitFor.h"

using namespace mirola;

namespace {

using Pipeline = paneltest::ScriptedPipeline;

struct Change {
    bool image;
    bool streaming;
    bool operator==(const Change&) const = default;
};

class FrameFeedTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualQueue> main = ManualQueue::create(10, "main");
    Pipeline pipe;
    StreamServer server{pipe.reader(), main};
    std::atomic<int> decodes{0};
    std::atomic<bool> holdDecode{false};
    std::vector<Change> changes;
    std::vector<int> shownWidths;  // of the pictures reported
    std::shared_ptr<FrameFeed> feed = FrameFeed::create(
        0.1,
        [this](std::span<const uint8_t> bytes) {
            while (holdDecode) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ++decodes;
            return Thumbnail::decode(bytes);
        },
        [this](ImageRef image, bool streaming) {
            changes.push_back({image != nullptr, streaming});
            if (image) shownWidths.push_back(int(image->width()));
        },
        server, main);

    // Runs the main queue until the poll in flight has come back.
    void settle() {
        ASSERT_TRUE(test::waitFor([&] {
            main->runUntilIdle();
            return !feed || !feed->inFlight();
        }));
    }
    void tick() {
        main->advance(0.1);
        settle();
    }
};

}  // namespace

TEST_F(FrameFeedTest, ReportsChangesOnlyAndDecodesEachCountOnce) {
    feed->start();
    feed->start();  // one timer
    settle();
    EXPECT_EQ(changes, (std::vector<Change>{{false, false}}));  // the first answer always reports
    tick();
    EXPECT_EQ(changes.size(), 1u);

    pipe.picture(1, paneltest::jpeg(64, 48));
    tick();
    EXPECT_EQ(changes.back(), (Change{true, true}));
    EXPECT_EQ(decodes, 1);
    EXPECT_EQ(feed->received(), 1);
    tick();
    tick();
    EXPECT_EQ(changes.size(), 2u);  // same count: no decode, no report
    EXPECT_EQ(decodes, 1);

    {
        std::lock_guard g(pipe.lock);
        pipe.streaming = false;
    }
    tick();
    tick();
    EXPECT_EQ(changes, (std::vector<Change>{{false, false}, {true, true}, {false, false}}));
    {
        std::lock_guard g(pipe.lock);
        pipe.streaming = true;  // the same count as last shown is decoded again
    }
    tick();
    EXPECT_EQ(changes.back(), (Change{true, true}));
    EXPECT_EQ(decodes, 2);

    // A picture that does not decode is reported once as no image.
    pipe.picture(2, {0xFF, 0xD8, 1, 2, 3});
    tick();
    tick();
    EXPECT_EQ(changes.back(), (Change{false, true}));
    EXPECT_EQ(decodes, 3);
    EXPECT_EQ(changes.size(), 5u);
}

TEST_F(FrameFeedTest, RestartResetsAndAnAnswerAfterStopOrReleaseDoesNothing) {
    pipe.picture(1, paneltest::jpeg(64, 48));
    feed->start();
    settle();
    ASSERT_EQ(changes.size(), 1u);
    feed->stop();
    feed->start();
    settle();
    // Nothing changed in the pipeline, but a restart reports (and decodes) afresh.
    EXPECT_EQ(changes.size(), 2u);
    EXPECT_EQ(decodes, 2);

    feed->stop();
    pipe.picture(2, paneltest::jpeg(64, 48));
    feed->start();
    feed->stop();  // the answer of this start's poll arrives stopped
    settle();
    EXPECT_EQ(changes.size(), 2u);
    feed->start();  // the in-flight mark was cleared
    settle();
    EXPECT_EQ(changes.size(), 3u);

    // The answer comes back after the feed is gone.
    pipe.picture(3, paneltest::jpeg(64, 48));
    holdDecode = true;
    main->advance(0.1);
    ASSERT_TRUE(feed->inFlight());
    std::weak_ptr<FrameFeed> weak = feed;
    // Releasing the feed waits for its decode queue, so the decode is let go
    // from elsewhere.
    std::thread release([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        holdDecode = false;
    });
    feed.reset();
    release.join();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(decodes, 5);
    test::waitFor([&] {
        main->runUntilIdle();
        return false;
    }, 0.2);
    EXPECT_EQ(changes.size(), 3u);
}

TEST_F(FrameFeedTest, SpacedDecodesTakeTheNewestPictureWhenItsTurnComes) {
    // Pictures are told apart by their width.
    feed->setDecodeGap(0.25);
    pipe.picture(1, paneltest::jpeg(16, 16));
    feed->start();
    settle();
    EXPECT_EQ(shownWidths, std::vector<int>{16});

    // Two pictures inside the gap: neither is decoded before its turn, and
    // then only the newer one, once.
    pipe.picture(2, paneltest::jpeg(32, 16));
    tick();
    pipe.picture(3, paneltest::jpeg(48, 16));
    tick();
    EXPECT_EQ(decodes, 1);
    EXPECT_EQ(changes.size(), 1u);
    main->advance(0.05);  // the turn, between two polls
    settle();
    EXPECT_EQ(decodes, 2);
    EXPECT_EQ(shownWidths, (std::vector<int>{16, 48}));
    tick();
    tick();
    EXPECT_EQ(decodes, 2);

    // After a quiet spell a picture is decoded at the first poll that sees it.
    tick();
    pipe.picture(4, paneltest::jpeg(64, 16));
    tick();
    EXPECT_EQ(decodes, 3);
    EXPECT_EQ(shownWidths.back(), 64);

    // Stopped with a picture waiting: nothing comes of its turn.
    pipe.picture(5, paneltest::jpeg(80, 16));
    tick();
    EXPECT_EQ(decodes, 3);  // waiting for its turn
    feed->stop();
    main->advance(0.5);
    settle();
    EXPECT_EQ(decodes, 3);
    EXPECT_EQ(shownWidths.back(), 64);
}

TEST(StreamServer, MountArrivesOnTheMainQueue) {
    auto main = ManualQueue::create(0, "main");
    Pipeline pipe;
    StreamServer server(pipe.reader(), main);
    std::vector<std::optional<std::string>> seen;
    server.latestMount([&](std::optional<std::string> m) { seen.push_back(m); });
    {
        std::lock_guard g(pipe.lock);
        pipe.mount = "ll";
    }
    EXPECT_TRUE(seen.empty());
    main->runUntilIdle();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], std::nullopt);  // read at the call
}

TEST(Thumbnail, ScaledDownSizeCheckedAndRefusingDamage) {
    auto full = Thumbnail::decode(paneltest::jpeg(1920, 1080));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->width(), 720);
    EXPECT_EQ(full->height(), 405);
    auto portrait = Thumbnail::decode(paneltest::jpeg(1080, 1920));
    ASSERT_TRUE(portrait);
    EXPECT_EQ(portrait->height(), 720);
    auto small = Thumbnail::decode(paneltest::jpeg(320, 240));
    ASSERT_TRUE(small);
    EXPECT_EQ(small->width(), 320);
    EXPECT_EQ(Thumbnail::decode(paneltest::jpeg(4100, 16)), nullptr);
    auto damaged = paneltest::jpeg(640, 480);
    damaged.resize(damaged.size() / 2);
    EXPECT_EQ(Thumbnail::decode(damaged), nullptr);
    EXPECT_EQ(Thumbnail::decode({}), nullptr);
}

TEST(Thumbnail, DecodedAtTheSmallestScaleThatCoversTheBox) {
    struct Case {
        int width, height, boxWidth, boxHeight, wantWidth, wantHeight;
    };
    const Case cases[] = {
        {1280, 720, 332, 249, 640, 360},   // 1/2 (not the slower 3/8 that would do)
        {1280, 720, 664, 498, 1280, 720},  // two device pixels a point: full, not 3/4
        {1280, 720, 300, 160, 320, 180},   // 1/4: the height decides
        {720, 1280, 160, 150, 180, 320},   // portrait: 1/4, the width decides
        {1280, 720, 1280, 720, 1280, 720}, // exactly the box
        {320, 240, 332, 249, 320, 240},    // smaller than the box: never enlarged
        {4000, 3000, 100, 75, 500, 375},   // 1/8 is the smallest there is
    };
    for (const Case& c : cases) {
        auto image = Thumbnail::decodeCovering(paneltest::jpeg(c.width, c.height), c.boxWidth, c.boxHeight);
        ASSERT_TRUE(image) << c.width << "x" << c.height;
        EXPECT_EQ(image->width(), c.wantWidth) << c.width << "x" << c.height << " in " << c.boxWidth << "x" << c.boxHeight;
        EXPECT_EQ(image->height(), c.wantHeight) << c.width << "x" << c.height << " in " << c.boxWidth << "x" << c.boxHeight;
    }
    EXPECT_EQ(Thumbnail::decodeCovering(paneltest::jpeg(4100, 16), 100, 100), nullptr);
    EXPECT_EQ(Thumbnail::decodeCovering(paneltest::jpeg(64, 48), 0, 10), nullptr);
}

TEST(Thumbnail, ABufferIsReusedOnlyOnceNoPictureHoldsIt) {
    // A picture still shown keeps its pixels while the next ones are decoded.
    auto dark = Thumbnail::decodeCovering(paneltest::jpeg(640, 360, 20), 320, 180);
    ASSERT_TRUE(dark);
    const uint8_t before = dark->pixels()[0];
    const void* darkPixels = dark->pixels();
    std::vector<ImageRef> light;
    for (int i = 0; i < 4; ++i) {
        light.push_back(Thumbnail::decodeCovering(paneltest::jpeg(640, 360, 230), 320, 180));
        ASSERT_TRUE(light.back());
        EXPECT_NE(light.back()->pixels(), darkPixels);
    }
    EXPECT_EQ(dark->pixels()[0], before);
    EXPECT_LT(before, 60);
    // Let go, one of their buffers serves the next picture of that size.
    std::set<const void*> used;
    for (const ImageRef& image : light) used.insert(image->pixels());
    light.clear();
    auto again = Thumbnail::decodeCovering(paneltest::jpeg(640, 360, 230), 320, 180);
    ASSERT_TRUE(again);
    EXPECT_TRUE(used.count(again->pixels()));
}
