/*
 * Decides from a frame's properties, the media and the live playback values whether the frame may
 * be interpolated, and whether two neighbours can be paired. sourceFrameFacts reads the platform
 * buffer once into plain values, and submitPolicyCode turns those into the first refusal code that
 * applies, so its order of tests decides which reason is reported. The pair checks are separate:
 * one bounds the timestamp gap, one compares half that gap with the display refresh, and one
 * compares the two buffers. The chroma siting rule serves both the single-frame and the pair
 * decision. Nothing is kept between calls.
 */
#include "output/FrameBudgetSubmitPolicy.hpp"

#include "dovi/DoviAttachmentKeys.hpp"
#include "dovi/DoviGpuLayout.hpp"
#include "output/DoviSourceReconstructable.hpp"
#include "output/MotionStaticImageAttachmentKeys.hpp"

#include "platform/Attachments.hpp"
#include "platform/PixelFormat.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <string_view>

namespace qx {

using platform::AttachmentBytes;
using platform::AttachmentValue;
using platform::PixelBuffer;

namespace {

bool formatSupported(platform::OSType format) {
    using namespace platform;
    static constexpr std::array<OSType, 8> kFormats = {
        kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange,
        kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
        kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange,
        kCVPixelFormatType_420YpCbCr10BiPlanarFullRange,
        kCVPixelFormatType_420YpCbCr8Planar,
        kCVPixelFormatType_420YpCbCr8PlanarFullRange,
        kPlanar16VideoRange,
        kPlanar16FullRange,
    };
    return std::find(kFormats.begin(), kFormats.end(), format) != kFormats.end();
}

// Both absent, the same object, or equal values (data compared by content).
bool sameAttachment(const std::optional<AttachmentValue>& a, const std::optional<AttachmentValue>& b) {
    if (!a || !b) return !a && !b;
    // Must come before the std::get below, which throws when the two values hold different types.
    if (a->index() != b->index()) return false;
    // Byte values are held through a pointer, so they are compared by content here; two null
    // pointers match, one null does not.
    if (const auto* bytesA = std::get_if<AttachmentBytes>(&*a)) {
        const auto& bytesB = std::get<AttachmentBytes>(*b);
        if (bytesA->get() == bytesB.get()) return true;
        return *bytesA && bytesB && **bytesA == *bytesB;
    }
    return *a == *b;
}

bool carriesDoviMetadata(const PixelBuffer& frame) {
    const auto value = frame.attachments().get(kDoviMetadataAttachmentKey);
    const auto* bytes = value ? std::get_if<AttachmentBytes>(&*value) : nullptr;
    // A block of another size counts as no metadata at all.
    return bytes && *bytes && (*bytes)->size() == sizeof(DoviUniforms);
}

}  // namespace

SourceFrameFacts sourceFrameFacts(const PixelBuffer& frame, const QXFrameGeneratorMediaInfo& media) {
    SourceFrameFacts facts;
    // Negative sizes become 0, which submitPolicyCode reads as size unknown and exempts from the
    // resolution limit.
    facts.width = static_cast<std::uint32_t>(std::max(frame.width(), 0));
    facts.height = static_cast<std::uint32_t>(std::max(frame.height(), 0));
    facts.format = frame.pixelFormatType();
    facts.dynamicHDR =
        media.dynamicHDRUnsafe || (media.dynamicHDRRequiresMetadata && !doviSourceReconstructable(frame));
    facts.formatSupported = formatSupported(facts.format) && frame.planeCount() >= 2;
    // For an unsupported format the last two facts stay false; submitPolicyCode tests the format
    // first, so they are not reported as the reason.
    if (facts.formatSupported) {
        facts.chromaAcceptable = chromaSitingAcceptable(frame);
        facts.hasSurface = frame.ioSurface() != nullptr;
    }
    return facts;
}

double doubledFrameRate(const QXFrameGeneratorMediaInfo& media, double playbackRate) {
    return media.videoFps * 2.0 * playbackRate;
}

int submitPolicyCode(const PolicyInputs& inputs, const QXFrameGeneratorMediaInfo& media,
                     const QXFrameGeneratorSubmitContext& context, const SourceFrameFacts& facts) {
    if (inputs.requestedMode == 0) return kPolicyOff;
    if (!inputs.available) return kPolicyUnavailable;
    const bool sized = facts.width != 0 && facts.height != 0;
    // Comparing long and short sides makes the limit independent of orientation: 2160x4096 passes,
    // 3000x3000 fails on its short side.
    const bool withinLimits = !sized || (std::max(facts.width, facts.height) <= kPolicyMaxLongSide &&
                                         std::min(facts.width, facts.height) <= kPolicyMaxShortSide);
    if (media.interlaced || context.interlaced || facts.dynamicHDR || !withinLimits) {
        // When several of these reasons hold, resolution is reported before dynamic HDR, and
        // dynamic HDR before interlacing.
        if (!withinLimits) return kPolicyResolutionLimit;
        return facts.dynamicHDR ? kPolicyDynamicHDR : kPolicyInterlaced;
    }
    if (context.scanUnknown) return kPolicyScanUnknown;
    if (inputs.playbackRate > kPolicyMaxPlaybackRate) return kPolicyFastPlayback;
    // The half frame of slack absorbs rounding in the rates: 60 fps needs 120 and passes on a 120
    // Hz display, 61 fps needs 122 and fails. An unknown video rate (0) skips the test.
    if (media.videoFps > 0.0 && doubledFrameRate(media, inputs.playbackRate) > inputs.displayMaximumFPS + 0.5) {
        return kPolicyDisplayCadence;
    }
    if (!facts.formatSupported) return kPolicyPixelFormat;
    if (!facts.chromaAcceptable) return kPolicyChromaSiting;
    if (!facts.hasSurface) return kPolicyMissingIOSurface;
    return kPolicyTaken;
}

bool chromaSitingAcceptable(const PixelBuffer& frame) {
    const auto top = frame.attachments().get(platform::kCVImageBufferChromaLocationTopFieldKey);
    const auto bottom = frame.attachments().get(platform::kCVImageBufferChromaLocationBottomFieldKey);
    // A bottom value without a top one is refused; a top value alone goes on to the known-string
    // test.
    if (!top) return !bottom;
    const auto* topValue = std::get_if<std::string>(&*top);
    if (!topValue) return false;
    if (bottom) {
        const auto* bottomValue = std::get_if<std::string>(&*bottom);
        if (!bottomValue || *bottomValue != *topValue) return false;
    }
    static constexpr std::array<std::string_view, 6> kKnown = {
        platform::kCVImageBufferChromaLocation_Center,     platform::kCVImageBufferChromaLocation_Left,
        platform::kCVImageBufferChromaLocation_TopLeft,    platform::kCVImageBufferChromaLocation_Top,
        platform::kCVImageBufferChromaLocation_BottomLeft, platform::kCVImageBufferChromaLocation_Bottom,
    };
    return std::find(kKnown.begin(), kKnown.end(), *topValue) != kKnown.end();
}

std::optional<std::int64_t> usablePairGapUs(std::int64_t earlierPtsUs, std::int64_t laterPtsUs,
                                            std::int64_t frameIntervalUs) {
    if (earlierPtsUs == kNoTimestampUs || laterPtsUs == kNoTimestampUs) return std::nullopt;
    std::int64_t gap = 0;
    // Timestamps far enough apart to overflow the subtraction give no gap instead of undefined
    // behaviour.
    if (__builtin_sub_overflow(laterPtsUs, earlierPtsUs, &gap)) return std::nullopt;
    // The clamp keeps the multiplication by 3 from overflowing and turns a negative interval into
    // 0, leaving the 100 ms floor.
    const std::int64_t interval = std::clamp<std::int64_t>(frameIntervalUs, 0, std::int64_t{1} << 40);
    // At 41,667 us per frame the limit is 125,001 us; at 16,667 us three frames make only 50,001,
    // so 100,000 applies.
    const std::int64_t limit = std::max<std::int64_t>(3 * interval, 100'000);
    // The lower bound also rejects duplicate and backward timestamps; a gap of 1 us has no whole
    // microsecond between its ends.
    if (gap < 2 || gap > limit) return std::nullopt;
    return gap;
}

std::int64_t displayIntervalUs(double displayMaximumFPS) {
    // Written as a negation so that NaN takes the fallback too.
    if (!(displayMaximumFPS > 1.0)) return 16'667;
    return std::llround(1'000'000.0 / displayMaximumFPS);
}

bool displayIntervalFitsGap(std::int64_t gapUs, double displayMaximumFPS, double playbackRate) {
    // The floor keeps a zero or negative rate from dividing by zero or turning the half gap
    // negative.
    const double rate = std::max(playbackRate, 0.01);
    // The extra 1 ms admits near-exact fits: a 33,333 us gap halves to 16,666.5, just under a 60
    // Hz refresh of 16,667, and passes as 17,666.5. A 20,000 us gap gives 11,000 and fails.
    const double halfGapUs = static_cast<double>(gapUs) / (rate * 2.0) + 1'000.0;
    return static_cast<double>(displayIntervalUs(displayMaximumFPS)) <= halfGapUs;
}

bool framesCompatibleForPair(const PixelBuffer& earlier, const PixelBuffer& later, bool doviMetadataRequired) {
    // One frame with a block is enough to demand that both be reconstructable with equal blocks;
    // when neither has one, only the general checks below apply.
    if (doviMetadataRequired && (carriesDoviMetadata(earlier) || carriesDoviMetadata(later))) {
        if (!doviSourceReconstructable(earlier) || !doviSourceReconstructable(later)) return false;
        if (!sameAttachment(earlier.attachments().get(kDoviMetadataAttachmentKey),
                            later.attachments().get(kDoviMetadataAttachmentKey))) {
            return false;
        }
    }
    if (earlier.width() != later.width() || earlier.height() != later.height() ||
        earlier.pixelFormatType() != later.pixelFormatType() || earlier.planeCount() != later.planeCount() ||
        earlier.isFlipped() != later.isFlipped()) {
        return false;
    }
    if (!chromaSitingAcceptable(earlier) || !chromaSitingAcceptable(later)) return false;
    for (const char* key : kMotionStaticImageAttachmentKeys) {
        // A key missing from both frames matches; missing from just one, it refuses the pair.
        if (!sameAttachment(earlier.attachments().get(key), later.attachments().get(key))) return false;
    }
    return true;
}

}  // namespace qx
