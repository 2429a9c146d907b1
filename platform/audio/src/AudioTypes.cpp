/*
 * Expands a standard layout tag into one label per channel, so that tagged layouts can be matched
 * by label like any other.
 */
#include "platform/AudioTypes.hpp"

namespace platform {

// The result carries the UseChannelDescriptions tag, not the one passed in. *out is cleared first,
// so nothing of an earlier layout survives an unknown tag.
bool channelLayoutForTag(std::uint32_t tag, AudioChannelLayout* out) {
    if (!out) return false;
    *out = {};
    out->mChannelLayoutTag = kAudioChannelLayoutTag_UseChannelDescriptions;
    switch (tag) {
        case kAudioChannelLayoutTag_Mono: out->mChannelDescriptions = {kAudioChannelLabel_Center}; return true;
        case kAudioChannelLayoutTag_Stereo:
            out->mChannelDescriptions = {kAudioChannelLabel_Left, kAudioChannelLabel_Right};
            return true;
        // Center is at index 2 here but at index 4 in the ALSA six-channel order.
        case kAudioChannelLayoutTag_MPEG_5_1_A:
            out->mChannelDescriptions = {kAudioChannelLabel_Left, kAudioChannelLabel_Right, kAudioChannelLabel_Center,
                                         kAudioChannelLabel_LFEScreen, kAudioChannelLabel_LeftSurround,
                                         kAudioChannelLabel_RightSurround};
            return true;
        case kAudioChannelLayoutTag_MPEG_7_1_C:
            out->mChannelDescriptions = {kAudioChannelLabel_Left, kAudioChannelLabel_Right, kAudioChannelLabel_Center,
                                         kAudioChannelLabel_LFEScreen, kAudioChannelLabel_LeftSurround,
                                         kAudioChannelLabel_RightSurround, kAudioChannelLabel_RearSurroundLeft,
                                         kAudioChannelLabel_RearSurroundRight};
            return true;
        default: return false;
    }
}

}  // namespace platform
