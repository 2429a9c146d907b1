/*
 * Tests output units through their public calls, with render callbacks that record what they were
 * asked for. Manual units are pulled by the test itself, so samples, slice sizes and time stamps
 * can be compared exactly. The null unit renders from its own thread, so its test compares frame
 * counts with elapsed time and reads the results after stop. In these tests a unit gets its format
 * and callback first, then initialize, then start, and the refusal test checks what happens
 * outside that order.
 */
#include "platform/AudioOutputUnit.hpp"
#include "platform/Clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace platform;

namespace {

// Writes sample value = frame index x 10 + channel into every slot, so any
// copy, map or gap shows.
struct Ramp {
    // Carries on from one slice to the next, so a frame that is lost or rendered twice shifts the
    // values after it.
    std::int64_t nextFrame = 0;
    std::vector<AudioTimeStamp> stamps;
    std::vector<std::uint32_t> sizes;
    std::thread::id thread;
    static OSStatus render(void* ref, AudioUnitRenderActionFlags*, const AudioTimeStamp* ts, std::uint32_t,
                           std::uint32_t frames, AudioBufferList* io) {
        auto* self = static_cast<Ramp*>(ref);
        auto* out = static_cast<float*>(io->mBuffers[0].mData);
        const std::uint32_t ch = io->mBuffers[0].mNumberChannels;
        for (std::uint32_t f = 0; f < frames; ++f)
            for (std::uint32_t c = 0; c < ch; ++c)
                out[f * ch + c] = static_cast<float>((self->nextFrame + f) * 10 + c);
        self->nextFrame += frames;
        // Stops recording after 4096 slices; stamps and sizes grow together, so they stay index
        // for index.
        if (self->stamps.size() < 4096) {
            self->stamps.push_back(*ts);
            self->sizes.push_back(frames);
        }
        self->thread = std::this_thread::get_id();
        return 0;
    }
};

// Runs a new manual unit with a new Ramp and returns its interleaved output, 5101 frames of
// deviceChannels() samples. An empty map leaves the unit's own channel order in place.
std::vector<float> pullAll(int channels, const std::vector<std::int32_t>& map, float volume) {
    auto unit = AudioOutputUnit::createManual();
    Ramp ramp;
    EXPECT_EQ(unit->setStreamFormat(makeFloatInterleavedFormat(48000, static_cast<std::uint32_t>(channels))), 0);
    EXPECT_EQ(unit->setRenderCallback({&Ramp::render, &ramp}), 0);
    if (!map.empty()) {
        EXPECT_EQ(unit->setChannelMap(map.data(), map.size()), 0);
    }
    EXPECT_EQ(unit->setVolume(volume), 0);
    EXPECT_EQ(unit->initialize(), 0);
    EXPECT_EQ(unit->start(), 0);
    std::vector<float> out;
    // One ordinary pull, one of a single frame, and one longer than kMaxFramesPerSlice, which the
    // unit has to split.
    for (std::uint32_t frames : {100u, 1u, 5000u}) {
        // Sized by the device side, which a map can make wider than the stream: 6 fed channels
        // with an 8-entry map need 8 samples a frame.
        std::vector<float> chunk(frames * unit->deviceChannels());
        EXPECT_EQ(unit->pull(frames, chunk.data()), 0);
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(unit->renderedFrames(), 5101);
    // Sample times run on without gaps; host times follow from them.
    for (std::size_t i = 0; i < ramp.stamps.size(); ++i) {
        if (i) {
            EXPECT_EQ(ramp.stamps[i].mSampleTime, ramp.stamps[i - 1].mSampleTime + ramp.sizes[i - 1]);
        }
        // Host time is sample time in microseconds, rounded: sample 100 at 48 kHz gives 2083.
        EXPECT_EQ(ramp.stamps[i].mHostTime, std::llround(ramp.stamps[i].mSampleTime * 1e6 / 48000));
    }
    // Four slices for three pulls. The list holds only while kMaxFramesPerSlice is between 2500
    // and 4999; outside that range 5000 frames would not split into exactly two slices.
    EXPECT_EQ(ramp.sizes, (std::vector<std::uint32_t>{100, 1, kMaxFramesPerSlice, 5000 - kMaxFramesPerSlice}));
    return out;
}

TEST(ManualOutputUnit, PullsAreDeterministic) {
    auto a = pullAll(2, {}, 1.0f);
    auto b = pullAll(2, {}, 1.0f);
    ASSERT_EQ(a.size(), 5101u * 2);
    // Exact comparison works because the samples are whole numbers no larger than 51001, which a
    // float holds without rounding.
    EXPECT_EQ(a, b);
    // This frame lies in the third pull, which begins at frame 101, so the value also shows that
    // numbering ran on across pulls.
    EXPECT_EQ(a[2 * 4000 + 1], 40001.0f);  // frame 4000, channel 1
}

TEST(ManualOutputUnit, ChannelMapAndVolumePlaceTheFedChannels) {
    // 5.1 fed into an 8-channel device: back pair on device channels 6 and 7, 4 and 5 silent.
    auto out = pullAll(6, {0, 1, 2, 3, -1, -1, 4, 5}, 0.5f);
    ASSERT_EQ(out.size(), 5101u * 8);
    const std::size_t frame = 7;
    // Frame 7 begins at out[56]. Fed channel 4 has the value 7*10+4 = 74, and at half volume 37 is
    // expected in slot 6, where the map puts it.
    const float* f = &out[frame * 8];
    EXPECT_EQ(f[0], 35.0f);        // (7*10+0) * 0.5
    EXPECT_EQ(f[3], 36.5f);        // channel 3
    EXPECT_EQ(f[4], 0.0f);
    EXPECT_EQ(f[5], 0.0f);
    EXPECT_EQ(f[6], 37.0f);        // fed 4
    EXPECT_EQ(f[7], 37.5f);        // fed 5
}

TEST(AudioOutputUnit, RefusesImpossibleFormatsAndMaps) {
    auto unit = AudioOutputUnit::createManual();
    AudioStreamBasicDescription good = makeFloatInterleavedFormat(48000, 2);
    struct Bad {
        const char* what;
        AudioStreamBasicDescription f;
    };
    std::vector<Bad> bad;
    // Starts from a copy of the good format and spoils one aspect, so a refusal can be traced to
    // the named cause.
    auto with = [&](const char* what, auto change) {
        AudioStreamBasicDescription f = good;
        change(f);
        bad.push_back({what, f});
    };
    // The byte counts follow the channel count here and in the next case (33 x 4 = 132), so the
    // channel count alone is at fault.
    with("zero channels", [](auto& f) { f.mChannelsPerFrame = 0; f.mBytesPerFrame = f.mBytesPerPacket = 0; });
    with("too many channels", [](auto& f) { f.mChannelsPerFrame = 33; f.mBytesPerFrame = f.mBytesPerPacket = 132; });
    with("zero rate", [](auto& f) { f.mSampleRate = 0; });
    with("nan rate", [](auto& f) { f.mSampleRate = NAN; });
    with("integer", [](auto& f) { f.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked; });
    with("planar", [](auto& f) { f.mFormatFlags |= kAudioFormatFlagIsNonInterleaved; });
    with("16-bit", [](auto& f) { f.mBitsPerChannel = 16; });
    // 4 bytes hold one float, but a frame of two channels needs 8.
    with("byte count", [](auto& f) { f.mBytesPerFrame = 4; });
    with("not pcm", [](auto& f) { f.mFormatID = 0x61616320; });
    for (const auto& b : bad) EXPECT_EQ(unit->setStreamFormat(b.f), kAudioUnitErr_FormatNotSupported) << b.what;
    ASSERT_EQ(unit->setStreamFormat(good), 0);

    // Entries name fed channels, so with two channels 0 and 1 are valid and 2 is one past the end.
    // Below, -1 means silence and is the lowest value allowed.
    const std::int32_t outOfRange[] = {0, 2};
    EXPECT_EQ(unit->setChannelMap(outOfRange, 2), kAudioUnitErr_InvalidPropertyValue);
    const std::int32_t below[] = {-2};
    EXPECT_EQ(unit->setChannelMap(below, 1), kAudioUnitErr_InvalidPropertyValue);
    // The entries are all valid, which leaves the length of 65 as the only reason to refuse.
    std::vector<std::int32_t> tooLong(65, -1);
    EXPECT_EQ(unit->setChannelMap(tooLong.data(), tooLong.size()), kAudioUnitErr_InvalidPropertyValue);
    EXPECT_EQ(unit->setVolume(NAN), kAudioUnitErr_InvalidParameter);
    EXPECT_EQ(unit->setVolume(-1), kAudioUnitErr_InvalidParameter);

    // Room for two stereo frames, and left unset, so the zero found after the pull must have been
    // written by the unit.
    float buf[4];
    EXPECT_EQ(unit->start(), kAudioUnitErr_Uninitialized);
    EXPECT_EQ(unit->pull(2, buf), kAudioUnitErr_CannotDoInCurrentContext);
    ASSERT_EQ(unit->initialize(), 0);
    // Even the format already in use is refused once the unit is initialized; it has to be
    // uninitialized first, as the last lines show.
    EXPECT_EQ(unit->setStreamFormat(good), kAudioUnitErr_CannotDoInCurrentContext);
    ASSERT_EQ(unit->start(), 0);
    EXPECT_EQ(unit->pull(2, buf), 0);  // no callback: silence
    EXPECT_EQ(buf[0], 0.0f);
    EXPECT_EQ(unit->pull(2, nullptr), kAudio_ParamError);
    EXPECT_EQ(unit->setRenderCallback({}), kAudioUnitErr_CannotDoInCurrentContext);
    EXPECT_EQ(unit->stop(), 0);
    EXPECT_EQ(unit->uninitialize(), 0);
    // Rate and channel count can both change now, so the unit can be used again after a full
    // cycle.
    EXPECT_EQ(unit->setStreamFormat(makeFloatInterleavedFormat(44100, 6)), 0);
}

// Callback state shared between the render thread and the test. The atomics can be read while
// rendering goes on; hostTimes needs mu. testThread is the thread that creates the Counter, so it
// has to be created on the thread that runs the test.
struct Counter {
    std::atomic<std::int64_t> frames{0};
    std::mutex mu;
    std::vector<std::int64_t> hostTimes;
    std::atomic<bool> onTestThread{false};
    std::thread::id testThread = std::this_thread::get_id();
    static OSStatus render(void* ref, AudioUnitRenderActionFlags*, const AudioTimeStamp* ts, std::uint32_t,
                           std::uint32_t frames, AudioBufferList* io) {
        auto* self = static_cast<Counter*>(ref);
        std::memset(io->mBuffers[0].mData, 0, io->mBuffers[0].mDataByteSize);
        self->frames += frames;
        if (std::this_thread::get_id() == self->testThread) self->onTestThread = true;
        std::lock_guard lock(self->mu);  // test bookkeeping only
        self->hostTimes.push_back(ts->mHostTime);
        return 0;
    }
};

TEST(NullOutputUnit, DeliversTheStreamRateFromItsOwnThread) {
    auto unit = AudioOutputUnit::createNull();
    Counter counter;
    ASSERT_EQ(unit->setStreamFormat(makeFloatInterleavedFormat(48000, 2)), 0);
    ASSERT_EQ(unit->setRenderCallback({&Counter::render, &counter}), 0);
    ASSERT_EQ(unit->initialize(), 0);
    const std::int64_t t0 = clock::uptimeMicros();
    ASSERT_EQ(unit->start(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const std::int64_t stopAsked = clock::uptimeMicros();
    ASSERT_EQ(unit->stop(), 0);
    const std::int64_t afterStop = clock::uptimeMicros() - t0;
    // Read after stop, which has joined the null unit's thread, so the count is final.
    const std::int64_t frames = counter.frames.load();
    EXPECT_FALSE(counter.onTestThread.load());
    std::lock_guard lock(counter.mu);
    // The checks below use the first host time and entries 1 to 9, so a shorter list has to end
    // the test here.
    ASSERT_GT(counter.hostTimes.size(), 10u);
    // Paced by the wall clock: no more than a 48 kHz device takes from the
    // start until the stop returned (two slices of 512 frames of grid slack),
    // and no less than it takes from its first slice until the stop was asked
    // for, less 5 % for a thread that a busy machine (or a sanitizer) kept from
    // its last slices. A unit that runs free or at a wrong rate is far outside.
    const std::int64_t paced = stopAsked - counter.hostTimes.front();
    // Were both spans exactly 1 s, the bounds would be 48000 x 1.02 + 1024 = 49984 and 48000 x
    // 0.95 - 1024 = 44576 frames.
    const double atMost = static_cast<double>(afterStop) * 48000 / 1e6 * 1.02 + 1024;
    const double atLeast = static_cast<double>(paced) * 48000 / 1e6 * 0.95 - 1024;
    EXPECT_LE(static_cast<double>(frames), atMost) << "start to stop returned: " << afterStop << " us";
    EXPECT_GE(static_cast<double>(frames), atLeast) << "first slice to stop asked: " << paced << " us";
    EXPECT_EQ(unit->renderedFrames(), frames);
    // Time stamps lie on the device grid: slice k at k x 512 / 48000 s.
    for (std::size_t k = 1; k < 10; ++k)
        EXPECT_EQ(counter.hostTimes[k] - counter.hostTimes[0], std::llround(static_cast<double>(k) * 512e6 / 48000));
    // Nothing is rendered after stop returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(counter.frames.load(), frames);
}

TEST(DefaultOutputUnit, WithoutASoundCardFallsBackToTheNullUnit) {
    // Look for real devices even under CI: PortAudio must fail cleanly here.
    const char* ci = std::getenv("CI");
    // Copied before unsetenv, since the pointer from getenv may not stay valid once the variable
    // is removed.
    const std::string saved = ci ? ci : "";
    unsetenv("CI");
    // Drops the device state left by earlier tests, so the lookup happens again without CI set.
    AudioHardware::shared().resetForTesting();
    std::unique_ptr<AudioOutputUnit> unit;
    ASSERT_EQ(AudioOutputUnit::createDefaultOutput(&unit), 0);
    ASSERT_NE(unit, nullptr);
    Counter counter;
    ASSERT_EQ(unit->setStreamFormat(makeFloatInterleavedFormat(48000, 2)), 0);
    ASSERT_EQ(unit->setRenderCallback({&Counter::render, &counter}), 0);
    ASSERT_EQ(unit->initialize(), 0);
    // With working sound hardware the unit may be a real device, so its kind is checked only when
    // PortAudio is not the backend.
    if (AudioHardware::shared().backend() != AudioHardwareBackend::PortAudio) {
        EXPECT_EQ(unit->kind(), AudioOutputUnit::Kind::Null);
    }
    ASSERT_EQ(unit->start(), 0);
    // 2048 frames take about 43 ms at 48 kHz; the 5 s limit only keeps a unit that never renders
    // from hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (counter.frames.load() < 2048 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(counter.frames.load(), 2048);
    // counter is declared after unit and would be destroyed first, so the unit has to go here,
    // while its callback still has a live Counter to write to.
    unit.reset();  // stops and uninitialises
    if (ci) setenv("CI", saved.c_str(), 1);
    // Comes after CI is restored, so that a later test looks up devices under the original
    // environment.
    AudioHardware::shared().resetForTesting();
}

}  // namespace
