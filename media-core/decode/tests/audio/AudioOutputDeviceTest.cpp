// Layout negotiation with the default device, default-device changes and
// reconfiguration of a playing output, with the decoder following the new
// layout as the player core does.
#include "AudioTestMedia.hpp"
#include "audio-out/tests/AudioOutputTestSupport.hpp"
#include "brimlo/testing/Fixtures.hpp"

namespace {

using audiotest::ManualOutputTest;
using DeviceTest = ManualOutputTest;

TEST_F(DeviceTest, NegotiatesWithTheDefaultDeviceBeforeSetup) {
    useDefault(kSevenOne);
    make();
    EXPECT_EQ(output->outputChannelMask(), 1599u);
    EXPECT_EQ(output->outputChannels(), 8);
    EXPECT_EQ(output->outputLayoutName(), "7.1");
    EXPECT_EQ(output->outputLayoutDescription(), "7.1/8");
    ASSERT_TRUE(output->setup());
    EXPECT_EQ(unit->deviceChannels(), 8u);
    EXPECT_FALSE(output->outputLayoutChangePending());
}

// The sound library sends no notice when the default device changes its
// channels: playback polls it, and a change reaches the handler as a
// default-device change does.
TEST_F(DeviceTest, AChannelChangeOfTheDefaultDeviceIsPolledWhilePlaying) {
    struct Probe {
        std::atomic<std::uint32_t> reading{2};
        std::atomic<int> calls{0};
    };
    auto probe = std::make_shared<Probe>();  // a poll in flight may outlive the test's body
    platform::AudioHardware::shared().setChannelProbeForTesting(
        [probe](const platform::AudioDeviceInfo&) -> std::optional<std::uint32_t> {
            ++probe->calls;
            return probe->reading.load();
        });
    makeRunning();
    int handlerCalls = 0;
    output->setOutputLayoutChangeHandler([&] { ++handlerCalls; });
    // Playback starting reads the device at once.
    ASSERT_TRUE(loop.runUntil([&] { return probe->calls.load() >= 1; }, std::chrono::seconds(5)));
    EXPECT_EQ(handlerCalls, 0);
    probe->reading = 6;
    ASSERT_TRUE(loop.runUntil([&] { return handlerCalls > 0; }, std::chrono::seconds(10)));
    EXPECT_EQ(handlerCalls, 1);
    EXPECT_TRUE(output->outputLayoutChangePending());
    ASSERT_TRUE(output->applyPendingOutputLayout());
    EXPECT_EQ(output->outputChannelMask(), 63u);
    output->stop();
}

TEST_F(DeviceTest, HeadphonesToSevenOneWhilePlayingGoesThroughTheHandler) {
    makeRunning();
    int handlerCalls = 0;
    output->setOutputLayoutChangeHandler([&] { ++handlerCalls; });
    const int oldEpoch = output->currentEpoch();
    std::vector<float> stereo(1000 * 2, 0.1f);
    ASSERT_TRUE(output->writePCM(stereo.data(), 1000, 2, 1.0, oldEpoch));

    useDefault(kSevenOne);
    ASSERT_TRUE(loop.runUntil([&] { return handlerCalls > 0; }, std::chrono::seconds(5)));
    EXPECT_EQ(handlerCalls, 1);
    EXPECT_TRUE(output->outputLayoutChangePending());
    EXPECT_EQ(output->outputChannels(), 2);  // nothing changes before the core applies it

    ASSERT_TRUE(output->applyPendingOutputLayout());
    EXPECT_FALSE(output->outputLayoutChangePending());
    EXPECT_FALSE(output->applyPendingOutputLayout());  // nothing pending any more
    EXPECT_EQ(output->outputChannels(), 8);
    EXPECT_EQ(output->outputChannelMask(), 1599u);
    EXPECT_TRUE(output->isRunning());  // it was playing: restarted
    EXPECT_NE(output->currentEpoch(), oldEpoch);
    EXPECT_EQ(output->bufferedFrames(), 0);
    EXPECT_FALSE(output->writePCM(stereo.data(), 1000, 2, 1.0, output->currentEpoch()));  // old channel count
    std::vector<float> eight(2000 * 8);
    for (int f = 0; f < 2000; ++f)
        for (int c = 0; c < 8; ++c) eight[f * 8 + c] = 0.1f * static_cast<float>(c + 1);
    EXPECT_FALSE(output->writePCM(eight.data(), 2000, 8, 1.0, oldEpoch));  // old epoch
    ASSERT_TRUE(output->writePCM(eight.data(), 2000, 8, 1.0, output->currentEpoch()));

    // The device's labels are L R C LFE Ls Rs Rls Rrs: the back pair (fed 4, 5)
    // plays on the rear channels, the side pair (fed 6, 7) on the surrounds.
    ASSERT_EQ(unit->deviceChannels(), 8u);
    const auto out = pull(2000, 3'000'000);
    const float want[8] = {0.1f, 0.2f, 0.3f, 0.4f, 0.7f, 0.8f, 0.5f, 0.6f};
    for (int c = 0; c < 8; ++c) EXPECT_NEAR(out[1500 * 8 + c], want[c], 1e-6) << "device channel " << c;
}

TEST_F(DeviceTest, WithoutAHandlerTheChangeAppliesAtOnce) {
    makeRunning();
    useDefault(kFiveOne);
    ASSERT_TRUE(loop.runUntil([&] { return output->outputChannels() == 6; }, std::chrono::seconds(5)));
    EXPECT_FALSE(output->outputLayoutChangePending());
    EXPECT_EQ(output->outputChannelMask(), 63u);
    EXPECT_TRUE(output->isRunning());
    // Back to headphones: stereo again, the map back to the identity.
    useDefault(kHeadphones);
    ASSERT_TRUE(loop.runUntil([&] { return output->outputChannels() == 2; }, std::chrono::seconds(5)));
    EXPECT_EQ(unit->deviceChannels(), 2u);
}

TEST_F(DeviceTest, SameLayoutOnAnotherDeviceKeepsTheEpoch) {
    useDefault(kFiveOne);
    makeRunning();
    int handlerCalls = 0;
    output->setOutputLayoutChangeHandler([&] { ++handlerCalls; });
    const int epoch = output->currentEpoch();
    useDefault(kOtherFiveOne);
    loop.runFor(std::chrono::milliseconds(20));
    EXPECT_EQ(handlerCalls, 0);
    EXPECT_FALSE(output->outputLayoutChangePending());
    EXPECT_EQ(output->currentEpoch(), epoch);
    EXPECT_EQ(unit->deviceChannels(), 6u);
    EXPECT_TRUE(output->isRunning());
}

TEST_F(DeviceTest, LayoutChangeMidStreamSetsTheDecoderUpAgain) {
    // The player core's path: decode for the output's mask, write; on a change
    // apply it, set the decoder up for the new mask and write at the new epoch.
    makeRunning();
    output->setOutputLayoutChangeHandler([this] { output->applyPendingOutputLayout(); });
    QXAudioDecoder dec;
    auto first = audiotest::decodeFile(brimlo::testing::fixturePath("ac3.ac3").string(), output->outputChannelMask(), dec);
    ASSERT_EQ(first.setup, 0);
    ASSERT_TRUE(output->writePCM(first.pcm.data(), 4800, dec.outputChannels(), 1.0, output->currentEpoch()));

    useDefault(kFiveOne);
    ASSERT_TRUE(loop.runUntil([&] { return output->outputChannels() == 6; }, std::chrono::seconds(5)));
    QXAudioDecoder again;
    auto second = audiotest::decodeFile(brimlo::testing::fixturePath("ac3.ac3").string(), output->outputChannelMask(), again);
    ASSERT_EQ(second.setup, 0);
    ASSERT_EQ(again.outputChannels(), 6);
    const int epoch = output->currentEpoch();
    EXPECT_FALSE(output->writePCM(first.pcm.data(), 4800, 2, 1.0, epoch));
    ASSERT_TRUE(output->writePCM(second.pcm.data(), 4800, 6, 1.0, epoch));
    const auto out = pull(4800, 3'000'000);
    EXPECT_GT(audiotest::rms(out, 6, 0, 1000, 4800), 0.1);   // left
    EXPECT_LT(audiotest::rms(out, 6, 2, 1000, 4800), 1e-6);  // centre stays silent
}

}  // namespace
