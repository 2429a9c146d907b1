// The process-wide AV1 frame-context budget.
#include "decode/Av1FrameBudget.hpp"

#include <gtest/gtest.h>

namespace {

constexpr std::int64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024ULL * 1024 * 1024;

TEST(Av1FrameBudget, WallFollowsPhysicalMemory) {
    EXPECT_EQ(qx::av1MemoryWallForPhysicalBytes(2 * kGiB), 128 * kMiB);
    EXPECT_EQ(qx::av1MemoryWallForPhysicalBytes(4 * kGiB), 128 * kMiB);
    EXPECT_EQ(qx::av1MemoryWallForPhysicalBytes(8 * kGiB), 256 * kMiB);
    EXPECT_EQ(qx::av1MemoryWallForPhysicalBytes(12 * kGiB), 384 * kMiB);
    EXPECT_EQ(qx::av1MemoryWallForPhysicalBytes(64 * kGiB), 384 * kMiB);
    EXPECT_GT(qx::av1MemoryWallBytes(), 0);
}

TEST(Av1FrameBudget, TwoUhdPlayersShareAnEightGigabyteWall) {
    const std::int64_t wall = qx::av1MemoryWallForPhysicalBytes(8 * kGiB);
    const std::int64_t ctx = qx::av1FrameContextBytes(3840, 2160, true);
    EXPECT_EQ(ctx, 182476800);
    const std::int64_t base = qx::av1ClaimedBytes();
    std::int64_t first = 0, second = 0;
    EXPECT_EQ(qx::av1ClaimExtraFrameContexts(&first, ctx, wall + base), 1);
    EXPECT_EQ(first, ctx);
    EXPECT_EQ(qx::av1ClaimExtraFrameContexts(&second, ctx, wall + base), 0);
    EXPECT_EQ(second, 0);
    // A new claim by the first returns its old one first, so it gets the same again.
    EXPECT_EQ(qx::av1ClaimExtraFrameContexts(&first, ctx, wall + base), 1);
    qx::av1ReturnClaim(&first);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(qx::av1ClaimExtraFrameContexts(&second, ctx, wall + base), 1);
    qx::av1ReturnClaim(&second);
    EXPECT_EQ(qx::av1ClaimedBytes(), base);
}

TEST(Av1FrameBudget, SmallStreamsGetAtMostThreeExtraContexts) {
    const std::int64_t base = qx::av1ClaimedBytes();
    const std::int64_t ctx = qx::av1FrameContextBytes(1920, 1080, false);
    EXPECT_EQ(ctx, 1920 * 1080 * 11);
    std::int64_t claim = 0;
    EXPECT_EQ(qx::av1ClaimExtraFrameContexts(&claim, ctx, 384 * kMiB + base), 3);
    EXPECT_EQ(claim, 3 * ctx);
    qx::av1ReturnClaim(&claim);
    EXPECT_EQ(qx::av1ClaimExtraFrameContexts(&claim, 0, 384 * kMiB), 0);
    EXPECT_EQ(qx::av1FrameContextBytes(0, 1080, false), 0);
    EXPECT_EQ(qx::av1ClaimedBytes(), base);
}

}  // namespace
