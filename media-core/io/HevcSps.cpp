/*
 * Reads an HEVC SPS from its start through the bit depths and stops there. The profile, tier and
 * level reader works on the caller's bit reader and must leave it exactly at the SPS id, or every
 * later field is misread. Values are stored clamped even when they are out of range, so callers go
 * by sizeValid and valid, of which valid is the stricter.
 */
#include "io/HevcSps.hpp"

#include "io/RbspBitReader.hpp"

#include <algorithm>

namespace qx {

namespace {

constexpr std::size_t kHevcNalHeader = 2;
constexpr std::size_t kHevcSpsMinUnit = 16;
constexpr int kMaxSubLayerEntries = 8;

}  // namespace

void readHevcProfileTierLevel(RbspBitReader& r, int maxSubLayersMinus1, std::uint8_t* general) {
    // The general part is 96 bits, 88 of profile data and 8 of level, which makes 12 whole bytes.
    for (int i = 0; i < 12; ++i) {
        const auto byte = static_cast<std::uint8_t>(r.readBits(8));
        if (general) general[i] = byte;
    }
    if (maxSubLayersMinus1 <= 0) return;
    bool profilePresent[kMaxSubLayerEntries] = {};
    bool levelPresent[kMaxSubLayerEntries] = {};
    // The second bound keeps the index inside the two arrays if a caller passes more than 8.
    for (int i = 0; i < maxSubLayersMinus1 && i < kMaxSubLayerEntries; ++i) {
        profilePresent[i] = r.readBits(1) != 0;
        levelPresent[i] = r.readBits(1) != 0;
    }
    // With any sub-layers present, the flag pairs are padded to 8 entries. For maxSubLayersMinus1
    // = 2, two pairs are read above and six skipped here, 16 bits in total.
    for (int i = maxSubLayersMinus1; i < kMaxSubLayerEntries; ++i) r.readBits(2);  // reserved_zero_2bits
    for (int i = 0; i < maxSubLayersMinus1 && i < kMaxSubLayerEntries; ++i) {
        // A sub-layer profile takes 88 bits, read as 32 + 32 + 24; its level is a separate byte
        // with its own flag.
        if (profilePresent[i]) {
            r.readBits(32);
            r.readBits(32);
            r.readBits(24);
        }
        if (levelPresent[i]) r.readBits(8);
    }
}

bool isHevcSpsUnit(const std::uint8_t* unit, std::size_t length) {
    // The NAL type is in bits 1 to 6 of the first byte, so type 33 shifted left by one gives 0x42.
    // The mask ignores the top bit and the lowest one, which belongs to the layer id.
    return unit && length >= kHevcSpsMinUnit && (unit[0] & 0x7E) == 0x42;
}

HevcSpsInfo parseHevcSps(const std::uint8_t* sps, std::size_t length) {
    HevcSpsInfo info;
    if (!sps || length < kHevcSpsMinUnit) return info;
    // Values are clamped so an int32 field never holds a wrapped value; the
    // range rules below judge the values as read.
    auto clamp = [](std::uint32_t v) { return static_cast<std::int32_t>(v > 0x7FFFFFFF ? 0x7FFFFFFF : v); };
    RbspBitReader r(sps + kHevcNalHeader, length - kHevcNalHeader, kHevcSpsByteLimit);
    r.readBits(4);  // sps_video_parameter_set_id
    info.maxSubLayersMinus1 = static_cast<std::int32_t>(r.readBits(3));
    info.temporalIdNesting = static_cast<std::uint8_t>(r.readBits(1));
    readHevcProfileTierLevel(r, info.maxSubLayersMinus1, info.profileTierLevel.data());
    const std::uint32_t spsId = r.readUe();
    const std::uint32_t chroma = r.readUe();
    if (chroma == 3) r.readBits(1);  // separate_colour_plane_flag
    const std::uint32_t width = r.readUe();
    const std::uint32_t height = r.readUe();
    if (r.readBits(1)) {  // conformance_window_flag
        info.confWinLeft = clamp(r.readUe());
        info.confWinRight = clamp(r.readUe());
        info.confWinTop = clamp(r.readUe());
        info.confWinBottom = clamp(r.readUe());
    }
    // Taken before the depths are read, so a unit that ends right after the size can still give
    // sizeValid while valid stays false.
    const bool overrunBeforeDepths = r.overrun();
    const std::uint32_t depthLuma = r.readUe();
    const std::uint32_t depthChroma = r.readUe();

    info.spsId = clamp(spsId);
    info.chromaFormatIdc = clamp(chroma);
    info.width = clamp(width);
    info.height = clamp(height);
    // The cap comes before the + 8 so the unsigned sum cannot wrap into a small, plausible depth.
    info.bitDepthLuma = clamp(std::min(depthLuma, 0x7FFFFFF0u) + 8);
    info.bitDepthChroma = clamp(std::min(depthChroma, 0x7FFFFFF0u) + 8);

    info.sizeValid = chroma < 4 && !overrunBeforeDepths && width > 0 &&
                     width <= static_cast<std::uint32_t>(kHevcMaxCodedDimension) && height > 0 &&
                     height <= static_cast<std::uint32_t>(kHevcMaxCodedDimension);
    info.valid = info.sizeValid && depthLuma <= 8 && depthChroma <= 8 && spsId < 16 && !r.overrun();
    return info;
}

}  // namespace qx
