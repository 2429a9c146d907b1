// The output layout the audio output feeds the device with (stereo, 5.1 or
// 7.1) and its negotiation from the device's own channel labels.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// One negotiated or applied output layout.
struct AudioOutputLayout {
    // Entries of the channel map: the device channels a map can address.
    static constexpr int kMaxMapEntries = 64;

    std::int32_t channels = 2;          // channels the unit is fed: 2, 6 or 8
    std::uint64_t mask = 3;             // FFmpeg mask: 3, 63 (FL FR FC LFE BL BR), 1599 (+ SL SR)
    std::int32_t deviceChannels = 0;    // output channels of the device
    bool useMap = false;                // a channel map must be installed
    std::array<std::int32_t, kMaxMapEntries> map = filled();  // fed channel per device channel, -1 silence

    static AudioOutputLayout stereo(std::int32_t deviceChannels = 0) {
        AudioOutputLayout l;
        l.deviceChannels = deviceChannels;
        return l;
    }
    // Equal channels, mask, device channels and map use; and, with a map, the
    // same first min(deviceChannels, 64) entries.
    bool operator==(const AudioOutputLayout& o) const;
    bool operator!=(const AudioOutputLayout& o) const { return !(*this == o); }

private:
    static std::array<std::int32_t, kMaxMapEntries> filled() {
        std::array<std::int32_t, kMaxMapEntries> m{};
        m.fill(-1);
        return m;
    }
};

namespace qx {

// "7.1" for mask 1599, "5.1" for 63, "stereo" otherwise.
const char* outputLayoutName(std::uint64_t mask);

// The layout for a device with deviceChannels outputs whose channels carry
// labels (platform::kAudioChannelLabel_* numbers, -1 unknown; only the first
// 64 count).
// Stereo unless Left, Right, Center and LFE and at least one complete pair
// (surround 5/6, side 10/11, rear 33/34) exist: one pair gives 5.1, two or
// three give 7.1, with the map sending each fed channel to its device channel.
AudioOutputLayout negotiateOutputLayout(std::int32_t deviceChannels, const std::vector<std::int64_t>& labels);

// Reads the system's default output device (channel count and preferred
// layout) and negotiates. A device whose properties cannot be read counts as
// having no channels: stereo.
AudioOutputLayout negotiateWithDefaultDevice();

}  // namespace qx
