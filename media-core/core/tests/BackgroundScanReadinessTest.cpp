// Whether playback leaves room for the window's background work: each row
// changes one fact of a settled, healthy session that is playing.
#include "core/policies/BackgroundScanReadiness.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using qx::BackgroundScanSnapshot;
using S = QXPlayerState;

// One hundred seconds, so the starve times the rows subtract from it stay positive: 3'000'001 µs
// earlier is 96'999'999.
constexpr std::int64_t kNowUs = 100'000'000;

// Playing, the first picture out and committed, the last picture of the
// current generation, 36 of 48 video packets queued, never starved.
BackgroundScanSnapshot healthyPlaying() {
    // Sets only what a ready session needs beyond the defaults. windowVisible and the pending
    // flags keep their default values, so the "window hidden" row has to switch visibility off
    // itself.
    BackgroundScanSnapshot s;
    s.running = true;
    s.state = S::QXPlayerStatePlaying;
    s.firstFramePending = false;
    s.committedSinceOpen = true;
    s.generation = 3;
    s.lastSubmittedVideoGeneration = 3;
    s.videoQueueCapacity = 48;
    // Exactly the need for a capacity of 48, so the row with one packet fewer flips the answer.
    s.videoQueued = 36;
    s.nowUs = kNowUs;
    return s;
}

TEST(BackgroundScanReadiness, FollowsTheSessionsStateAndHealth) {
    // `change` edits a fresh healthy snapshot and `ready` is the answer expected afterwards. Since
    // the unchanged snapshot is ready, a row that expects false shows that its own change is
    // enough to refuse.
    struct Row {
        const char* what;
        std::function<void(BackgroundScanSnapshot&)> change;
        bool ready;
    } rows[] = {
        {"healthy, 36 of 48 packets", [](BackgroundScanSnapshot&) {}, true},
        {"35 of 48 packets", [](BackgroundScanSnapshot& s) { s.videoQueued = 35; }, false},
        {"starved 2 s ago", [](BackgroundScanSnapshot& s) { s.presentStarveWallUs = kNowUs - 2'000'000; }, false},
        {"starved exactly 3 s ago", [](BackgroundScanSnapshot& s) { s.presentStarveWallUs = kNowUs - 3'000'000; },
         false},
        {"starved 3 s and 1 µs ago",
         [](BackgroundScanSnapshot& s) { s.presentStarveWallUs = kNowUs - 3'000'001; }, true},
        {"window hidden", [](BackgroundScanSnapshot& s) { s.windowVisible = false; }, false},
        {"nothing committed since the open", [](BackgroundScanSnapshot& s) { s.committedSinceOpen = false; }, false},
        {"last picture of an older generation", [](BackgroundScanSnapshot& s) { s.lastSubmittedVideoGeneration = 2; },
         false},
        {"first picture pending", [](BackgroundScanSnapshot& s) { s.firstFramePending = true; }, false},
        {"seek pending", [](BackgroundScanSnapshot& s) { s.seekPending = true; }, false},
        {"seek picture pending", [](BackgroundScanSnapshot& s) { s.seekFramePending = true; }, false},
        {"catch-up target", [](BackgroundScanSnapshot& s) { s.catchUpTargetSet = true; }, false},
        {"no video queue", [](BackgroundScanSnapshot& s) { s.videoQueueCapacity = s.videoQueued = 0; }, false},
        {"capacity 1 holding 1", [](BackgroundScanSnapshot& s) { s.videoQueueCapacity = s.videoQueued = 1; }, true},
        {"capacity 2 holding 1",
         [](BackgroundScanSnapshot& s) {
             // Three quarters of 2 rounds down to 1, but the floor raises the need to 2, so one
             // packet is too few. With a capacity of 1 the need stops at that capacity, which is
             // why the row before this one is ready.
             s.videoQueueCapacity = 2;
             s.videoQueued = 1;
         },
         false},
        {"thin queue, input read to the end",
         [](BackgroundScanSnapshot& s) {
             // Once the input is read to its end the queue cannot refill, so an empty one is no
             // sign of trouble. The hidden window shows that visibility no longer counts either.
             s.videoQueued = 0;
             s.demuxAtEnd = true;
             s.windowVisible = false;
         },
         true},
        {"thin queue, paused",
         [](BackgroundScanSnapshot& s) {
             // While paused, an empty queue does not hold the work back, unlike in the playing
             // state, where 35 of 48 already does.
             s.videoQueued = 0;
             s.state = S::QXPlayerStatePaused;
         },
         true},
        {"thin queue, ended",
         [](BackgroundScanSnapshot& s) {
             s.videoQueued = 0;
             s.state = S::QXPlayerStateEnded;
         },
         true},
        {"ended on a picture of an older generation",
         [](BackgroundScanSnapshot& s) {
             // An ended session is excused from the queue need, not from showing a picture of the
             // current generation: 1 is not 3.
             s.state = S::QXPlayerStateEnded;
             s.lastSubmittedVideoGeneration = 1;
         },
         false},
        {"ended, seek pending",
         [](BackgroundScanSnapshot& s) {
             // A pending seek is about to restart reading, so it refuses even a session that has
             // ended.
             s.state = S::QXPlayerStateEnded;
             s.seekPending = true;
         },
         false},
        {"audio-only, nothing queued, no picture",
         [](BackgroundScanSnapshot& s) {
             // Starts over from the defaults, so nothing of the healthy video session is left: no
             // commit, no generation, no queue capacity. Audio-only playback must be ready without
             // any of them.
             s = BackgroundScanSnapshot{};
             s.running = true;
             s.state = S::QXPlayerStatePlaying;
             s.audioOnly = true;
         },
         true},
        {"audio-only, seek pending",
         [](BackgroundScanSnapshot& s) {
             // The audio-only exemption covers the video conditions only; a pending seek still
             // refuses.
             s.audioOnly = true;
             s.seekPending = true;
         },
         false},
        {"opening", [](BackgroundScanSnapshot& s) { s.state = S::QXPlayerStateOpening; }, false},
        {"idle", [](BackgroundScanSnapshot& s) { s.state = S::QXPlayerStateIdle; }, false},
        {"failed", [](BackgroundScanSnapshot& s) { s.state = S::QXPlayerStateFailed; }, false},
        {"pipeline not running", [](BackgroundScanSnapshot& s) { s.running = false; }, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Built anew for each row, so one row's change cannot leak into the next.
        BackgroundScanSnapshot s = healthyPlaying();
        r.change(s);
        EXPECT_EQ(qx::backgroundScanReady(s), r.ready);
    }
}

TEST(BackgroundScanReadiness, QueueNeedIsThreeQuartersWithAFloorOfTwo) {
    // Pairs of capacity and need. Three quarters are rounded down: 7 gives 5.25, so 5. The floor
    // of two lifts 2 from 1 to 2, yet the need never exceeds the capacity, so 0 stays 0 and 1
    // stays 1; otherwise a queue of one could never be full enough.
    const std::size_t rows[][2] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {7, 5}, {48, 36}, {192, 144}};
    for (const auto& r : rows) EXPECT_EQ(qx::backgroundScanQueueNeed(r[0]), r[1]) << r[0];
}

}  // namespace
