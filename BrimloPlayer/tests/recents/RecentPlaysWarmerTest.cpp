// The recent-volume warmer against real files in a scratch folder (one
// volume), a gate of its own, a scripted speculative open and a log of every
// read it makes.
#include "recents/RecentPlays.hpp"
#include "recents/RecentPlaysWarmer.hpp"
#include "recents/RecentWarmVolumeLedger.hpp"
#include "support/PlaybackIOGate.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "platform/UserDefaults.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One entry per readObserver call. Tests compare offset and bytes to learn which parts of a file
// were read and in how many chunks.
struct Read {
    std::string path;
    off_t offset;
    std::size_t bytes;
};

// Polls every millisecond until pred holds, returning false once the timeout has passed. The
// steady clock keeps a change of wall time from ending the wait early. The predicate runs on the
// calling thread, so anything it shares with the utility queue needs its own locking.
template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class RecentPlaysWarmerTest : public ::testing::Test {
protected:
    // Runs after every member is initialised, so the raw pointers that makeWarmer hands out
    // already point at live objects.
    RecentPlaysWarmerTest() { makeWarmer(); }

    // Builds a warmer over the fixture's defaults and gate and drops the previous one. Calling it
    // again within a test plays the part of a relaunch: what was stored in the defaults survives,
    // while the old warmer's in-memory state does not carry over.
    void makeWarmer() {
        RecentPlaysWarmer::Dependencies deps;
        deps.defaults = defaults_.get();
        deps.gate = &gate_;
        deps.queue = platform::globalQueue(platform::Qos::utility);
        // A path with a "denied" folder in it counts as ungranted, so a test picks the refusal
        // simply by where it creates the file.
        deps.mayTouch = [this](const std::string& path) { return path.find("/denied/") == std::string::npos; };
        // Stands in for the engine's open. It logs the call, snapshots the in-flight marker, runs
        // the test's hook, then asks yield whether to stop. The result is 0 when told to stop,
        // 4096 for .mkv and .mp4 names, and -3 for other names.
        deps.speculativeOpen = [this](const char* path, int (*yield)(void*), void* context, double start,
                                      double span) -> std::int64_t {
            {
                // The lock ends with this block, before the hook runs. The mutex is not recursive,
                // so a hook that called readsOf or specCallsFor with it still held would deadlock.
                std::lock_guard guard(mutex_);
                specCalls_.push_back({path, start, span});
                inFlightDuringSpec_ = defaults_->stringArrayForKey(RecentPlaysWarmer::kInFlightKey);
            }
            if (duringSpec_) duringSpec_(path);
            // Asked after the hook, so a hook that turns the gate busy is noticed during this same
            // call.
            if (yield && yield(context) != 0) return 0;
            const std::string p = path;
            return p.ends_with(".mkv") || p.ends_with(".mp4") ? 4096 : -3;
        };
        deps.readObserver = [this](const std::string& path, off_t offset, std::size_t bytes) {
            {
                std::lock_guard guard(mutex_);
                reads_.push_back({path, offset, bytes});
            }
            // Called outside the lock and on the thread doing the read. A hook that waits here
            // holds the warmer between two chunks, which the volume tests below rely on.
            if (onRead_) onRead_(path, offset);
        };
        warmer_ = std::make_shared<RecentPlaysWarmer>(std::move(deps));
    }

    // Writes size bytes in blocks of 4096, the last one shorter: 10000 becomes 4096 + 4096 + 1808.
    // Missing parent folders are created, so names such as "denied/x.ts" work.
    std::string file(const std::string& name, std::size_t size) {
        const fs::path path = scratch_.path() / name;
        fs::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary);
        const std::string block(4096, 'x');
        for (std::size_t left = size; left > 0;) {
            const std::size_t n = std::min(left, block.size());
            out.write(block.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
        return path.string();
    }

    // Waits for the warmer to go idle. Call it before checking results and before a test ends,
    // because the callbacks use this fixture and the hooks capture locals of the test body. A
    // timeout is a fatal failure, but it returns from drain alone and the test body carries on.
    void drain() { ASSERT_TRUE(waitFor([&] { return !warmer_->busyForTesting(); })); }

    // Copies the matching entries under the lock, since the warmer may still be appending from
    // another thread. Their order is the order of the reads.
    std::vector<Read> readsOf(const std::string& path) {
        std::lock_guard guard(mutex_);
        std::vector<Read> out;
        for (const auto& r : reads_)
            if (r.path == path) out.push_back(r);
        return out;
    }
    std::size_t specCallsFor(const std::string& path) {
        std::lock_guard guard(mutex_);
        std::size_t n = 0;
        for (const auto& c : specCalls_) n += c.path == path;
        return n;
    }

    struct SpecCall {
        std::string path;
        double start, span;
    };

    // Must stay above defaults_, whose initialiser takes its path from here.
    brimlo::testing::ScratchDir scratch_;
    std::unique_ptr<platform::UserDefaults> defaults_ =
        std::make_unique<platform::UserDefaults>(scratch_.path() / "config" / "defaults.json");
    PlaybackIOGate gate_;
    std::shared_ptr<RecentPlaysWarmer> warmer_;

    std::mutex mutex_;
    std::vector<Read> reads_;
    std::vector<SpecCall> specCalls_;
    // The in-flight list as it stood inside the latest speculative open; empty if the key was
    // absent then.
    std::optional<std::vector<std::string>> inFlightDuringSpec_;
    // Hooks are read by the worker without the lock, so set them before asking for a warm.
    std::function<void(const std::string&)> duringSpec_;
    std::function<void(const std::string&, off_t)> onRead_;
};

}  // namespace

TEST(RecentWarmGeometry, WakeOffsetsAndReadAheadRanges) {
    EXPECT_EQ(RecentPlaysWarmer::wakeOffset(0.5, 10000), 5000);
    // The midpoint is 2500, but a 4096-byte read from there would run past the end, so the offset
    // is pulled back to 5000 - 4096 = 904.
    EXPECT_EQ(RecentPlaysWarmer::wakeOffset(0.5, 5000), 904);
    EXPECT_EQ(RecentPlaysWarmer::wakeOffset(0, 10000), 0);
    EXPECT_EQ(RecentPlaysWarmer::wakeOffset(-1, 10000), 0);
    // The file is shorter than one 4096-byte read, so the pulled-back offset would be negative and
    // is held at 0.
    EXPECT_EQ(RecentPlaysWarmer::wakeOffset(0.5, 3000), 0);
    EXPECT_EQ(RecentPlaysWarmer::wakeOffset(1.0, 10000), 10000 - 4096);

    using R = std::pair<off_t, off_t>;
    auto ranges = RecentPlaysWarmer::readAheadRanges(600 << 10);
    EXPECT_EQ(ranges.first, R(0, 600 << 10));
    EXPECT_EQ(ranges.second, R(600 << 10, 600 << 10));  // empty
    ranges = RecentPlaysWarmer::readAheadRanges(10 << 20);
    EXPECT_EQ(ranges.first, R(0, 1 << 20));
    EXPECT_EQ(ranges.second, R((10 << 20) - (256 << 10), 10 << 20));
    // The last 256 KiB would begin inside the 1 MiB head. The tail starts where the head ends
    // instead, leaving 1000 bytes, so no byte is read twice.
    ranges = RecentPlaysWarmer::readAheadRanges((1 << 20) + 1000);
    EXPECT_EQ(ranges.second, R(1 << 20, (1 << 20) + 1000));
}

TEST(RecentWarmLedger, PendingCandidatesAndVolumeReads) {
    RecentWarmVolumeLedger ledger;
    std::map<std::string, RecentIntentWarmState> states;
    EXPECT_TRUE(ledger.markVolumeWarmed("v", 100, 30));
    EXPECT_FALSE(ledger.markVolumeWarmed("v", 129.9, 30));
    // Exactly 30 after the first mark is enough. It also shows that the refused attempt at 129.9
    // did not restart the interval.
    EXPECT_TRUE(ledger.markVolumeWarmed("v", 130, 30));
    ledger.forgetVolumeWarmed("v");
    EXPECT_TRUE(ledger.markVolumeWarmed("v", 131, 30));

    // Sequence numbers order the requests. With read 5 running, candidate 4 is stale on arrival, 7
    // is kept, and 6 cannot replace 7.
    ledger.volumeReadSeqInFlight["v"] = 5;
    ledger.enqueuePending("v", "/b", 4);  // older than the running read
    EXPECT_FALSE(ledger.pendingEntryByVolume.count("v"));
    ledger.enqueuePending("v", "/b", 7);
    ledger.enqueuePending("v", "/c", 6);  // older than the pending one
    EXPECT_EQ(ledger.pendingEntryByVolume["v"], (RecentWarmCandidate{"/b", 7}));
    EXPECT_TRUE(ledger.hasNewerPending("v", "/a"));
    EXPECT_FALSE(ledger.hasNewerPending("v", "/b"));  // its own candidate
    EXPECT_FALSE(ledger.takePending("v", 200, 20, states));  // the volume is busy
    // Candidate 7 is newer than the finished read 5, so it survives and can be taken next. Taking
    // it removes the pending entry and marks its state in flight.
    ledger.finishVolumeRead("v");
    ASSERT_EQ(ledger.takePending("v", 200, 20, states), "/b");
    EXPECT_TRUE(states["/b"].inFlight);
    EXPECT_FALSE(ledger.pendingEntryByVolume.count("v"));

    // A candidate older than the finished read is dropped with it.
    ledger.volumeReadSeqInFlight["v"] = 9;
    ledger.pendingEntryByVolume["v"] = {"/d", 8};
    ledger.finishVolumeRead("v");
    EXPECT_FALSE(ledger.pendingEntryByVolume.count("v"));
    // A candidate warmed less than 20 s ago is dropped; one in flight waits.
    states["/e"].lastWarmedAt = 190;
    ledger.pendingEntryByVolume["v"] = {"/e", 10};
    EXPECT_FALSE(ledger.takePending("v", 200, 20, states));
    EXPECT_FALSE(ledger.pendingEntryByVolume.count("v"));
    // "/b" is still in flight from the take above, so nothing is returned, yet the entry stays for
    // a later attempt.
    ledger.pendingEntryByVolume["v"] = {"/b", 11};
    EXPECT_FALSE(ledger.takePending("v", 200, 20, states));
    EXPECT_TRUE(ledger.pendingEntryByVolume.count("v"));
}

TEST_F(RecentPlaysWarmerTest, WakesEachVolumeOnceAt4KiBWherePlaybackResumes) {
    const auto a = file("a.ts", 10000);
    const auto b = file("b.ts", 10000);
    warmer_->warmRecents({{a, 0.5}, {b, 0.5}});
    drain();
    // The two wakes may run in either order on the utility queue: one wakes
    // the volume, the other finds it woken less than 30 s ago.
    auto reads = readsOf(a);
    const auto readsB = readsOf(b);
    // Pooling both files' reads makes the check independent of which wake won.
    reads.insert(reads.end(), readsB.begin(), readsB.end());
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].offset, 5000);
    EXPECT_EQ(reads[0].bytes, 4096u);
    // Later wakes of the volume within 30 s do nothing either.
    warmer_->warmRecents({{a, 0.5}});
    drain();
    EXPECT_EQ(readsOf(a).size() + readsOf(b).size(), 1u);
    EXPECT_TRUE(warmer_->ledgerForTesting().inFlightPaths.empty());
}

TEST_F(RecentPlaysWarmerTest, NothingStartsWhilePlaybackIsBusyOrQuiet) {
    const auto a = file("a.ts", 10000);
    gate_.adjustBusyCount(+1);
    warmer_->warmRecents({{a, 0}});
    warmer_->warmFile(a, true);
    drain();
    // Busy is lifted before quiet is set, so the second refusal can come from the quiet period
    // alone.
    gate_.adjustBusyCount(-1);
    gate_.extendQuiet(30);
    warmer_->warmRecents({{a, 0}});
    drain();
    EXPECT_TRUE(readsOf(a).empty());
    EXPECT_EQ(specCallsFor(a), 0u);
    // The refused wake did not count as one: the volume is still to be woken.
    EXPECT_TRUE(warmer_->ledgerForTesting().volumeWarmedAt.empty());
    EXPECT_FALSE(warmer_->intentStatesForTesting()[a].lastWarmedAt);
}

TEST_F(RecentPlaysWarmerTest, UngrantedPlacesAndSpecialFilesAreLeftAlone) {
    const auto denied = file("denied/x.ts", 10000);
    const fs::path fifo = scratch_.path() / "pipe.ts";
    // A plain blocking open of a FIFO with no writer would hang, and the drain below would then
    // time out.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    warmer_->warmRecents({{denied, 0}});
    warmer_->warmFile(denied, false);
    // Checked without a drain: a denied path must be turned away before any work is queued.
    EXPECT_FALSE(warmer_->busyForTesting());
    // A FIFO named like a film: opened without blocking, then refused.
    warmer_->warmRecents({{fifo.string(), 0.5}});
    warmer_->warmFile(fifo.string(), false);
    drain();
    EXPECT_TRUE(readsOf(denied).empty());
    EXPECT_TRUE(readsOf(fifo.string()).empty());
    EXPECT_EQ(specCallsFor(fifo.string()), 0u);
}

TEST_F(RecentPlaysWarmerTest, MatroskaGoesThroughTheSpeculativeOpenOthersGetHeadAndTail) {
    const auto mkv = file("film.mkv", 3 << 20);
    // 42 of 600 is past the first two seconds and far from the end, so it is offered as a resume
    // position and becomes the start of the speculative open.
    RecentPlays::storeResumePosition(mkv, 42, 600, *defaults_);
    warmer_->warmFile(mkv, true);
    drain();
    EXPECT_EQ(specCallsFor(mkv), 1u);
    // The scripted open succeeded with 4096, so no plain read-ahead follows it.
    EXPECT_TRUE(readsOf(mkv).empty());
    {
        std::lock_guard guard(mutex_);
        EXPECT_EQ(specCalls_[0].start, 42);
        EXPECT_EQ(specCalls_[0].span, 3.0);
        // While the engine opened it, the crash guard held the path.
        EXPECT_EQ(inFlightDuringSpec_, std::vector<std::string>{mkv});
    }
    // The marker must be gone once the open returns; one left behind would count as a crash at the
    // next launch.
    EXPECT_FALSE(defaults_->objectForKey(RecentPlaysWarmer::kInFlightKey));
    EXPECT_TRUE(warmer_->intentStatesForTesting()[mkv].lastWarmedAt);

    const auto ts = file("clip.ts", 3 << 20);
    warmer_->warmFile(ts, false);
    drain();
    EXPECT_TRUE(warmer_->intentWarmRequested());
    const auto reads = readsOf(ts);
    ASSERT_EQ(reads.size(), 8u + 2u);  // 1 MiB head and 256 KiB tail in 128 KiB reads
    EXPECT_EQ(reads[0].offset, 0);
    // The eighth head chunk starts at 7 x 128 KiB, which shows the head is read in order and
    // without gaps.
    EXPECT_EQ(reads[7].offset, 7 << 17);
    EXPECT_EQ(reads[8].offset, (3 << 20) - (256 << 10));

    const auto small = file("small.avi", 600 << 10);
    warmer_->warmFile(small, false);
    drain();
    off_t total = 0;
    for (const auto& r : readsOf(small)) total += static_cast<off_t>(r.bytes);
    EXPECT_EQ(total, 600 << 10);  // read once: the tail range is empty
}

TEST_F(RecentPlaysWarmerTest, AgainWithin20SecondsOfASuccessDoesNothing) {
    // 200 KiB fits in the head, so the first warm succeeds and sets the time that the second
    // request is measured against.
    const auto ts = file("clip.ts", 200 << 10);
    warmer_->warmFile(ts, false);
    drain();
    const auto first = readsOf(ts).size();
    ASSERT_GT(first, 0u);
    warmer_->warmFile(ts, false);
    drain();
    EXPECT_EQ(readsOf(ts).size(), first);
}

TEST_F(RecentPlaysWarmerTest, ANewerIntentOnTheSameVolumeStopsTheRunningReadAhead) {
    const auto a = file("a.ts", 3 << 20);
    const auto b = file("b.ts", 300 << 10);
    std::atomic<bool> hovered{false};
    onRead_ = [&](const std::string& path, off_t) {
        // The exchange lets the first chunk of A through once. Later chunks, and B's own reads,
        // return at once.
        if (path != a || hovered.exchange(true)) return;
        // The pointer moves to row B while A reads its first chunk.
        warmer_->warmFile(b, false);
        // Holds A's read until B is registered as pending. Without the wait, A could reach its
        // next chunk before there was anything newer to yield to.
        ASSERT_TRUE(waitFor([&] { return warmer_->ledgerForTesting().pendingEntryByVolume.size() == 1; }));
    };
    warmer_->warmFile(a, false);
    drain();
    EXPECT_EQ(readsOf(a).size(), 1u);  // stopped before its next chunk
    // An interrupted read leaves no warmed time, so the 20-second rule does not block a return to
    // A.
    EXPECT_FALSE(warmer_->intentStatesForTesting()[a].lastWarmedAt);
    // 300 KiB is read as 128 + 128 + 44 KiB, all of it head.
    EXPECT_EQ(readsOf(b).size(), 3u);  // B ran once A's read was finished
    EXPECT_TRUE(warmer_->intentStatesForTesting()[b].lastWarmedAt);
    EXPECT_TRUE(warmer_->ledgerForTesting().pendingEntryByVolume.empty());
    EXPECT_TRUE(warmer_->ledgerForTesting().volumeReadSeqInFlight.empty());
}

TEST_F(RecentPlaysWarmerTest, AWakeWhileAnIntentWarmReadsOnTheVolumeDoesNothing) {
    const auto a = file("a.ts", 1 << 20);
    const auto other = file("other.ts", 10000);
    std::atomic<bool> asked{false};
    onRead_ = [&](const std::string& path, off_t) {
        if (path != a || asked.exchange(true)) return;
        warmer_->warmRecents({{other, 0}});
        // This wait ends while A is still reading, so inFlightPaths follows the wake and not the
        // intent warm. It keeps A on the volume until the wake has been dealt with.
        ASSERT_TRUE(waitFor([&] { return warmer_->ledgerForTesting().inFlightPaths.empty(); }));
    };
    warmer_->warmFile(a, false);
    drain();
    EXPECT_TRUE(readsOf(other).empty());
    const auto ledger = warmer_->ledgerForTesting();
    EXPECT_TRUE(ledger.pendingEntryByVolume.empty());
    EXPECT_EQ(ledger.volumeWarmedAt.size(), 1u);  // still counts as woken
    // All eight 128 KiB chunks of the 1 MiB file were read: unlike a newer intent, a wake does not
    // cut the running read short.
    EXPECT_EQ(readsOf(a).size(), 8u);
}

TEST_F(RecentPlaysWarmerTest, TheFileBeingOpenedKeepsWarmingWhenPlaybackTurnsBusy) {
    const auto target = file("target.mkv", 1 << 20);
    const auto other = file("other.mp4", 1 << 20);
    warmer_->setRecentOpenTargetPath(target);
    // Playback turns busy after the warm has passed its starting check, so the yield callback
    // alone decides whether the open goes on.
    duringSpec_ = [&](const std::string&) { gate_.adjustBusyCount(+1); };
    warmer_->warmFile(target, false);
    drain();
    EXPECT_TRUE(warmer_->intentStatesForTesting()[target].lastWarmedAt);

    // Back to idle, or the warm of the other file would be refused before it reached the open. The
    // hook raises the count again during that open.
    gate_.adjustBusyCount(-1);
    warmer_->warmFile(other, false);
    drain();
    EXPECT_EQ(specCallsFor(other), 1u);
    // It yielded: no warmed time, so a later intent tries again.
    EXPECT_FALSE(warmer_->intentStatesForTesting()[other].lastWarmedAt);
    // A yielded open does not fall back to the plain read-ahead, which would compete with the
    // playback it gave way to.
    EXPECT_TRUE(readsOf(other).empty());

    RecentPlaysWarmer::SpecWarmYield orphan;
    // A null context and a default-constructed one both answer "stop", so an open with no warm
    // behind it ends rather than runs on.
    EXPECT_NE(RecentPlaysWarmer::speculativeWarmYield(nullptr), 0);
    EXPECT_NE(RecentPlaysWarmer::speculativeWarmYield(&orphan), 0);
}

TEST_F(RecentPlaysWarmerTest, AFileTheEngineDiedOnIsNeverOpenedSpeculativelyAgain) {
    const auto crashed = file("crashed.mkv", 300 << 10);
    platform::DefaultsValue::Array blocked;
    for (int i = 0; i < 20; ++i) blocked.emplace_back("/old/" + std::to_string(i) + ".mkv");
    defaults_->set(RecentPlaysWarmer::kBlockedKey, platform::DefaultsValue(blocked));
    // An in-flight path found at startup means the last run ended in the middle of opening that
    // file. The blocked list already holds 20 entries, so adding this one also exercises the
    // limit.
    defaults_->set(RecentPlaysWarmer::kInFlightKey, platform::DefaultsValue(platform::DefaultsValue::Array{crashed}));
    makeWarmer();  // the next run of the program

    warmer_->warmFile(crashed, false);
    drain();
    EXPECT_EQ(specCallsFor(crashed), 0u);
    // 300 KiB in 128 KiB chunks makes three reads.
    EXPECT_EQ(readsOf(crashed).size(), 3u);  // still the plain read-ahead
    const auto list = defaults_->stringArrayForKey(RecentPlaysWarmer::kBlockedKey);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 20u);
    EXPECT_EQ(list->front(), "/old/1.mkv");  // the 21st pushed out the oldest
    EXPECT_EQ(list->back(), crashed);
    EXPECT_FALSE(defaults_->objectForKey(RecentPlaysWarmer::kInFlightKey));

    // Normal termination clears the marker.
    defaults_->set(RecentPlaysWarmer::kInFlightKey, platform::DefaultsValue(platform::DefaultsValue::Array{"/x"}));
    warmer_->clearInFlightMarker();
    EXPECT_FALSE(defaults_->objectForKey(RecentPlaysWarmer::kInFlightKey));
}

// Eight entries yield six candidates in the given order, so indexes 0 to 3 match the entries
// altered here.
TEST_F(RecentPlaysWarmerTest, WakeCandidatesFromTheRecentPlays) {
    std::vector<RecentPlay> entries;
    for (int i = 0; i < 8; ++i)
        entries.push_back(RecentPlay{"/m/" + std::to_string(i) + ".mkv", "t", 30, 600, 1000.0 - i});
    // With no known length there is nothing to divide by, and the fraction falls back to 0.
    entries[1].duration = 0;
    entries[2].position = 590;  // done by the resume rule
    // The stored position wins over the entry's own 30: 150 / 600 = 0.25 rather than 0.05.
    RecentPlays::storeResumePosition(entries[3].path, 150, 600, *defaults_);
    const auto candidates = RecentPlaysWarmer::wakeCandidates(entries, *defaults_);
    ASSERT_EQ(candidates.size(), 6u);
    EXPECT_DOUBLE_EQ(candidates[0].fraction, 0.05);
    EXPECT_EQ(candidates[1].fraction, 0);
    EXPECT_EQ(candidates[2].fraction, 0);
    EXPECT_DOUBLE_EQ(candidates[3].fraction, 0.25);
}
