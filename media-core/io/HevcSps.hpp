// qx::parseHevcSps: the fields of an HEVC sequence parameter set (ITU-T H.265
// 7.3.2.2) that a decoder configuration record (hvcC) and the displayed
// picture size need, read as far as the bit depths.
//
// Pure; any thread. Reads at most kHevcSpsByteLimit bytes of RBSP.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qx {

class RbspBitReader;

struct HevcSpsInfo {
    bool valid = false;
    std::int32_t spsId = 0;
    std::int32_t maxSubLayersMinus1 = 0;
    std::uint8_t temporalIdNesting = 0;
    // general profile_space/tier/profile_idc, 4 compatibility-flag bytes, 6
    // constraint-flag bytes, general_level_idc
    std::array<std::uint8_t, 12> profileTierLevel{};
    std::int32_t chromaFormatIdc = 1;
    std::int32_t width = 0;   // pic_width_in_luma_samples
    std::int32_t height = 0;  // pic_height_in_luma_samples
    std::int32_t bitDepthLuma = 8;
    std::int32_t bitDepthChroma = 8;
    std::int32_t confWinLeft = 0, confWinRight = 0, confWinTop = 0, confWinBottom = 0;
    bool sizeValid = false;  // chroma format and coded size read and in range
};

inline constexpr std::size_t kHevcSpsByteLimit = 160;
inline constexpr std::int32_t kHevcMaxCodedDimension = 16384;

// sps: the whole NAL unit, its 2-byte header included. Units shorter than 16
// bytes give the defaults.
HevcSpsInfo parseHevcSps(const std::uint8_t* sps, std::size_t length);

// Reads profile_tier_level(1, maxSubLayersMinus1): the 12 general bytes into
// general (may be null), then the sub-layer flags, profiles and levels.
void readHevcProfileTierLevel(RbspBitReader& r, int maxSubLayersMinus1, std::uint8_t* general);

// Whether a unit is an HEVC SPS long enough to be read: at least 16 bytes,
// NAL type 33.
bool isHevcSpsUnit(const std::uint8_t* unit, std::size_t length);

}  // namespace qx
