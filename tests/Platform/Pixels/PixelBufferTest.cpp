#include "Platform/Pixels/PixelBuffer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>

#include "Platform/Pixels/AdoptedMappings.h"
#include "Platform/Pixels/Image.h"
#include "Platform/Pixels/PixelBufferPool.h"

namespace mirola {
namespace {

TEST(PixelBufferTest, SizesStridesAndRefusals) {
    struct Case {
        PixelFormat format;
        int64_t w, h;
        size_t stride;  // 0: refused
    };
    const Case cases[] = {
        {PixelFormat::bgra, 1920, 1080, 7680}, {PixelFormat::bgra, 1, 1, 64},
        {PixelFormat::bgra, 17, 2, 128},       {PixelFormat::yuv422, 1080, 1440, 2176},
        {PixelFormat::yuv422, 3, 2, 0},        {PixelFormat::bgra, 0, 10, 0},
        {PixelFormat::bgra, 10, -1, 0},        {PixelFormat::bgra, PixelBuffer::maxEdge + 1, 1, 0},
        {static_cast<PixelFormat>(0x41424344), 8, 8, 0},
    };
    for (const auto& c : cases) {
        auto b = PixelBuffer::make(c.format, c.w, c.h);
        if (c.stride == 0) {
            EXPECT_FALSE(b) << c.w << "x" << c.h;
            EXPECT_FALSE(PixelBufferPool::make(c.format, c.w, c.h)) << c.w << "x" << c.h;
            continue;
        }
        ASSERT_TRUE(b) << c.w << "x" << c.h;
        EXPECT_EQ(b->bytesPerRow(), c.stride);
        EXPECT_EQ(b->byteCount(), c.stride * static_cast<size_t>(c.h));
        EXPECT_GE(b->fd(), 0);
        // Every byte is writable.
        std::memset(b->data(), 0x5A, b->byteCount());
    }
}

TEST(PixelBufferTest, OnlyPropagatedTagsAreCopied) {
    auto a = PixelBuffer::make(PixelFormat::bgra, 4, 4);
    auto b = PixelBuffer::make(PixelFormat::bgra, 4, 4);
    a->setAttachment(pixelattach::colorPrimaries, pixelattach::itu709, PixelBuffer::Propagation::yes);
    a->setAttachment("Local", "x", PixelBuffer::Propagation::no);
    b->setAttachment(pixelattach::colorPrimaries, "old", PixelBuffer::Propagation::yes);
    b->copyPropagatedAttachments(*a);
    EXPECT_EQ(b->attachment(pixelattach::colorPrimaries), "ITU_R_709_2");
    EXPECT_FALSE(b->attachment("Local"));
}

TEST(PixelBufferTest, ChildProcessReadsTheSamePixelsThroughTheDescriptor) {
    auto b = PixelBuffer::make(PixelFormat::bgra, 64, 8);
    ASSERT_TRUE(b);
    for (size_t i = 0; i < b->byteCount(); ++i) b->data()[i] = static_cast<uint8_t>(i * 7);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A fresh descriptor, as a receiving process would get one.
        const int copy = ::dup(b->fd());
        auto seen = PixelBuffer::adopt(copy, PixelFormat::bgra, 64, 8, 256);
        bool same = seen && std::memcmp(seen->data(), b->data(), b->byteCount()) == 0;
        ::_exit(same ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PixelBufferTest, AdoptRefusesDescriptorsThatCouldFailUnderTheReader) {
    // Both ways in check the same: a fresh map each time, or a held one.
    AdoptedMappings mappings;
    using Adopt = std::function<PixelBufferRef(int, PixelFormat, int64_t, int64_t, size_t)>;
    const Adopt adopters[] = {PixelBuffer::adopt, [&](int fd, PixelFormat f, int64_t w, int64_t h, size_t s) {
                                  return mappings.adopt(fd, f, w, h, s);
                              }};
    for (const auto& adopt : adopters) {
        // Unsealed memfd: its owner could shrink it while we read.
        const int unsealed = ::memfd_create("t", MFD_CLOEXEC);
        ASSERT_EQ(::ftruncate(unsealed, 4096), 0);
        EXPECT_FALSE(adopt(unsealed, PixelFormat::bgra, 16, 16, 64));

        auto b = PixelBuffer::make(PixelFormat::bgra, 16, 16);
        struct Case {
            int64_t w, h;
            size_t stride;
            bool ok;
        };
        const Case cases[] = {
            {16, 16, 64, true},    // exact
            {16, 17, 64, false},   // one row past the memory
            {16, 16, 63, false},   // stride shorter than a row
            {16, 8, 128, true},    // wider stride, same bytes
            {0, 16, 64, false},
        };
        for (const auto& c : cases) {
            auto seen = adopt(::dup(b->fd()), PixelFormat::bgra, c.w, c.h, c.stride);
            EXPECT_EQ(static_cast<bool>(seen), c.ok) << c.w << "x" << c.h << " stride " << c.stride;
        }
        EXPECT_FALSE(adopt(-1, PixelFormat::bgra, 16, 16, 64));
        // The sender's size is sealed: it cannot be shrunk afterwards.
        EXPECT_NE(::ftruncate(b->fd(), 10), 0);
    }
    EXPECT_EQ(mappings.mapsMade(), 1u);
}

TEST(AdoptedMappingsTest, ASendersPoolIsMappedOnceAndTheLeastSeenMapsGo) {
    AdoptedMappings mappings(2);
    auto pool = PixelBufferPool::make(PixelFormat::bgra, 64, 4);
    auto one = pool->take(), two = pool->take(), three = pool->take();
    std::memset(one->data(), 1, one->byteCount());
    std::memset(two->data(), 2, two->byteCount());
    std::memset(three->data(), 3, three->byteCount());
    auto adopt = [&](const PixelBufferRef& b) {
        return mappings.adopt(::dup(b->fd()), b->format(), b->width(), b->height(), b->bytesPerRow());
    };
    auto first = adopt(one);
    ASSERT_TRUE(first);
    for (int round = 0; round < 3; ++round) {
        auto again = adopt(one);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->data(), first->data()) << "mapped anew";
        EXPECT_GE(again->fd(), 0) << "the descriptor still travels on";
        ASSERT_TRUE(adopt(two));
    }
    EXPECT_EQ(mappings.mapsMade(), 2u);
    // The writer's later pixels are what a held map shows.
    one->data()[0] = 9;
    EXPECT_EQ(adopt(one)->data()[0], 9);

    // A third buffer pushes out the least recently seen; a buffer made from
    // a map that went still reads it.
    auto fromOne = adopt(one);
    auto fromTwo = adopt(two);
    auto fromThree = adopt(three);
    EXPECT_EQ(mappings.held(), 2u);
    EXPECT_EQ(mappings.mapsMade(), 3u);
    ASSERT_TRUE(adopt(two));
    EXPECT_EQ(mappings.mapsMade(), 3u) << "two was seen after one, so it stayed";
    ASSERT_TRUE(adopt(one));
    EXPECT_EQ(mappings.mapsMade(), 4u) << "one went";
    EXPECT_EQ(fromOne->data()[1], 1);
    EXPECT_EQ(fromTwo->data()[fromTwo->byteCount() - 1], 2);
    mappings.clear();
    EXPECT_EQ(mappings.held(), 0u);
    EXPECT_EQ(fromThree->data()[0], 3);
}

TEST(PixelBufferPoolTest, RecyclesOnlyWhenTheLastUserDrops) {
    auto pool = PixelBufferPool::make(PixelFormat::bgra, 32, 16);
    ASSERT_TRUE(pool);
    auto first = pool->take();
    ASSERT_TRUE(first);
    first->setAttachment("Stale", "1", PixelBuffer::Propagation::yes);
    const uint8_t* firstPixels = first->data();
    std::shared_ptr<const PixelBuffer> reader = first;
    auto image = Image::of(reader);
    first.reset();
    reader.reset();
    // The image still holds the pixels: a new take must not hand them out.
    auto second = pool->take();
    EXPECT_NE(second->data(), firstPixels);
    EXPECT_EQ(pool->allocatedCount(), 2u);
    image.reset();
    EXPECT_EQ(pool->freeCount(), 1u);
    auto third = pool->take();
    EXPECT_EQ(third->data(), firstPixels);
    EXPECT_FALSE(third->attachment("Stale"));

    // A steady stream reuses what it has.
    second.reset();
    third.reset();
    for (int i = 0; i < 50; ++i) {
        auto b = pool->take();
        ASSERT_TRUE(b);
    }
    EXPECT_EQ(pool->allocatedCount(), 2u);
}

TEST(PixelBufferPoolTest, BuffersOutliveTheirPoolAndReturnFromOtherThreads) {
    auto pool = PixelBufferPool::make(PixelFormat::bgra, 8, 8);
    std::vector<PixelBufferRef> held;
    for (int i = 0; i < 4; ++i) held.push_back(pool->take());
    std::thread t([moved = std::move(held)]() mutable { moved.clear(); });
    t.join();
    EXPECT_EQ(pool->freeCount(), 4u);

    auto orphan = pool->take();
    pool.reset();
    std::memset(orphan->data(), 1, orphan->byteCount());
    orphan.reset();  // freed, not returned to a pool that is gone (ASan checks)
}

TEST(PixelBufferPoolTest, ABurstIsLetGoOnceItsBuffersLieUnused) {
    double now = 100;
    auto pool = PixelBufferPool::make(PixelFormat::bgra, 8, 8, [&] { return now; });
    // A reader holds five frames for a moment.
    std::vector<PixelBufferRef> burst;
    for (int i = 0; i < 5; ++i) burst.push_back(pool->take());
    burst.clear();
    EXPECT_EQ(pool->freeCount(), 5u);
    // Then one frame at a time again, at 30 a second: the four left over go
    // once they have lain unused for the pool's age; the stream keeps its one.
    for (int i = 0; i < 60; ++i, now += 1.0 / 30) ASSERT_TRUE(pool->take());
    EXPECT_EQ(pool->freeCount(), 1u);
    EXPECT_EQ(pool->releasedCount(), 4u);
    EXPECT_EQ(pool->allocatedCount(), 5u);

    // A slow stream (one frame every 2 s) keeps reusing its buffer rather
    // than letting it go and making a new one each time.
    for (int i = 0; i < 5; ++i, now += 2) ASSERT_TRUE(pool->take());
    EXPECT_EQ(pool->allocatedCount(), 5u);
    EXPECT_EQ(pool->releasedCount(), 4u);
}

// After a take nobody takes from the program's pools any more: what lies in
// them goes only when their owner asks, once it lay unused for the pool's age.
TEST(PixelBufferPoolTest, APoolNobodyTakesFromLetsGoWhenAsked) {
    double now = 100;
    auto pool = PixelBufferPool::make(PixelFormat::bgra, 8, 8, [&] { return now; });
    auto inUse = pool->take();
    std::vector<PixelBufferRef> given{pool->take(), pool->take()};
    given.clear();
    EXPECT_EQ(pool->letGoOfStale(), 3u) << "free for less than the age: kept";
    now += PixelBufferPool::maxFreeAge + 0.1;
    EXPECT_EQ(pool->letGoOfStale(), 1u) << "the one in use stays";
    EXPECT_EQ(pool->freeCount(), 0u);
    EXPECT_EQ(pool->releasedCount(), 2u);

    inUse.reset();
    EXPECT_EQ(pool->letGoOfStale(), 1u);
    now += PixelBufferPool::maxFreeAge + 0.1;
    EXPECT_EQ(pool->letGoOfStale(), 0u);
    EXPECT_EQ(pool->releasedCount(), 3u);
}

TEST(ImageTest, ViewsOnlyBGRABuffers) {
    auto yuv = PixelBuffer::make(PixelFormat::yuv422, 8, 8);
    EXPECT_FALSE(Image::of(yuv));
    EXPECT_FALSE(Image::of(nullptr));
    auto bgra = PixelBuffer::make(PixelFormat::bgra, 8, 4);
    auto image = Image::of(bgra);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->pixels(), bgra->data());
    EXPECT_EQ(image->width(), 8);
    EXPECT_EQ(image->height(), 4);
    EXPECT_EQ(image->bytesPerRow(), bgra->bytesPerRow());
}

}  // namespace
}  // namespace mirola
