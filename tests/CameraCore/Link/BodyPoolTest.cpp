/*
 * Checks the reuse of body buffers: take hands out a shared buffer of the asked size, and dropping
 * its last reference returns it to the pool or frees it. madeCount and freeCount show which of the
 * two happened.
 */
#include "CameraCore/Link/BodyPool.h"

#include <gtest/gtest.h>

namespace mirola {
namespace {

TEST(BodyPool, ABodyComesBackOnlyOnceItsLastUserDropsIt) {
    auto pool = BodyPool::make();
    auto first = pool->take(300000);
    ASSERT_EQ(first->size(), 300000u);
    const uint8_t* memory = first->data();
    auto held = first;
    first.reset();
    // Still held elsewhere: a second body gets other memory.
    auto second = pool->take(290000);
    EXPECT_NE(second->data(), memory);
    EXPECT_EQ(pool->madeCount(), 2u);
    held.reset();
    second.reset();
    EXPECT_EQ(pool->freeCount(), 2u);
    // The smallest that fits is chosen; a smaller size keeps the memory.
    auto third = pool->take(295000);
    EXPECT_EQ(third->size(), 295000u);
    EXPECT_EQ(pool->madeCount(), 2u);
    // Both buffers were last used for less than 310000 bytes, yet the free one is taken again and
    // no third is made.
    auto fourth = pool->take(310000);
    EXPECT_EQ(fourth->size(), 310000u);
    EXPECT_EQ(pool->madeCount(), 2u);
}

TEST(BodyPool, HugeAndSurplusBuffersAreFreed) {
    auto pool = BodyPool::make();
    pool->take(BodyPool::keptCapacity + 1).reset();
    EXPECT_EQ(pool->freeCount(), 0u);
    std::vector<std::shared_ptr<std::vector<uint8_t>>> many;
    // Held together, so that each take needs its own buffer and four are surplus on return.
    for (size_t i = 0; i < BodyPool::keptBuffers + 4; ++i) many.push_back(pool->take(1000));
    many.clear();
    EXPECT_EQ(pool->freeCount(), BodyPool::keptBuffers);
}

TEST(BodyPool, ABodyOutlivesItsPool) {
    auto pool = BodyPool::make();
    auto body = pool->take(16);
    // The body's release must cope with a pool that is already gone.
    pool.reset();
    (*body)[15] = 1;
    EXPECT_EQ(body->size(), 16u);
}

}  // namespace
}  // namespace mirola
