#include "CameraCore/Phone/MicPacketizer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace mirola;

TEST(MicPacketizer, CutsTenMillisecondPacketsAndFlushesOnAJump) {
    MicPacketizer p;
    const std::vector<int16_t> thousand(1000, 3);
    auto chunks = p.add(thousand, 5'000'000, 0.001);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].captureMicros, 4'999'000u);
    EXPECT_EQ(chunks[1].captureMicros, 5'009'000u);
    EXPECT_EQ(chunks[0].samples.size(), 480u);
    EXPECT_EQ(p.waiting(), 40u);

    // Exactly where the pending samples end: one timeline.
    const double next = 4'999'000 + 1000 * MicPacketizer::sampleMicros;
    chunks = p.add(std::vector<int16_t>(440, 1), next, 0);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].captureMicros, 5'019'000u);
    EXPECT_EQ(p.waiting(), 0u);

    // 2500 µs off: the pending samples leave as one short packet.
    p.add(std::vector<int16_t>(100, 1), 6'000'000, 0);
    chunks = p.add(std::vector<int16_t>(480, 2), 6'000'000 + 100 * MicPacketizer::sampleMicros + 2500, 0);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0], (MicChunk{std::vector<int16_t>(100, 1), 6'000'000}));
    EXPECT_EQ(chunks[1].captureMicros, 6'004'583u);  // 6'002'083.33 + 2500, rounded
    EXPECT_EQ(chunks[1].samples, std::vector<int16_t>(480, 2));

    // A time before the clock's start goes out as 0; a size below 1 is 1.
    MicPacketizer early(0);
    EXPECT_EQ(early.packetSamples(), 1);
    EXPECT_EQ(early.add({5}, 100, 0.5).at(0).captureMicros, 0u);
    early.add({}, 0, 0);
    early.reset();
    EXPECT_EQ(early.waiting(), 0u);
}

TEST(SampleRing, WholeBlocksOrNothing) {
    SampleRing ring(100, 4);
    std::vector<float> sixty(60);
    for (size_t i = 0; i < 60; ++i) sixty[i] = float(i);
    ring.write(sixty.data(), 60, 1);
    ring.write(sixty.data(), 60, 2);
    EXPECT_EQ(ring.dropped(), 1);
    auto blocks = ring.drain();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0], (SampleBlock{sixty, 1}));
    // Room again, and this block wraps around the end.
    ring.write(sixty.data(), 60, 3);
    blocks = ring.drain();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0], (SampleBlock{sixty, 3}));
    ring.write(sixty.data(), 0, 4);
    EXPECT_TRUE(ring.drain().empty());
    EXPECT_EQ(ring.dropped(), 1);

    SampleRing two(1000, 2);
    for (uint64_t t : {1, 2, 3}) two.write(sixty.data(), 10, t);
    EXPECT_EQ(two.dropped(), 1);
    EXPECT_EQ(two.drain().size(), 2u);
}

// A capturing thread and a draining one: every block arrives whole and in
// order, or is counted as dropped. Run under ThreadSanitizer in the
// sanitizer build.
TEST(SampleRing, WriterAndDrainerOnTwoThreads) {
    SampleRing ring(4800, 16);
    constexpr uint64_t blocks = 20000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        std::vector<float> block(240);
        for (uint64_t b = 0; b < blocks; ++b) {
            for (size_t i = 0; i < block.size(); ++i) block[i] = float(b % 1000) + float(i) / 1000.f;
            ring.write(block.data(), static_cast<int>(block.size()), b);
        }
        done = true;
    });
    uint64_t received = 0, last = 0;
    bool ordered = true, whole = true;
    auto take = [&] {
        for (const SampleBlock& b : ring.drain()) {
            ordered = ordered && (received == 0 || b.hostTime > last);
            last = b.hostTime;
            whole = whole && b.samples.size() == 240 && b.samples[239] == float(b.hostTime % 1000) + 0.239f;
            ++received;
        }
    };
    while (!done) take();
    writer.join();
    take();
    EXPECT_TRUE(ordered);
    EXPECT_TRUE(whole);
    EXPECT_EQ(received + static_cast<uint64_t>(ring.dropped()), blocks);
}
