// Saves from many threads at once: through the resume-save queue nothing is
// lost; from bare threads the stored values stay whole and keep the list's
// invariants, and every save is announced.
#include "RecentsStoreFixture.hpp"

#include "recents/ResumeSaveQueue.hpp"


#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

class RecentPlaysConcurrency : public RecentsStoreFixture {};

constexpr int kThreads = 6;
constexpr int kSavesPerThread = 8;

std::string fileOf(int thread, int save) { return "/m/t" + std::to_string(thread) + "/f" + std::to_string(save) + ".mkv"; }

TEST_F(RecentPlaysConcurrency, SavesQueuedFromManyThreadsOnTheResumeSaveQueueAllLand) {
    EXPECT_EQ(resumeSaveQueue()->label(), "dev.brimloplayer.resume-save");
    EXPECT_EQ(resumeSaveQueue().get(), resumeSaveQueue().get());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int s = 0; s < kSavesPerThread; ++s) {
                resumeSaveQueue()->async([&, t, s] {
                    RecentPlays::recordPlay(fileOf(t, s), "f", 0, 600, defaults());
                    RecentPlays::saveProgress(fileOf(t, s), "", 10.0 + s, 600, defaults());
                });
            }
        });
    for (auto& th : threads) th.join();
    resumeSaveQueue()->sync([] {});  // serial: everything queued before has run

    reopen();
    int positions = 0;
    for (int t = 0; t < kThreads; ++t)
        for (int s = 0; s < kSavesPerThread; ++s)
            if (defaults().doubleForKey("qx.pos." + fileOf(t, s)) == 10.0 + s) ++positions;
    EXPECT_EQ(positions, kThreads * kSavesPerThread);
    EXPECT_EQ(defaults().stringArrayForKey("qx.posOrder")->size(), static_cast<std::size_t>(kThreads * kSavesPerThread));
    EXPECT_EQ(RecentPlays::loadEntries(defaults()).size(), RecentPlays::kMaxEntries);
    // Two saves of the list per job.
    EXPECT_TRUE(heardChanges(2 * kThreads * kSavesPerThread));
}

TEST_F(RecentPlaysConcurrency, BareThreadsMayLoseListChangesButNeverBreakTheStore) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int s = 0; s < kSavesPerThread; ++s) {
                RecentPlays::storeResumePosition(fileOf(t, s), 10.0 + s, 600, defaults());
                RecentPlays::recordPlay(fileOf(t, s % 3), "f", 10.0 + s, 600, defaults());
                if (s % 4 == 3) RecentPlays::removeEntry(fileOf(t, 0), defaults());
            }
        });
    for (auto& th : threads) th.join();

    reopen();
    // Each position has a key of its own: none is lost.
    for (int t = 0; t < kThreads; ++t)
        for (int s = 0; s < kSavesPerThread; ++s)
            EXPECT_EQ(defaults().doubleForKey("qx.pos." + fileOf(t, s)), 10.0 + s) << fileOf(t, s);
    // The list and the order are whole values that decode and keep their limits.
    ASSERT_TRUE(defaults().dataForKey("qx.recent"));
    const auto list = RecentPlays::loadEntries(defaults());
    EXPECT_FALSE(list.empty());
    EXPECT_LE(list.size(), RecentPlays::kMaxEntries);
    std::set<std::string> paths;
    for (const auto& p : list) EXPECT_TRUE(paths.insert(p.path).second) << "twice: " << p.path;
    const auto order = defaults().stringArrayForKey("qx.posOrder");
    ASSERT_TRUE(order);
    EXPECT_LE(order->size(), RecentPlays::kMaxRememberedPositions);
    const int listSaves = kThreads * (kSavesPerThread + kSavesPerThread / 4);
    EXPECT_TRUE(heardChanges(listSaves));
    EXPECT_EQ(changesAfterSettling(), listSaves);
}

}  // namespace
