// The submit policy of frame interpolation: whether a decoded frame may be
// interpolated at all (a policy code when not), and whether two neighbouring
// frames may form a pair (timestamp gap, display interval, and the frame
// properties both must share). Pure functions of the frame, the media and
// the core's live values; the generator applies them (QXFrameBudgetGenerator).
//
// Threads: any; nothing here keeps state.
#pragma once

#include "platform/PixelBuffer.hpp"

#include <cstdint>
#include <limits>
#include <optional>

namespace qx {

// What the core says of the media (given with each new media).
struct QXFrameGeneratorMediaInfo {
    double videoFps = 0.0;
    std::int64_t frameIntervalUs = 0;
    std::int32_t videoWidth = 0;
    std::int32_t videoHeight = 0;
    bool dynamicHDRUnsafe = false;            // dynamic-metadata HDR that cannot be interpolated
    bool dynamicHDRRequiresMetadata = false;  // interpolated only on reconstructable frames
    bool interlaced = false;
};

// What the decode thread says of one frame.
struct QXFrameGeneratorSubmitContext {
    std::int64_t ptsUs = 0;
    std::int64_t generation = 0;
    bool interlaced = false;
    bool scanUnknown = false;
    bool catchUpPending = false;
    std::uint64_t interruptGeneration = 0;
};

// The codes of the status a frame's policy publishes; 0: the frame may be taken.
enum FrameBudgetPolicyCode : int {
    kPolicyTaken = 0,
    kPolicyOff = 1,
    kPolicyUnavailable = 2,
    kPolicyDynamicHDR = 3,
    kPolicyInterlaced = 4,
    kPolicyFastPlayback = 5,
    kPolicyDisplayCadence = 6,
    kPolicyPixelFormat = 7,
    kPolicyMissingIOSurface = 8,
    kPolicyScanUnknown = 14,
    kPolicyChromaSiting = 15,
    kPolicyResolutionLimit = 20,
    kPolicyMemory = 21,
};

inline constexpr std::int64_t kNoTimestampUs = std::numeric_limits<std::int64_t>::min();
// Interpolated frames are at most this large (either orientation).
inline constexpr std::uint32_t kPolicyMaxLongSide = 4096;
inline constexpr std::uint32_t kPolicyMaxShortSide = 2160;
// Playback faster than this is not interpolated.
inline constexpr double kPolicyMaxPlaybackRate = 1.0001;

// The core's live values a decision reads.
struct PolicyInputs {
    std::int32_t requestedMode = 0;
    bool available = false;
    double displayMaximumFPS = 0.0;
    double playbackRate = 1.0;
};

// What the policy needs to know of one frame.
struct SourceFrameFacts {
    std::uint32_t width = 0, height = 0;
    platform::OSType format = 0;
    bool dynamicHDR = false;  // the media's dynamic HDR forbids this frame
    bool formatSupported = false;
    bool chromaAcceptable = false;
    bool hasSurface = false;
};

SourceFrameFacts sourceFrameFacts(const platform::PixelBuffer& frame, const QXFrameGeneratorMediaInfo& media);
// The first code that applies, or kPolicyTaken.
int submitPolicyCode(const PolicyInputs& inputs, const QXFrameGeneratorMediaInfo& media,
                     const QXFrameGeneratorSubmitContext& context, const SourceFrameFacts& facts);
// The frame rate the display would need (video fps x 2 x rate).
double doubledFrameRate(const QXFrameGeneratorMediaInfo& media, double playbackRate);

// Chroma siting the engine reads right: both field values absent, or a known
// string the same for both fields.
bool chromaSitingAcceptable(const platform::PixelBuffer& frame);

// The timestamp gap from an earlier to a later frame, when it can carry a
// pair: known, at least 2 us, at most max(3 frame intervals, 100 ms).
std::optional<std::int64_t> usablePairGapUs(std::int64_t earlierPtsUs, std::int64_t laterPtsUs,
                                            std::int64_t frameIntervalUs);
// The display's refresh interval in us (16,667 when the rate is unknown).
std::int64_t displayIntervalUs(double displayMaximumFPS);
// A synthetic frame half way through the gap lasts at least one refresh.
bool displayIntervalFitsGap(std::int64_t gapUs, double displayMaximumFPS, double playbackRate);

// Two frames may form a pair: same geometry, format, planes and flip, both
// with acceptable chroma siting, the same value (or none) for each static
// image attachment, and, for Dolby Vision media, both reconstructable with
// the same metadata.
bool framesCompatibleForPair(const platform::PixelBuffer& earlier, const platform::PixelBuffer& later,
                             bool doviMetadataRequired);

}  // namespace qx
