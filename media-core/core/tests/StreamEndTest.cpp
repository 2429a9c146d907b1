// The end-of-stream decisions and the rebuffer hold's thresholds, as tables.
#include "core/policies/RebufferHold.hpp"
#include "core/policies/StreamEnd.hpp"

#include <gtest/gtest.h>

namespace {

using qx::StreamEndAction;

// What is missing is the duration minus the position. Being 0.3 s or 0.4 s short still counts as a
// normal end, while 5 s short is early. An early end then depends on the other facts: playing
// audio is waited for, damage evidence ends the stream as partial, and with neither of them a
// short wait comes before the duration is cut.
TEST(StreamEnd, DecisionTable) {
    // Facts: picture produced, audio playing, damage evidence; duration,
    // position, now and exhausted-since in seconds.
    const struct {
        const char* name;
        // The last fact is 0 while no early wait has begun. Once it is 100, the wait is now minus
        // that: 100.69 gives 0.69 s and keeps waiting, 100.71 gives 0.71 s and cuts. Both rows
        // stay 0.01 s off the limit, where rounding of doubles could decide the result.
        qx::StreamEndFacts facts;
        StreamEndAction want;
    } cases[] = {
        {"normal end", {true, false, false, 10.0, 9.96, 100, 0}, StreamEndAction::endNormally},
        {"0.3 s short of the claimed duration ends normally",
         {true, false, false, 10.0, 9.7, 100, 0},
         StreamEndAction::endNormally},
        {"audio still playing near the end ends anyway",
         {true, true, false, 10.0, 9.6, 100, 0},
         StreamEndAction::endNormally},
        {"5 s early with audio playing waits for it",
         {true, true, false, 10.0, 5.0, 100, 0},
         StreamEndAction::waitForAudio},
        {"early end without evidence starts the wait",
         {true, false, false, 10.0, 5.0, 100, 0},
         StreamEndAction::startEarlyWait},
        {"0.69 s into the wait keeps waiting",
         {true, false, false, 10.0, 5.0, 100.69, 100},
         StreamEndAction::keepEarlyWait},
        {"past 0.7 s the duration is cut", {true, false, false, 10.0, 5.0, 100.71, 100}, StreamEndAction::cutAndEnd},
        {"evidence keeps the claimed duration", {true, false, true, 10.0, 5.0, 100, 0}, StreamEndAction::endPartial},
        {"no picture", {false, true, false, 10.0, 0, 100, 0}, StreamEndAction::noPicture},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qx::decideStreamEnd(c.facts), c.want);
    }
}

// Nothing ends before the audio is both drained and empty, or while neither an end nor a duration
// is known. After that, the gap between duration and ringEnd matters only together with evidence:
// 60 - 40 = 20 s short is partial with it and a normal end without it.
TEST(StreamEnd, AudioOnlyTable) {
    using A = qx::AudioOnlyEndAction;
    struct Case {
        const char* name;
        bool drained, empty, endKnown, evidence;
        double duration, ringEnd;
        A want;
    } cases[] = {
        {"still sounding", true, false, true, false, 60, 60, A::none},
        {"not drained", false, true, true, false, 60, 60, A::none},
        {"drained and empty", true, true, true, false, 60, 59.9, A::endNormally},
        {"no duration but a known end", true, true, true, false, 0, 12, A::endNormally},
        {"neither end nor duration known", true, true, false, false, 0, 0, A::none},
        {"20 s short with evidence", true, true, true, true, 60, 40, A::endPartial},
        {"20 s short without evidence", true, true, true, false, 60, 40, A::endNormally},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled by position. The first four members are all bool, so reordering them in
        // AudioOnlyEndFacts would still compile and silently swap the facts.
        qx::AudioOnlyEndFacts f{c.drained, c.empty, c.endKnown, c.evidence, c.duration, c.ringEnd};
        EXPECT_EQ(qx::decideAudioOnlyEnd(f), c.want);
    }
}

// A growing source needs 36 packets whether exitPackets is 8 or 32, so that field does not decide
// there. 36 is three quarters of the queue of 48. The tiny queue fits the same share, 2 * 3 / 4 =
// 1 in whole numbers. Its need must drop below the requested 8, because a queue of 2 could never
// hold that many and the hold would not end by packets.
TEST(RebufferHold, ExitNeeds) {
    const struct {
        const char* name;
        // Fields that a row leaves out keep their defaults, so each row names only what matters to
        // it.
        qx::RebufferExitInputs in;
        std::size_t want;
    } cases[] = {
        {"growing, 40 ms, queue 48",
         {.videoQueueCapacity = 48, .exitPackets = 8, .growthMode = 2, .frameIntervalUs = 40'000},
         36},
        {"growing, second hold",
         {.videoQueueCapacity = 48, .exitPackets = 32, .growthMode = 3, .frameIntervalUs = 40'000},
         36},
        {"remote, first hold", {.videoQueueCapacity = 48, .exitPackets = 8, .frameIntervalUs = 40'000}, 8},
        {"remote, second hold within 3 s",
         {.videoQueueCapacity = 48, .exitPackets = 32, .frameIntervalUs = 40'000},
         32},
        {"0 counts as 8", {.videoQueueCapacity = 48, .exitPackets = 0, .frameIntervalUs = 40'000}, 8},
        {"tiny queue", {.videoQueueCapacity = 2, .exitPackets = 8, .frameIntervalUs = 40'000}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qx::rebufferExitNeed(c.in), c.want);
    }
    // The second argument is the time of the previous hold. 0 lies 10 s back and gives 8.
    // 7'000'001 lies 2'999'999 µs back, inside three seconds, and raises the need to 32. Exactly
    // 3'000'000 µs is outside again.
    EXPECT_EQ(qx::rebufferExitPacketsForHold(10'000'000, 0), 8u);
    EXPECT_EQ(qx::rebufferExitPacketsForHold(10'000'000, 7'000'001), 32u);
    EXPECT_EQ(qx::rebufferExitPacketsForHold(10'000'000, 7'000'000), 8u);
}

// Each row has 7 packets, one too few, so the other facts decide. Past 1.5 s the hold gives up,
// unless a read still waits for the source. A demuxer at its end releases it at once, since no
// further packets would arrive to fill the queue.
TEST(RebufferHold, Ends) {
    const struct {
        const char* name;
        qx::RebufferExitInputs in;
        bool want;
    } cases[] = {
        {"too few packets", {.videoQueueCapacity = 48, .videoPackets = 7}, false},
        {"held long enough, but a read still waits for the source",
         {.videoQueueCapacity = 48, .videoPackets = 7, .heldUs = 1'500'001, .readWaiting = true},
         false},
        {"held long enough", {.videoQueueCapacity = 48, .videoPackets = 7, .heldUs = 1'500'001}, true},
        {"the demuxer at its end", {.videoQueueCapacity = 48, .videoPackets = 7, .demuxAtEof = true}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qx::rebufferHoldEnds(c.in), c.want);
    }
}

// The limits depend on the time since the last seek. At 10 s, 4 packets or one queued frame
// prevent a hold; at 1 s it takes 16 packets or two frames. The rows with 3 and 4 packets, and
// with 15 and 16, sit directly on either side of those limits.
TEST(RebufferHold, EntryThresholds) {
    const struct {
        const char* name;
        // A catchUpTargetUs of 0 is a real target and blocks the hold, while rows that leave it
        // out can still begin one. Zero therefore must not be used to mean that no seek is
        // catching up.
        qx::RebufferEntryInputs in;
        bool want;
    } cases[] = {
        {"local file never holds", {.sinceSeekUs = 10'000'000, .videoQueueCapacity = 48}, false},
        {"remote, empty queues",
         {.remote = true, .sinceSeekUs = 10'000'000, .videoQueueCapacity = 48, .videoPackets = 3},
         true},
        {"remote, 4 packets suffice",
         {.remote = true, .sinceSeekUs = 10'000'000, .videoQueueCapacity = 48, .videoPackets = 4},
         false},
        {"remote, a queued frame prevents it",
         {.remote = true, .framesInSource = 1, .sinceSeekUs = 10'000'000, .videoQueueCapacity = 48},
         false},
        {"after a seek one frame does not prevent it",
         {.remote = true, .framesInSource = 1, .sinceSeekUs = 1'000'000, .videoQueueCapacity = 48, .videoPackets = 15},
         true},
        {"after a seek two frames do",
         {.remote = true, .framesInSource = 2, .sinceSeekUs = 1'000'000, .videoQueueCapacity = 48},
         false},
        {"after a seek 16 packets suffice",
         {.remote = true, .sinceSeekUs = 1'000'000, .videoQueueCapacity = 48, .videoPackets = 16},
         false},
        {"a seek catching up",
         {.remote = true, .catchUpTargetUs = 0, .sinceSeekUs = 10'000'000, .videoQueueCapacity = 48},
         false},
        {"the demuxer at its end",
         {.remote = true, .demuxAtEof = true, .sinceSeekUs = 10'000'000, .videoQueueCapacity = 48},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qx::rebufferHoldBegins(c.in), c.want);
    }
}

}  // namespace
