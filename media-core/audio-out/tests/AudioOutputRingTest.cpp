// The ring, epochs, the clock and the set-up and start races of the audio
// output on a manual unit: deterministic pulls, no real time.
#include "AudioOutputTestSupport.hpp"

#include <cmath>
#include <thread>

namespace {

using audiotest::ManualOutputTest;

// Stereo PCM whose frame k is a known value (within full scale).
float valueAt(std::int64_t k, int c) { return (static_cast<float>(k % 1000) / 1000.0f - 0.5f) * (c == 0 ? 1.0f : -0.5f); }
std::vector<float> frames(std::int64_t first, int count) {
    std::vector<float> v(static_cast<std::size_t>(count) * 2);
    for (int i = 0; i < count; ++i)
        for (int c = 0; c < 2; ++c) v[i * 2 + c] = valueAt(first + i, c);
    return v;
}

using RingTest = ManualOutputTest;

TEST_F(RingTest, PcmComesOutAfterTheFadeInAndTheClockFollowsTheQuanta) {
    makeRunning();
    EXPECT_EQ(output->clockFrames(), 0);  // no callback yet
    const auto in = frames(0, 2000);
    ASSERT_TRUE(output->writePCM(in.data(), 2000, 2, 1.0, output->currentEpoch()));
    EXPECT_EQ(output->bufferedFrames(), 2000);

    const std::int64_t host = 2'000'000;
    auto first = pull(512, host);
    EXPECT_NEAR(first[2], valueAt(1, 0) * 2.0f / 960.0f, 1e-6);  // fading in
    now = host;
    EXPECT_EQ(output->clockFrames(), 0);
    now = host + 5'000;  // 240 frames into the quantum
    EXPECT_EQ(output->clockFrames(), 240);
    now = host + 1'000'000;  // never past what the callback delivered
    EXPECT_EQ(output->clockFrames(), 512);
    EXPECT_EQ(output->bufferedFrames(), 1488);

    auto second = pull(512, host + 10'667);
    for (int f = 960 - 512; f < 512; ++f)
        for (int c = 0; c < 2; ++c) ASSERT_EQ(second[f * 2 + c], valueAt(512 + f, c)) << f;
    std::int64_t readIdx = 0, played = 0;
    output->snapshotReadIdx(&readIdx, &played);
    EXPECT_EQ(readIdx, 1024);
    EXPECT_EQ(played, 1024);
}

TEST_F(RingTest, UnderrunPlaysSilenceAndHoldsTheClock) {
    makeRunning();
    const auto in = frames(0, 300);
    ASSERT_TRUE(output->writePCM(in.data(), 300, 2, 1.0, output->currentEpoch()));
    auto out = pull(512, 2'000'000);
    for (int f = 300; f < 512; ++f) ASSERT_EQ(out[f * 2], 0.0f);
    EXPECT_EQ(output->playedFrames(), 300);
    now = 3'000'000;
    EXPECT_EQ(output->clockFrames(), 300);
    pull(512, 3'000'000);  // nothing queued at all
    now = 4'000'000;
    EXPECT_EQ(output->clockFrames(), 300);
}

TEST_F(RingTest, WrapsAroundTheRingWithoutLoss) {
    makeRunning();
    std::int64_t written = 0, checked = 0;
    std::int64_t host = 2'000'000;
    for (int round = 0; round < 16; ++round) {  // 16 x 5000 frames: more than three rings
        const auto in = frames(written, 5000);
        ASSERT_TRUE(output->writePCM(in.data(), 5000, 2, 1.0, output->currentEpoch()));
        written += 5000;
        const auto out = pull(5000, host += 104'167);
        for (int f = 0; f < 5000; ++f, ++checked) {
            if (checked < 960) continue;  // fade-in
            ASSERT_EQ(out[f * 2], valueAt(checked, 0)) << checked;
            ASSERT_EQ(out[f * 2 + 1], valueAt(checked, 1)) << checked;
        }
    }
    EXPECT_EQ(output->playedFrames(), 80000);
}

TEST_F(RingTest, ResetStartsANewEpochAndDropsWhatWasQueued) {
    makeRunning();
    const int epoch0 = output->currentEpoch();
    const auto old = frames(0, 1000);
    ASSERT_TRUE(output->writePCM(old.data(), 1000, 2, 1.0, epoch0));
    pull(256, 2'000'000);

    output->reset();
    EXPECT_EQ(output->currentEpoch(), epoch0 + 1);
    EXPECT_EQ(output->bufferedFrames(), 0);
    EXPECT_FALSE(output->writePCM(old.data(), 1000, 2, 1.0, epoch0));  // stale writer refused

    std::vector<float> fresh(500 * 2, 0.25f);
    ASSERT_TRUE(output->writePCM(fresh.data(), 500, 2, 1.0, output->currentEpoch()));
    const auto out = pull(512, 2'100'000);
    EXPECT_NEAR(out[0], 0.25f / 960.0f, 1e-7);  // the new epoch fades in from silence
    EXPECT_NEAR(out[499 * 2], 0.25f * 500.0f / 960.0f, 1e-4);
    EXPECT_EQ(out[500 * 2], 0.0f);
    EXPECT_EQ(output->playedFrames(), 256 + 500);  // stale frames never count as played
    // Wrong channel count and empty writes are refused.
    EXPECT_FALSE(output->writePCM(fresh.data(), 250, 4, 1.0, output->currentEpoch()));
    EXPECT_FALSE(output->writePCM(fresh.data(), 0, 2, 1.0, output->currentEpoch()));
}

TEST_F(RingTest, FullRingHoldsTheWriterUntilResetOrAbort) {
    make();
    ASSERT_TRUE(output->setup());  // stopped: nothing drains
    for (const bool useReset : {true, false}) {
        const int epoch = output->currentEpoch();
        const auto in = frames(0, 30000);
        std::atomic<bool> returned{false};
        std::thread writer([&] {
            EXPECT_TRUE(output->writePCM(in.data(), 30000, 2, 1.0, epoch));  // handed over, cut short
            returned = true;
        });
        ASSERT_TRUE(loop.runUntil([&] { return output->bufferedFrames() == QXAudioOutput::kRingFrames - 1; },
                                  std::chrono::seconds(10)));
        EXPECT_FALSE(returned.load());
        if (useReset) output->reset();
        else output->abortWrites();
        writer.join();
        EXPECT_TRUE(returned.load());
        if (!useReset) output->reset();  // an abort lasts until the next reset
        EXPECT_EQ(output->bufferedFrames(), 0);
    }
    // Stopped, the stale frames' slots are free again: a whole ring fits at once.
    const auto in = frames(0, QXAudioOutput::kRingFrames - 1);
    ASSERT_TRUE(output->writePCM(in.data(), QXAudioOutput::kRingFrames - 1, 2, 1.0, output->currentEpoch()));
    EXPECT_EQ(output->bufferedFrames(), QXAudioOutput::kRingFrames - 1);
}

TEST_F(RingTest, VolumeIsClampedAndNonFiniteValuesIgnored) {
    makeRunning();
    output->setVolume(7.0f);                      // clamped to 5
    output->setVolume(std::nanf(""));             // ignored
    output->setVolume(-INFINITY);                 // ignored
    std::vector<float> in(4000 * 2, 0.5f);
    ASSERT_TRUE(output->writePCM(in.data(), 4000, 2, 1.0, output->currentEpoch()));
    const auto out = pull(4000, 2'000'000);
    // 0.5 x 5 = 2.5: the limiter holds it at full scale once the fade-in is done.
    for (int f = 1000; f < 4000; ++f) ASSERT_NEAR(out[f * 2], 1.0f, 1e-6) << f;
}

TEST_F(RingTest, StartBeforeSetupStartsAtTheEndOfSetup) {
    make();
    output->start();
    EXPECT_FALSE(output->isRunning());
    ASSERT_TRUE(output->setup());
    EXPECT_TRUE(output->isRunning());
}

TEST_F(RingTest, StartThenStopBeforeSetupStaysStopped) {
    make();
    output->start();
    output->stop();
    ASSERT_TRUE(output->setup());
    EXPECT_FALSE(output->isRunning());
}

TEST_F(RingTest, StartRacingSetupEndsRunning) {
    for (int i = 0; i < 20; ++i) {
        make();
        std::thread preparing([&] { EXPECT_TRUE(output->setup()); });
        output->start();
        preparing.join();
        EXPECT_TRUE(output->isRunning()) << i;
        output.reset();
    }
}

TEST_F(RingTest, FailedSetupLeavesASilentOutput) {
    output = QXAudioOutput::create([] { return std::unique_ptr<platform::AudioOutputUnit>(); });
    EXPECT_FALSE(output->setup());
    output->markSetupFailed();
    output->start();
    EXPECT_FALSE(output->isRunning());
    std::vector<float> in(100 * 2, 0.1f);
    EXPECT_FALSE(output->writePCM(in.data(), 100, 2, 1.0, output->currentEpoch()));
}

}  // namespace
