// The end-of-stream decisions and the rebuffer hold's thresholds, as tables.
#include "core/policies/RebufferHold.hpp"
#include "core/policies/StreamEnd.hpp"

#include <gtest/gtest.h>

namespace {

using qx::StreamEndAction;

struct EndCase {
    const char* name;
    bool picture, audioPlaying, evidence;
    double duration, position, now, exhaustedSince;
    StreamEndAction want;
};

TEST(StreamEnd, DecisionTable) {
    const EndCase cases[] = {
        {"normal end", true, false, false, 10.0, 9.96, 100, 0, StreamEndAction::endNormally},
        {"0.3 s short of the claimed duration ends normally", true, false, false, 10.0, 9.7, 100, 0,
         StreamEndAction::endNormally},
        {"audio still playing near the end ends anyway", true, true, false, 10.0, 9.6, 100, 0,
         StreamEndAction::endNormally},
        {"5 s early with audio playing waits for it", true, true, false, 10.0, 5.0, 100, 0,
         StreamEndAction::waitForAudio},
        {"early end without evidence starts the wait", true, false, false, 10.0, 5.0, 100, 0,
         StreamEndAction::startEarlyWait},
        {"0.69 s into the wait keeps waiting", true, false, false, 10.0, 5.0, 100.69, 100,
         StreamEndAction::keepEarlyWait},
        {"past 0.7 s the duration is cut", true, false, false, 10.0, 5.0, 100.71, 100, StreamEndAction::cutAndEnd},
        {"evidence keeps the claimed duration", true, false, true, 10.0, 5.0, 100, 0, StreamEndAction::endPartial},
        {"no picture", false, true, false, 10.0, 0, 100, 0, StreamEndAction::noPicture},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qx::StreamEndFacts f;
        f.pictureProduced = c.picture;
        f.audioPlaying = c.audioPlaying;
        f.damageEvidence = c.evidence;
        f.durationSec = c.duration;
        f.positionSec = c.position;
        f.nowSec = c.now;
        f.exhaustedSinceSec = c.exhaustedSince;
        EXPECT_EQ(qx::decideStreamEnd(f), c.want);
    }
}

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
        qx::AudioOnlyEndFacts f{c.drained, c.empty, c.endKnown, c.evidence, c.duration, c.ringEnd};
        EXPECT_EQ(qx::decideAudioOnlyEnd(f), c.want);
    }
}

TEST(RebufferHold, ExitNeeds) {
    struct Case {
        const char* name;
        std::size_t capacity;
        std::uint64_t exitPackets;
        int growth;
        std::int64_t intervalUs;
        std::size_t want;
    } cases[] = {
        {"growing, 40 ms, queue 48", 48, 8, 2, 40'000, 36},
        {"growing, second hold", 48, 32, 3, 40'000, 36},
        {"remote, first hold", 48, 8, 0, 40'000, 8},
        {"remote, second hold within 3 s", 48, 32, 0, 40'000, 32},
        {"0 counts as 8", 48, 0, 0, 40'000, 8},
        {"tiny queue", 2, 8, 0, 40'000, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qx::RebufferExitInputs in;
        in.videoQueueCapacity = c.capacity;
        in.exitPackets = c.exitPackets;
        in.growthMode = c.growth;
        in.frameIntervalUs = c.intervalUs;
        EXPECT_EQ(qx::rebufferExitNeed(in), c.want);
    }
    qx::RebufferExitInputs in;
    in.videoQueueCapacity = 48;
    in.videoPackets = 7;
    EXPECT_FALSE(qx::rebufferHoldEnds(in));
    in.heldUs = 1'500'001;
    in.readWaiting = true;
    EXPECT_FALSE(qx::rebufferHoldEnds(in));  // a read still waits for the source
    in.readWaiting = false;
    EXPECT_TRUE(qx::rebufferHoldEnds(in));
    in.heldUs = 0;
    in.demuxAtEof = true;
    EXPECT_TRUE(qx::rebufferHoldEnds(in));
    EXPECT_EQ(qx::rebufferExitPacketsForHold(10'000'000, 0), 8u);
    EXPECT_EQ(qx::rebufferExitPacketsForHold(10'000'000, 7'000'001), 32u);
    EXPECT_EQ(qx::rebufferExitPacketsForHold(10'000'000, 7'000'000), 8u);
}

TEST(RebufferHold, EntryThresholds) {
    struct Case {
        const char* name;
        bool remote;
        std::size_t frames;
        std::int64_t sinceSeekUs;
        std::size_t packets;
        bool want;
    } cases[] = {
        {"local file never holds", false, 0, 10'000'000, 0, false},
        {"remote, empty queues", true, 0, 10'000'000, 3, true},
        {"remote, 4 packets suffice", true, 0, 10'000'000, 4, false},
        {"remote, a queued frame prevents it", true, 1, 10'000'000, 0, false},
        {"after a seek one frame does not prevent it", true, 1, 1'000'000, 15, true},
        {"after a seek two frames do", true, 2, 1'000'000, 0, false},
        {"after a seek 16 packets suffice", true, 0, 1'000'000, 16, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qx::RebufferEntryInputs in;
        in.remote = c.remote;
        in.framesInSource = c.frames;
        in.sinceSeekUs = c.sinceSeekUs;
        in.videoQueueCapacity = 48;
        in.videoPackets = c.packets;
        EXPECT_EQ(qx::rebufferHoldBegins(in), c.want);
    }
    qx::RebufferEntryInputs in;
    in.remote = true;
    in.sinceSeekUs = 10'000'000;
    in.videoQueueCapacity = 48;
    in.catchUpTargetUs = 0;  // a seek is catching up
    EXPECT_FALSE(qx::rebufferHoldBegins(in));
    in.catchUpTargetUs = -1;
    in.demuxAtEof = true;
    EXPECT_FALSE(qx::rebufferHoldBegins(in));
}

}  // namespace
