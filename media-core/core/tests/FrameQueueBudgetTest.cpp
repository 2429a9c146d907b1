#include "core/queues/FrameQueueBudget.hpp"

#include <gtest/gtest.h>

namespace {

constexpr std::int64_t kFrame1080 = 6220800;  // 1920 x 1080 x 3
constexpr std::int64_t kMiB = 1048576;

// Other cores' claims are simulated by one slot of raw bytes (bytes per frame 1).
struct OtherCores {
    std::int64_t slot = 0;
    explicit OtherCores(std::int64_t bytes) {
        if (bytes > 0) qx::claimFrameQueueBudget(static_cast<int>(bytes), 1, static_cast<int>(bytes), slot, 0);
    }
    ~OtherCores() { qx::releaseFrameQueueBudget(slot); }
};

TEST(FrameQueueBudget, GrantsFromWhatIsLeftUnderTheWall) {
    struct Case {
        std::int64_t othersBytes;
        int wanted, minimum, granted;
    } cases[] = {
        {0, 8, 3, 8},
        {360 * kMiB, 8, 3, 4},   // 24 MiB left affords 4
        {383 * kMiB, 8, 3, 3},   // nothing affordable: min(minimum, wanted)
        {383 * kMiB, 8, 1, 2},   // never below 2
        {400 * kMiB, 8, 3, 3},   // already over the wall
    };
    for (const auto& c : cases) {
        OtherCores others(c.othersBytes);
        std::int64_t slot = 0;
        EXPECT_EQ(qx::claimFrameQueueBudget(c.wanted, kFrame1080, c.minimum, slot, 0), c.granted)
            << c.othersBytes / kMiB << " MiB claimed elsewhere";
        EXPECT_EQ(slot, c.granted * kFrame1080);
        qx::releaseFrameQueueBudget(slot);
        EXPECT_EQ(slot, 0);
    }
    EXPECT_EQ(qx::frameQueueBudgetTotalBytes(), 0);
}

TEST(FrameQueueBudget, ClaimingAgainGivesTheFirstClaimBack) {
    std::int64_t slot = 0;
    qx::claimFrameQueueBudget(8, kFrame1080, 3, slot, 0);
    qx::claimFrameQueueBudget(6, kFrame1080, 3, slot, 0);
    EXPECT_EQ(qx::frameQueueBudgetTotalBytes(), 6 * kFrame1080);
    qx::releaseFrameQueueBudget(slot);
    qx::releaseFrameQueueBudget(slot);  // a second release is harmless
    EXPECT_EQ(qx::frameQueueBudgetTotalBytes(), 0);
}

}  // namespace
