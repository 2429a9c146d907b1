// Audio data types shared by the output unit and the audio hardware: stream
// formats, buffer lists, time stamps, render callbacks and channel layouts.
#pragma once

#include <cstdint>
#include <vector>

namespace platform {

using OSStatus = std::int32_t;
using AudioObjectID = std::uint32_t;

// Status codes.
constexpr OSStatus kAudio_ParamError = -50;
constexpr OSStatus kAudioUnitErr_FormatNotSupported = -10868;
constexpr OSStatus kAudioUnitErr_Uninitialized = -10867;
constexpr OSStatus kAudioUnitErr_CannotDoInCurrentContext = -10863;
constexpr OSStatus kAudioUnitErr_FailedInitialization = -10875;
constexpr OSStatus kAudioUnitErr_InvalidParameter = -10878;
constexpr OSStatus kAudioUnitErr_InvalidPropertyValue = -10851;
constexpr OSStatus kAudioHardwareBadObjectError = 0x216F626A;    // '!obj'
constexpr OSStatus kAudioHardwareUnknownPropertyError = 0x77686F3F;  // 'who?'

constexpr std::uint32_t kAudioFormatLinearPCM = 0x6C70636D;  // 'lpcm'
enum : std::uint32_t {
    kAudioFormatFlagIsFloat = 1u << 0,
    kAudioFormatFlagIsBigEndian = 1u << 1,
    kAudioFormatFlagIsSignedInteger = 1u << 2,
    kAudioFormatFlagIsPacked = 1u << 3,
    kAudioFormatFlagIsNonInterleaved = 1u << 5,
};

struct AudioStreamBasicDescription {
    double mSampleRate = 0;
    std::uint32_t mFormatID = 0;
    std::uint32_t mFormatFlags = 0;
    std::uint32_t mBytesPerPacket = 0;
    std::uint32_t mFramesPerPacket = 0;
    std::uint32_t mBytesPerFrame = 0;
    std::uint32_t mChannelsPerFrame = 0;
    std::uint32_t mBitsPerChannel = 0;
};

// Interleaved float32 at rate with channels: what every unit here plays.
inline AudioStreamBasicDescription makeFloatInterleavedFormat(double rate, std::uint32_t channels) {
    AudioStreamBasicDescription d;
    d.mSampleRate = rate;
    d.mFormatID = kAudioFormatLinearPCM;
    d.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
    d.mBytesPerPacket = 4 * channels;
    d.mFramesPerPacket = 1;
    d.mBytesPerFrame = 4 * channels;
    d.mChannelsPerFrame = channels;
    d.mBitsPerChannel = 32;
    return d;
}

struct AudioBuffer {
    std::uint32_t mNumberChannels = 0;
    std::uint32_t mDataByteSize = 0;
    void* mData = nullptr;
};

// The units here render interleaved audio: one buffer.
struct AudioBufferList {
    std::uint32_t mNumberBuffers = 0;
    AudioBuffer mBuffers[1];
};

enum : std::uint32_t {
    kAudioTimeStampSampleTimeValid = 1u << 0,
    kAudioTimeStampHostTimeValid = 1u << 1,
};

struct AudioTimeStamp {
    double mSampleTime = 0;    // frames since the unit started
    std::int64_t mHostTime = 0;  // microseconds on the uptime clock (platform::clock)
    std::uint32_t mFlags = 0;
};

using AudioUnitRenderActionFlags = std::uint32_t;
enum : AudioUnitRenderActionFlags { kAudioUnitRenderAction_OutputIsSilence = 1u << 4 };

// Called on the unit's render thread: fill ioData with inNumberFrames frames.
// Must not block, lock or allocate.
using AURenderCallback = OSStatus (*)(void* inRefCon, AudioUnitRenderActionFlags* ioActionFlags,
                                      const AudioTimeStamp* inTimeStamp, std::uint32_t inBusNumber,
                                      std::uint32_t inNumberFrames, AudioBufferList* ioData);
struct AURenderCallbackStruct {
    AURenderCallback inputProc = nullptr;
    void* inputProcRefCon = nullptr;
};

// Channel labels.
enum : std::uint32_t {
    kAudioChannelLabel_Unknown = 0xFFFFFFFF,
    kAudioChannelLabel_Left = 1,
    kAudioChannelLabel_Right = 2,
    kAudioChannelLabel_Center = 3,
    kAudioChannelLabel_LFEScreen = 4,
    kAudioChannelLabel_LeftSurround = 5,
    kAudioChannelLabel_RightSurround = 6,
    kAudioChannelLabel_LeftSurroundDirect = 10,
    kAudioChannelLabel_RightSurroundDirect = 11,
    kAudioChannelLabel_RearSurroundLeft = 33,
    kAudioChannelLabel_RearSurroundRight = 34,
};

// Layout tags.
enum : std::uint32_t {
    kAudioChannelLayoutTag_UseChannelDescriptions = 0,
    kAudioChannelLayoutTag_UseChannelBitmap = 1u << 16,
    kAudioChannelLayoutTag_Mono = (100u << 16) | 1,
    kAudioChannelLayoutTag_Stereo = (101u << 16) | 2,
    kAudioChannelLayoutTag_MPEG_5_1_A = (121u << 16) | 6,  // L R C LFE Ls Rs
    kAudioChannelLayoutTag_MPEG_7_1_C = (128u << 16) | 8,  // L R C LFE Ls Rs Rls Rrs
};

struct AudioChannelLayout {
    std::uint32_t mChannelLayoutTag = kAudioChannelLayoutTag_UseChannelDescriptions;
    std::uint32_t mChannelBitmap = 0;
    std::vector<std::uint32_t> mChannelDescriptions;  // one label per channel
};

// The layout with descriptions for a standard tag; false for a tag we do not
// know (the descriptions stay empty).
bool channelLayoutForTag(std::uint32_t tag, AudioChannelLayout* out);

}  // namespace platform
