// The audio output on a manual unit: the test pulls the render callback
// itself with host times of its choosing on an overridden uptime clock, over
// test devices it installs and changes.
#pragma once

#include "audio-out/QXAudioOutput.hpp"

#include "platform/AudioHardware.hpp"
#include "platform/Clock.hpp"
#include "platform/RunLoop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

namespace audiotest {

inline platform::AudioDeviceInfo testDevice(platform::AudioObjectID id, std::uint32_t channels, std::uint32_t tag) {
    platform::AudioDeviceInfo d;
    d.id = id;
    d.name = "test device";
    d.outputChannels = channels;
    platform::channelLayoutForTag(tag, &d.preferredLayout);
    return d;
}

class ManualOutputTest : public ::testing::Test {
protected:
    static constexpr platform::AudioObjectID kHeadphones = 2;
    static constexpr platform::AudioObjectID kFiveOne = 3;
    static constexpr platform::AudioObjectID kSevenOne = 4;
    static constexpr platform::AudioObjectID kOtherFiveOne = 5;

    void SetUp() override {
        platform::clock::setUptimeOverrideForTesting([this] { return now.load(); });
        useDefault(kHeadphones);
    }
    void TearDown() override {
        output.reset();
        platform::clock::setUptimeOverrideForTesting({});
        platform::AudioHardware::shared().resetForTesting();
    }

    static void useDefault(platform::AudioObjectID id) {
        platform::AudioHardware::shared().setDevicesForTesting(
            {testDevice(kHeadphones, 2, platform::kAudioChannelLayoutTag_Stereo),
             testDevice(kFiveOne, 6, platform::kAudioChannelLayoutTag_MPEG_5_1_A),
             testDevice(kSevenOne, 8, platform::kAudioChannelLayoutTag_MPEG_7_1_C),
             testDevice(kOtherFiveOne, 6, platform::kAudioChannelLayoutTag_MPEG_5_1_A)},
            id);
    }

    std::shared_ptr<QXAudioOutput> make() {
        output = QXAudioOutput::create([this] {
            auto u = platform::AudioOutputUnit::createManual();
            unit = u.get();
            return u;
        });
        return output;
    }

    // Set up, started, with the device listener in place.
    void makeRunning() {
        make();
        ASSERT_TRUE(output->setup());
        output->start();
        ASSERT_TRUE(output->isRunning());
        ASSERT_TRUE(loop.runUntil([&] { return output->deviceListenerInstalled(); }, std::chrono::seconds(5)));
    }

    // Renders frames through the unit as its render thread would, stamped at hostUs.
    std::vector<float> pull(int frames, std::int64_t hostUs) {
        std::vector<float> buf(static_cast<std::size_t>(frames) * unit->deviceChannels());
        EXPECT_EQ(unit->pull(static_cast<std::uint32_t>(frames), buf.data(), hostUs), 0);
        return buf;
    }

    platform::RunLoop loop;
    std::atomic<std::int64_t> now{1'000'000};
    std::shared_ptr<QXAudioOutput> output;
    platform::AudioOutputUnit* unit = nullptr;  // owned by the output
};

}  // namespace audiotest
