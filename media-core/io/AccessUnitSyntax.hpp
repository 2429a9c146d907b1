// The syntax check of one access unit without a decoder: length-prefixed NAL
// units, Annex B start codes (MPEG-1/2, MPEG-4 Visual, H.264, HEVC) or AV1
// OBUs. The content map's noise test, the repairs and the player core ask it
// whether a packet looks like coded pictures or like noise.
//
// Pure functions over the bytes given; any thread. Work is linear in the
// size, with at most 4096 start codes listed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx {

struct AccessUnitVerdict {
    enum : std::uint8_t { kNone = 0, kValid = 1, kAllZero = 2, kInvalid = 3 };
    std::uint8_t verdict = kNone;
    std::int64_t validBytes = 0;  // covered by the valid leading units
    std::int32_t units = 0;       // valid units (NAL units, start codes or OBUs)
    bool sawReserved = false;     // a forbidden or reserved bit was met
    bool broken = false;          // the unit chain broke before the end
    bool sawPicture = false;      // a slice, VCL NAL unit or frame OBU was met
    std::int64_t resyncOffset = 0;  // where a valid chain begins after damage; 0 none
    bool fixable = false;           // one damaged byte identified (MPEG-1/2 sequence header)
    std::int64_t badByte = -1;
    std::uint8_t expectedByte = 0;
};

// Kinds (low 8 bits of kindAndLength; the NAL length size in the high 32 bits).
inline constexpr std::uint64_t kAccessUnitLengthPrefixed = 1, kAccessUnitAnnexB = 2, kAccessUnitAv1 = 3;
// Options: bit 0 HEVC (length-prefixed); bits 8-15 the Annex B codec.
inline constexpr std::uint64_t kAccessUnitHevc = 1;
// Annex B codecs.
inline constexpr std::int32_t kAnnexBMpeg12 = 1, kAnnexBMpeg4 = 2, kAnnexBH264 = 3, kAnnexBHevc = 4;

inline constexpr std::uint64_t accessUnitKind(std::uint64_t kind, std::uint64_t nalLengthSize = 0) {
    return (kind & 0xFF) | (nalLengthSize << 32);
}
inline constexpr std::uint64_t annexBCodecOption(std::int32_t codec) {
    return static_cast<std::uint64_t>(codec & 0xFF) << 8;
}

// mode 1: all zero assumed without reading the data; mode < 0: an all-zero
// buffer is reported as such before the syntax is checked.
AccessUnitVerdict checkAccessUnitSyntax(const std::uint8_t* data, std::size_t size, std::uint64_t kindAndLength,
                                        std::uint64_t options, std::int32_t mode);
AccessUnitVerdict checkAnnexBUnits(const std::uint8_t* data, std::size_t size, std::int32_t codec);
AccessUnitVerdict checkAv1ObuChain(const std::uint8_t* data, std::size_t size);
// Length-prefixed NAL units (lengthSize 1 to 4) of H.264 or HEVC.
AccessUnitVerdict checkLengthPrefixedUnits(const std::uint8_t* data, std::size_t size, int lengthSize, bool hevc);

}  // namespace qx
