/*
 * Checks device properties, change listeners, polling and the null device of the shared
 * AudioHardware object, and that starting PortAudio prints nothing. Fixture tests install a
 * made-up device list or the null device, then query the object or change what it sees and watch
 * which listeners run. The object outlives a single test, so the fixture resets it after each one.
 * The last test stands outside the fixture and captures standard error around the PortAudio calls.
 */
#include "platform/AudioHardware.hpp"

#include <gtest/gtest.h>
#include <portaudio.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

using namespace platform;

namespace {

// Builds a device entry whose channel count and layout tag are independent, so a test can pair
// them freely. A tag that channelLayoutForTag does not know is not reported here; it shows later
// as an error from devicePreferredChannelLayout.
AudioDeviceInfo device(AudioObjectID id, std::uint32_t channels, std::uint32_t tag) {
    AudioDeviceInfo d;
    d.id = id;
    d.name = "test " + std::to_string(id);
    d.outputChannels = channels;
    d.latencyFrames = 256;
    d.bufferFrameSize = 480;
    channelLayoutForTag(tag, &d.preferredLayout);
    return d;
}

class AudioHardwareTest : public ::testing::Test {
protected:
    void TearDown() override { AudioHardware::shared().resetForTesting(); }
    AudioHardware& hw = AudioHardware::shared();
};

TEST_F(AudioHardwareTest, DevicePropertiesAndUnknownObjects) {
    hw.setDevicesForTesting({device(2, 2, kAudioChannelLayoutTag_Stereo), device(3, 8, kAudioChannelLayoutTag_MPEG_7_1_C)}, 3);
    EXPECT_EQ(hw.defaultOutputDevice(), 3u);
    std::uint32_t channels = 0, latency = 0, bufferSize = 0;
    double rate = 0;
    AudioChannelLayout layout;
    EXPECT_EQ(hw.deviceOutputChannelCount(3, &channels), 0);
    EXPECT_EQ(channels, 8u);
    EXPECT_EQ(hw.deviceNominalSampleRate(3, &rate), 0);
    EXPECT_EQ(rate, 48000);
    EXPECT_EQ(hw.deviceLatencyFrames(3, &latency), 0);
    EXPECT_EQ(latency, 256u);
    EXPECT_EQ(hw.deviceBufferFrameSize(3, &bufferSize), 0);
    EXPECT_EQ(bufferSize, 480u);
    EXPECT_EQ(hw.devicePreferredChannelLayout(3, &layout), 0);
    EXPECT_EQ(layout.mChannelDescriptions.size(), 8u);
    // Index 6 is the seventh channel: in this 7.1 order the rear pair follows the first six.
    EXPECT_EQ(layout.mChannelDescriptions[6], kAudioChannelLabel_RearSurroundLeft);

    EXPECT_EQ(hw.deviceOutputChannelCount(99, &channels), kAudioHardwareBadObjectError);
    EXPECT_EQ(hw.deviceOutputChannelCount(3, nullptr), kAudio_ParamError);
    hw.setDevicesForTesting({device(4, 6, 0xDEAD0006)}, 4);  // labels unknown
    EXPECT_EQ(hw.devicePreferredChannelLayout(4, &layout), kAudioHardwareUnknownPropertyError);
    // Id 7 is not in the empty list, so the default becomes the unknown object instead of a
    // dangling id.
    hw.setDevicesForTesting({}, 7);
    EXPECT_EQ(hw.defaultOutputDevice(), kAudioObjectUnknown);
}

TEST_F(AudioHardwareTest, ListenersHearDefaultDeviceAndLayoutChanges) {
    hw.setDevicesForTesting({device(2, 2, kAudioChannelLayoutTag_Stereo), device(3, 6, kAudioChannelLayoutTag_MPEG_5_1_A)}, 2);
    std::vector<std::string> heard;
    std::vector<std::function<void()>> queued;  // the caller's queue
    // Stores the call instead of running it, so the test decides when the listener runs.
    auto executor = [&](std::function<void()> f) { queued.push_back(std::move(f)); };
    auto onDefault = hw.addPropertyListener(kAudioObjectSystemObject, AudioPropertySelector::DefaultOutputDevice, executor,
                                            [&] { heard.push_back("default"); });
    // Without an executor the listener has already run when the call that caused the change
    // returns; the layout step below relies on this.
    auto onLayout = hw.addPropertyListener(3, AudioPropertySelector::PreferredChannelLayout, nullptr,
                                           [&] { heard.push_back("layout"); });
    ASSERT_NE(onDefault, 0u);
    ASSERT_NE(onLayout, 0u);
    // A token of 0 means refused. The selector has to fit the object: the system object has no
    // layout, a device has no default device, and 42 is not in the list.
    EXPECT_EQ(hw.addPropertyListener(kAudioObjectSystemObject, AudioPropertySelector::PreferredChannelLayout, nullptr, [] {}), 0u);
    EXPECT_EQ(hw.addPropertyListener(3, AudioPropertySelector::DefaultOutputDevice, nullptr, [] {}), 0u);
    EXPECT_EQ(hw.addPropertyListener(42, AudioPropertySelector::StreamConfiguration, nullptr, [] {}), 0u);

    // Headphones to the 5.1 interface: the default-device listener runs on the caller's queue.
    hw.setDevicesForTesting({device(2, 2, kAudioChannelLayoutTag_Stereo), device(3, 6, kAudioChannelLayoutTag_MPEG_5_1_A)}, 3);
    // Nothing is heard yet: the default listener only sits in queued, and device 3 kept its
    // layout, so its own listener had no reason to run.
    EXPECT_TRUE(heard.empty());
    ASSERT_EQ(queued.size(), 1u);
    queued[0]();
    EXPECT_EQ(heard, std::vector<std::string>{"default"});

    // The interface is reconfigured to 7.1 labels: only the layout listener hears it.
    hw.setDevicesForTesting({device(2, 2, kAudioChannelLayoutTag_Stereo), device(3, 6, kAudioChannelLayoutTag_MPEG_7_1_C)}, 3);
    // The layout call arrived directly, while queued still holds its one old entry because the
    // default stayed at 3.
    EXPECT_EQ(heard, (std::vector<std::string>{"default", "layout"}));
    EXPECT_EQ(queued.size(), 1u);

    EXPECT_EQ(hw.removePropertyListener(onDefault), 0);
    EXPECT_EQ(hw.removePropertyListener(onDefault), kAudio_ParamError);
    // The default moves from 3 to 2, which would queue a second call if the removed listener were
    // still registered.
    hw.setDevicesForTesting({device(2, 2, kAudioChannelLayoutTag_Stereo)}, 2);
    EXPECT_EQ(queued.size(), 1u);
    // The callback refers to the local heard, and TearDown runs only after the test's locals are
    // gone, so it is removed here.
    hw.removePropertyListener(onLayout);
}

// The default device's channel count read again by a poll: the first reading
// is the baseline, a change is recorded with its layout and announced.
TEST_F(AudioHardwareTest, APollAnnouncesAChangedChannelCountOfTheDefaultDevice) {
    hw.setDevicesForTesting({device(2, 2, kAudioChannelLayoutTag_Stereo), device(3, 2, kAudioChannelLayoutTag_Stereo)}, 3);
    std::atomic<std::uint32_t> reading{2};
    // Stands in for asking the device. A reading of 0 becomes nullopt, meaning no answer, and a
    // probe of a device other than the default fails the test.
    hw.setChannelProbeForTesting([&](const AudioDeviceInfo& d) -> std::optional<std::uint32_t> {
        if (d.id != 3) ADD_FAILURE() << "probed device " << d.id;
        const std::uint32_t n = reading.load();
        return n ? std::optional<std::uint32_t>(n) : std::nullopt;
    });
    int defaultCalls = 0, configCalls = 0, otherCalls = 0;
    const auto t1 = hw.addPropertyListener(kAudioObjectSystemObject, AudioPropertySelector::DefaultOutputDevice, nullptr,
                                           [&] { ++defaultCalls; });
    const auto t2 = hw.addPropertyListener(3, AudioPropertySelector::StreamConfiguration, nullptr, [&] { ++configCalls; });
    const auto t3 = hw.addPropertyListener(2, AudioPropertySelector::StreamConfiguration, nullptr, [&] { ++otherCalls; });

    EXPECT_FALSE(hw.pollDefaultOutputDevice());  // the baseline
    EXPECT_FALSE(hw.pollDefaultOutputDevice());  // unchanged
    reading = 0;
    EXPECT_FALSE(hw.pollDefaultOutputDevice());  // no reading: the count stays
    EXPECT_EQ(defaultCalls + configCalls, 0);

    reading = 6;
    EXPECT_TRUE(hw.pollDefaultOutputDevice());
    // The default-device listener runs although the default is still device 3: a new channel count
    // of that device is announced to it as well as to the device's own listener.
    EXPECT_EQ(defaultCalls, 1);
    EXPECT_EQ(configCalls, 1);
    EXPECT_EQ(otherCalls, 0);
    std::uint32_t channels = 0;
    AudioChannelLayout layout;
    EXPECT_EQ(hw.deviceOutputChannelCount(3, &channels), 0);
    EXPECT_EQ(channels, 6u);
    EXPECT_EQ(hw.devicePreferredChannelLayout(3, &layout), 0);
    // The stored stereo layout was replaced along with the count, so both agree on six channels.
    EXPECT_EQ(layout.mChannelDescriptions.size(), 6u);
    // The reading of 6 is the new baseline, so polling it again is no change.
    EXPECT_FALSE(hw.pollDefaultOutputDevice());
    EXPECT_EQ(defaultCalls, 1);

    // A drop in channels is announced like a rise.
    reading = 2;
    EXPECT_TRUE(hw.pollDefaultOutputDevice());
    EXPECT_EQ(defaultCalls, 2);
    for (auto t : {t1, t2, t3}) hw.removePropertyListener(t);
}

TEST_F(AudioHardwareTest, TheNullDeviceIsNeverPolledIntoAChange) {
    hw.forceNullOutput();
    // One poll would prove little, since a first reading only sets the baseline; the later ones
    // would show a change.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(hw.pollDefaultOutputDevice());
}

TEST_F(AudioHardwareTest, ForcedNullOutputIsOneStereoDevice) {
    hw.forceNullOutput();
    EXPECT_EQ(hw.backend(), AudioHardwareBackend::Null);
    auto d = hw.device(hw.defaultOutputDevice());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->outputChannels, 2u);
    EXPECT_EQ(d->nominalSampleRate, 48000);
    AudioChannelLayout stereo;
    EXPECT_TRUE(channelLayoutForTag(kAudioChannelLayoutTag_Stereo, &stereo));
    AudioChannelLayout layout;
    EXPECT_EQ(hw.devicePreferredChannelLayout(d->id, &layout), 0);
    EXPECT_EQ(layout.mChannelDescriptions, stereo.mChannelDescriptions);
    EXPECT_FALSE(channelLayoutForTag(0x12345, &layout));
}

}  // namespace

namespace {

// Everything written to standard error while work runs.
std::string standardErrorOf(const std::function<void()>& work) {
    // Text buffered before the capture has to go to the real standard error, or it would count as
    // output of work.
    std::fflush(stderr);
    char path[] = "/tmp/brimlo-stderr-XXXXXX";
    const int capture = ::mkstemp(path);
    if (capture < 0) return "(no capture file)";
    // Keeps the real standard error for later. Swapping descriptor 2 itself also catches libraries
    // that write to it without going through stderr.
    const int saved = ::dup(2);
    ::dup2(capture, 2);
    work();
    // Flushed while descriptor 2 still points at the file; later, the buffered text would miss the
    // capture.
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::string text;
    char buffer[4096];
    ::lseek(capture, 0, SEEK_SET);
    // Descriptor 2 shared its file offset with capture, so reading starts only after the seek to
    // 0. The loop ends at end of file or on a read error.
    for (ssize_t n; (n = ::read(capture, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(capture);
    ::unlink(path);
    return text;
}

// A machine without a sound server or sound card (this one, in CI): the
// sound libraries' own complaints never reach the terminal outside debug mode.
TEST(AudioHardwareStart, ProbingTheSoundLibrariesIsQuiet) {
    // Set before PortAudio starts, because its JACK support reads the environment then.
    prepareAudioProcessEnvironment();
    EXPECT_NE(std::getenv("JACK_NO_START_SERVER"), nullptr);
    const std::string printed = standardErrorOf([] {
        // The result is not checked: a machine without sound may fail here, as long as it does so
        // silently.
        ensurePortAudio();
        std::lock_guard lock(portAudioMutex());
        (void)Pa_GetDeviceCount();
    });
    EXPECT_EQ(printed, "");
}

}  // namespace
