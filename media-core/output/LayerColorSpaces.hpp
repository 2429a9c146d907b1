// The colour spaces the renderer tags its layer with in SDR output, one per
// layer colour key (see ColorDescription.hpp), made on first use and kept for
// the life of the process. The layer carries a colour space by name; the
// host view reads the name and matches colours for the screen.
//
// Thread-safety: any thread; the cache has its own lock, never held while
// another lock is taken.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qx {

inline constexpr const char* kLayerColorSpaceSRGB = "sRGB";
inline constexpr const char* kLayerColorSpaceExtendedDisplayP3 = "extendedDisplayP3";

struct LayerColorSpace {
    std::int32_t key = 0;
    std::string name;         // what the layer is given
    std::string primaries;    // colour tags of the image-buffer attachments
    std::string transfer;
    std::string matrix;
    double gammaLevel = 0;    // with the use-gamma transfer, else 0
};

// The colour space for a key, or null when QX_NO_COLORMATCH is present (read
// once per process): the layer then gets none and no colours are matched.
// Key 0 and keys outside the table are sRGB.
std::shared_ptr<const LayerColorSpace> layerColorSpaceForKey(std::int32_t key);

}  // namespace qx
