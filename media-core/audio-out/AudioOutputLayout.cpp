/*
 * Chooses the channel layout to feed the output device and, for 5.1 and 7.1, the map from device
 * channels to fed channels. negotiateWithDefaultDevice reads the channel count and the preferred
 * layout, turns the layout into one label per device channel and passes both to
 * negotiateOutputLayout, which decides from these arguments alone. A failed read leaves the count
 * at 0 or the labels at -1, and either ends in stereo.
 */
#include "audio-out/AudioOutputLayout.hpp"

#include "platform/AudioHardware.hpp"

#include <algorithm>

bool AudioOutputLayout::operator==(const AudioOutputLayout& o) const {
    if (channels != o.channels || mask != o.mask || deviceChannels != o.deviceChannels || useMap != o.useMap) return false;
    if (!useMap) return true;
    // The clamp bounds the read: 100 device channels compare 64 entries, a negative count compares
    // none.
    const int n = std::clamp(deviceChannels, 0, kMaxMapEntries);
    return std::equal(map.begin(), map.begin() + n, o.map.begin());
}

namespace qx {

const char* outputLayoutName(std::uint64_t mask) {
    if (mask == 1599) return "7.1";
    if (mask == 63) return "5.1";
    return "stereo";
}

AudioOutputLayout negotiateOutputLayout(std::int32_t deviceChannels, const std::vector<std::int64_t>& labels) {
    AudioOutputLayout l = AudioOutputLayout::stereo(deviceChannels);
    const int n = std::min<int>(static_cast<int>(labels.size()), AudioOutputLayout::kMaxMapEntries);
    // A label that occurs twice resolves to its lowest device channel; the later one keeps -1 in
    // the map.
    auto find = [&](std::int64_t label) {
        for (int i = 0; i < n; ++i)
            if (labels[i] == label) return i;
        return -1;
    };
    const int left = find(1), right = find(2), center = find(3), lfe = find(4);
    struct Pair {
        int l, r;
        bool present() const { return l >= 0 && r >= 0; }
    };
    const Pair surround{find(5), find(6)}, side{find(10), find(11)}, rear{find(33), find(34)};
    const int pairs = int(surround.present()) + int(side.present()) + int(rear.present());
    if (left < 0 || right < 0 || center < 0 || lfe < 0 || pairs == 0) return l;

    l.map.fill(-1);
    l.map[left] = 0;
    l.map[right] = 1;
    l.map[center] = 2;
    l.map[lfe] = 3;
    l.useMap = true;
    if (pairs == 1) {
        const Pair& p = surround.present() ? surround : side.present() ? side : rear;
        l.channels = 6;
        l.mask = 63;
        l.map[p.l] = 4;
        l.map[p.r] = 5;
        return l;
    }
    l.channels = 8;
    l.mask = 1599;
    // With rear and surround, surround feeds the sides; with side and surround, it feeds the back;
    // with all three, the surround pair stays silent. At least two pairs exist here, so no index
    // is -1.
    const Pair& back = rear.present() ? rear : surround;
    const Pair& sides = side.present() ? side : surround;
    l.map[back.l] = 4;
    l.map[back.r] = 5;
    l.map[sides.l] = 6;
    l.map[sides.r] = 7;
    return l;
}

AudioOutputLayout negotiateWithDefaultDevice() {
    platform::AudioHardware& hw = platform::AudioHardware::shared();
    const platform::AudioObjectID device = hw.defaultOutputDevice();
    std::uint32_t count = 0;
    if (device == platform::kAudioObjectUnknown || hw.deviceOutputChannelCount(device, &count) != 0) count = 0;
    // Only the first 64 device channels can be mapped; more labels are not read.
    const auto channels = static_cast<std::int32_t>(std::min<std::uint32_t>(count, 1u << 16));
    std::vector<std::int64_t> labels;
    // Left, Right, Center, LFE and one pair need six channels, so with fewer the layout is not
    // queried and the empty label list gives stereo.
    if (channels > 5) {
        labels.assign(static_cast<std::size_t>(std::min(channels, AudioOutputLayout::kMaxMapEntries)), -1);
        platform::AudioChannelLayout layout;
        if (hw.devicePreferredChannelLayout(device, &layout) == 0) {
            std::vector<std::uint32_t> descriptions;
            if (layout.mChannelLayoutTag == platform::kAudioChannelLayoutTag_UseChannelDescriptions) {
                descriptions = layout.mChannelDescriptions;
            } else if (layout.mChannelLayoutTag == platform::kAudioChannelLayoutTag_UseChannelBitmap) {
                // Bit n becomes label n + 1, in ascending order: bits 0 to 5 give labels 1 to 6,
                // which negotiate to 5.1.
                for (std::uint32_t bit = 0; bit < 18 && descriptions.size() < labels.size(); ++bit)
                    if (layout.mChannelBitmap & (1u << bit)) descriptions.push_back(bit + 1);
            } else {
                platform::AudioChannelLayout forTag;
                if (platform::channelLayoutForTag(layout.mChannelLayoutTag, &forTag))
                    descriptions = forTag.mChannelDescriptions;
            }
            // Device channels beyond the descriptions keep -1, a label that is never looked up.
            for (std::size_t i = 0; i < descriptions.size() && i < labels.size(); ++i) labels[i] = descriptions[i];
        }
    }
    return negotiateOutputLayout(channels, labels);
}

}  // namespace qx
