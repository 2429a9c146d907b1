// Playback rate in the audio output on a manual unit: rate requests, the
// switch that cuts the ring and renders the queued input again, the
// end-of-stream drain and what a reset does to the rate state.
#include "AudioOutputTestSupport.hpp"

#include "core/clock/AudioOutputClockSource.hpp"

#include <cmath>
#include <limits>
#include <thread>

namespace {

using audiotest::ManualOutputTest;
using qx::QXStretchState;

// Stereo PCM whose frame k is a known value, distinct within any 1000 frames.
float valueAt(std::int64_t k, int c) { return (static_cast<float>(k % 1000) / 1000.0f - 0.5f) * (c == 0 ? 1.0f : -0.5f); }
std::vector<float> frames(std::int64_t first, int count) {
    std::vector<float> v(static_cast<std::size_t>(count) * 2);
    for (int i = 0; i < count; ++i)
        for (int c = 0; c < 2; ++c) v[static_cast<std::size_t>(i) * 2 + c] = valueAt(first + i, c);
    return v;
}

using RateTest = ManualOutputTest;

TEST_F(RateTest, RequestsOutsideTheRangeBecomeRateOne) {
    // A step's worth of input: stretched it gives 1536 frames, at 1.0 all of it.
    constexpr int kIn = QXStretchState::kStepInputFrames;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double requested;
        std::int64_t queued;
    };
    for (const Case c : {Case{0.05, kIn}, Case{0.0500001, 1536}, Case{5.0, 1536}, Case{5.01, kIn}, Case{nan, kIn},
                         Case{0.0, kIn}, Case{-2.0, kIn}, Case{inf, kIn}, Case{1.0, kIn}}) {
        SCOPED_TRACE(c.requested);
        make();
        ASSERT_TRUE(output->setup());
        output->requestRate(c.requested);
        EXPECT_TRUE(output->rateSwitchPending());
        const auto in = frames(0, kIn);
        // Once a rate was requested it overrides the writer's rate argument.
        ASSERT_TRUE(output->writePCM(in.data(), kIn, 2, 2.0, output->currentEpoch()));
        EXPECT_FALSE(output->rateSwitchPending());
        EXPECT_EQ(output->bufferedFrames(), c.queued);
    }
}

TEST_F(RateTest, StretchWaitsForAWindowAndRateOneAfterItIsBitExact) {
    makeRunning();
    const int epoch = output->currentEpoch();
    const auto in = frames(0, 8000);
    ASSERT_TRUE(output->writePCM(in.data(), 2639, 2, 2.0, epoch));
    EXPECT_EQ(output->bufferedFrames(), 0);
    ASSERT_TRUE(output->writePCM(in.data() + 2639 * 2, 1, 2, 2.0, epoch));
    EXPECT_EQ(output->bufferedFrames(), 1536);
    ASSERT_TRUE(output->writePCM(in.data() + 2640 * 2, 3072, 2, 2.0, epoch));
    EXPECT_EQ(output->bufferedFrames(), 3072);
    // Back at 1.0 (the stretcher holds nothing unconsumed here) the PCM goes
    // to the ring untouched.
    ASSERT_TRUE(output->writePCM(in.data() + 5712 * 2, 2000, 2, 1.0, epoch));
    EXPECT_EQ(output->bufferedFrames(), 5072);
    const auto out = pull(5072, 2'000'000);
    for (int f = 0; f < 2000; ++f)
        for (int c = 0; c < 2; ++c) ASSERT_EQ(out[(3072 + f) * 2 + c], valueAt(5712 + f, c)) << f;
}

TEST_F(RateTest, SwitchWhileRunningCutsAheadOfThePlayPositionAndRendersTheRestAgain) {
    makeRunning();
    const int epoch = output->currentEpoch();
    const auto in = frames(0, 21024);
    ASSERT_TRUE(output->writePCM(in.data(), 21024, 2, 1.0, epoch));
    std::int64_t host = 2'000'000;
    pull(512, host);
    pull(512, host += 10'667);
    ASSERT_EQ(output->bufferedFrames(), 20000);

    // The media clock sees the switch through its audio source.
    const qx::AudioOutputClockSource clockSource(output);
    EXPECT_EQ(clockSource.rateSwitchPlayedFrame(), -1);
    output->requestRate(2.0);
    EXPECT_TRUE(clockSource.rateSwitchPending());
    output->servicePendingRateSwitchWithEpoch(epoch + 1);  // not the current epoch: nothing
    EXPECT_TRUE(output->rateSwitchPending());
    output->servicePendingRateSwitchWithEpoch(epoch);
    EXPECT_FALSE(clockSource.rateSwitchPending());
    // Two 512-frame quanta and 256 frames of slack stay as they were.
    constexpr std::int64_t kCut = 1024 + 1280;
    EXPECT_EQ(clockSource.rateSwitchPlayedFrame(), kCut);
    // Input 2304 ... 21023 again at 2.0: six steps of 1536 frames.
    EXPECT_EQ(output->bufferedFrames(), 1280 + 6 * 1536);

    const auto kept = pull(1280, host += 10'667);
    for (int f = 0; f < 1280; ++f) ASSERT_EQ(kept[f * 2], valueAt(1024 + f, 0)) << f;
    EXPECT_EQ(output->playedFrames(), kCut);
    // The first step after the cut copies input from the cut on, shifted by
    // the similarity search to continue the frames before it.
    const auto stretched = pull(1536, host += 26'667);
    int offset = -1;
    for (int d = 0; d < QXStretchState::kSearchFrames && offset < 0; ++d)
        if (stretched[384 * 2] == valueAt(kCut + d + 384, 0)) offset = d;
    ASSERT_GE(offset, 0);
    for (int f = 384; f < 1536; ++f)
        for (int c = 0; c < 2; ++c) ASSERT_EQ(stretched[f * 2 + c], valueAt(kCut + offset + f, c)) << f;
}

TEST_F(RateTest, SwitchWhilePausedRendersEverythingQueuedAgain) {
    make();
    ASSERT_TRUE(output->setup());  // stopped
    const int epoch = output->currentEpoch();
    const auto in = frames(0, 5000);
    ASSERT_TRUE(output->writePCM(in.data(), 5000, 2, 1.0, epoch));
    output->requestRate(0.5);
    output->servicePendingRateSwitchWithEpoch(epoch);
    EXPECT_FALSE(output->rateSwitchPending());
    EXPECT_EQ(output->rateSwitchPlayedFrame(), 0);
    // 5000 input frames at 0.5, hop 768: four steps, the rest held.
    EXPECT_EQ(output->bufferedFrames(), 4 * 1536);
    output->drainStretchAtEOFWithEpoch(epoch);
    EXPECT_EQ(output->bufferedFrames(), 10000);  // held 1928 input frames -> 3856
}

TEST_F(RateTest, ARateRequestFreesAWriterWaitingForSpace) {
    make();
    ASSERT_TRUE(output->setup());  // stopped: nothing drains
    const int epoch = output->currentEpoch();
    const auto in = frames(0, 30000);
    std::thread writer([&] { EXPECT_TRUE(output->writePCM(in.data(), 30000, 2, 1.0, epoch)); });
    ASSERT_TRUE(loop.runUntil([&] { return output->bufferedFrames() == QXAudioOutput::kRingFrames - 1; },
                              std::chrono::seconds(10)));
    output->requestRate(2.0);
    writer.join();
    EXPECT_FALSE(output->rateSwitchPending());
    EXPECT_EQ(output->rateSwitchPlayedFrame(), 0);
    // All 30000 input frames rendered again at 2.0 from the read position.
    EXPECT_EQ(output->bufferedFrames(), 9 * 1536);
}

TEST_F(RateTest, DrainAtEndOfStreamEmitsTheHeldTail) {
    makeRunning();
    const int epoch = output->currentEpoch();
    const auto in = frames(0, 2000);
    ASSERT_TRUE(output->writePCM(in.data(), 2000, 2, 1.5, epoch));
    EXPECT_EQ(output->bufferedFrames(), 0);
    output->drainStretchAtEOFWithEpoch(epoch + 1);  // not current: nothing
    EXPECT_EQ(output->bufferedFrames(), 0);
    output->drainStretchAtEOFWithEpoch(epoch);
    EXPECT_EQ(output->bufferedFrames(), 1333);
    output->drainStretchAtEOFWithEpoch(epoch);  // drained once
    EXPECT_EQ(output->bufferedFrames(), 1333);
}

TEST_F(RateTest, ResetDiscardsTheStretchStateAndAPendingSwitch) {
    makeRunning();
    const auto in = frames(0, 3000);
    ASSERT_TRUE(output->writePCM(in.data(), 2000, 2, 2.0, output->currentEpoch()));  // held by the stretcher
    output->requestRate(2.0);
    ASSERT_TRUE(output->rateSwitchPending());
    output->reset();
    EXPECT_FALSE(output->rateSwitchPending());
    EXPECT_EQ(output->rateSwitchPlayedFrame(), -1);

    // The new epoch starts without the old input and at the requested rate.
    const int epoch = output->currentEpoch();
    ASSERT_TRUE(output->writePCM(in.data(), 2000, 2, 1.0, epoch));
    EXPECT_EQ(output->bufferedFrames(), 0);
    output->drainStretchAtEOFWithEpoch(epoch);
    EXPECT_EQ(output->bufferedFrames(), 1000);

    // Held input of an epoch that a reset ended never reaches the ring.
    ASSERT_TRUE(output->writePCM(in.data(), 2000, 2, 1.0, epoch));
    output->reset();
    output->drainStretchAtEOFWithEpoch(output->currentEpoch());
    EXPECT_EQ(output->bufferedFrames(), 0);
}

TEST_F(RateTest, ReleasedScratchStartsTheRateStateOver) {
    make();
    ASSERT_TRUE(output->setup());
    const int epoch = output->currentEpoch();
    const auto in = frames(0, 2000);
    ASSERT_TRUE(output->writePCM(in.data(), 2000, 2, 2.0, epoch));
    output->releaseSessionScratch();
    output->drainStretchAtEOFWithEpoch(epoch);  // nothing held any more
    EXPECT_EQ(output->bufferedFrames(), 0);
    ASSERT_TRUE(output->writePCM(in.data(), 2000, 2, 1.0, epoch));
    EXPECT_EQ(output->bufferedFrames(), 2000);
}

}  // namespace
