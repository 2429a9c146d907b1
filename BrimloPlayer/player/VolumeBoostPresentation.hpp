// The volume-boost stage shown by the volume control. Main thread; plain value.
#pragma once

#include <cstdint>

enum class VolumeBoostPresentation : std::uint8_t {
    normal,
    prompted,  // the user asked once for more than 100 %; a second request unlocks
    unlocked,  // volumes up to 500 % are allowed
};

// The window keeps two facts; unlocked wins over prompted.
constexpr VolumeBoostPresentation volumeBoostPresentation(bool prompted, bool unlocked) {
    if (unlocked) return VolumeBoostPresentation::unlocked;
    if (prompted) return VolumeBoostPresentation::prompted;
    return VolumeBoostPresentation::normal;
}
