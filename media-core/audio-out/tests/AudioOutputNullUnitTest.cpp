// The output on the paced null unit (what CI and machines without a sound
// card play through): the render thread drains the ring in real time and the
// clock advances with it. Generous bounds: only progress is checked.
#include "audio-out/QXAudioOutput.hpp"

#include "platform/RunLoop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

TEST(AudioOutputNullUnit, PlaysQueuedAudioAndTheClockFollows) {
    platform::RunLoop loop;
    auto output = QXAudioOutput::create([] { return platform::AudioOutputUnit::createNull(); });
    ASSERT_TRUE(output->setup());
    std::vector<float> pcm(4800 * 2, 0.1f);
    ASSERT_TRUE(output->writePCM(pcm.data(), 4800, 2, 1.0, output->currentEpoch()));
    output->start();
    ASSERT_TRUE(output->isRunning());
    // A writer thread keeps the ring fed while the main loop waits.
    std::thread writer([&] {
        for (int i = 0; i < 4; ++i) output->writePCM(pcm.data(), 4800, 2, 1.0, output->currentEpoch());
    });
    ASSERT_TRUE(loop.runUntil([&] { return output->playedFrames() >= 4 * 4800; }, std::chrono::seconds(20)));
    writer.join();
    const std::int64_t clock = output->clockFrames();
    EXPECT_GE(clock, 4 * 4800 - 4096);
    EXPECT_LE(clock, 5 * 4800);
    output->stop();
    EXPECT_FALSE(output->isRunning());
}

}  // namespace
