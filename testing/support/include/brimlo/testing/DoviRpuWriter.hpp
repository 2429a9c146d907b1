// Writes Dolby Vision reference processing units (RPUs) bit by bit for the
// tests of the RPU parser: the header, the reshaping curves with polynomial
// and MMR pieces, the non-linear inverse quantisation of the enhancement
// layer, the colour metadata and the display-management extension blocks,
// closed by the CRC-32 and the stop byte. Then framed as a stream carries it:
// an HEVC or AVC NAL unit with emulation prevention, the record x265 reads
// from its --dolby-vision-rpu file, or the EMDF container of an AV1 ITU-T
// T.35 metadata OBU.
//
// Every field can be set to any value the syntax can hold, so that the tests
// can write RPUs the parser must refuse.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace brimlo::testing::dovi {

using Bytes = std::vector<std::uint8_t>;

// A fixed-point coefficient is written as an Exp-Golomb integer part and
// coefLog2Denom fraction bits; values here are in units of 2^-coefLog2Denom.
struct Piece {
    int method = 0;  // 0 polynomial, 1 MMR
    int order = 1;   // polynomial order 1 or 2; MMR order 1 to 3
    bool linearInterpolation = false;            // polynomial order 1 only
    std::vector<std::int64_t> poly;              // order + 1 coefficients
    std::int64_t mmrConstant = 0;                // MMR only
    std::vector<std::array<std::int64_t, 7>> mmr;  // MMR: one row per order
};

// The identity polynomial (0 + 1·x) at the given precision.
Piece identityPiece(int coefLog2Denom = 23);

struct Curve {
    std::vector<int> pivots;  // absolute values in base-layer code values, non-decreasing
    std::vector<Piece> pieces;  // pivots.size() - 1 of them
};

struct Nlq {
    int offset = 0;  // el_bit_depth bits
    std::uint64_t vdrInMax = 0;
    std::uint64_t slope = 0;
    std::uint64_t threshold = 0;
};

// The defaults are what a profile 8.1 title of BT.2020 PQ content carries:
// the BT.2020 limited-range YCbCr to R'G'B' matrix with the offsets of black
// (64/1024) and neutral chroma (one half), and the BT.2020 RGB to LMS matrix,
// so that the colour metadata alone leaves the picture as plain PQ shows it.
struct Color {
    int affectedDmId = 0;
    int currentDmId = 0;
    int sceneRefresh = 0;
    std::array<std::int16_t, 9> yccToRgb{9574, 0, 13802, 9574, -1540, -5348, 9574, 17610, 0};  // /8192
    std::array<std::uint32_t, 3> yccOffset{1u << 24, 1u << 27, 1u << 27};                       // /2^28
    std::array<std::int16_t, 9> rgbToLms{7222, 8771, 390, 2654, 12430, 1300, 0, 422, 15962};   // /16384
    int signalEotf = 39322;
    int signalEotfParam0 = 15867;
    int signalEotfParam1 = 228;
    std::uint32_t signalEotfParam2 = 1383604;
    int signalBitDepth = 14;
    int signalColorSpace = 0;
    int signalChromaFormat = 0;
    int signalFullRange = 1;
    int sourceMinPq = 62;
    int sourceMaxPq = 3696;
    int sourceDiagonal = 42;
};

// One extension block: its level and fields (value, bit count) in order.
// The block's length is the fields' bytes rounded up unless `length` (bytes)
// says more; the rest is zero bits.
struct ExtBlock {
    int level = 0;
    std::vector<std::pair<std::uint64_t, int>> fields;
    int length = -1;
};

ExtBlock level1(int minPq, int maxPq, int avgPq);
// Trim values: slope, offset, power, chroma weight, saturation gain (12 bits
// each, 2048 neutral) and ms_weight (13 bits, signed).
ExtBlock level2(int targetMaxPq, std::array<int, 5> trims, int msWeight);
ExtBlock level3(int minOffset, int maxOffset, int avgOffset);
ExtBlock level5(int left, int right, int top, int bottom);
struct Level8 {
    int targetDisplayIndex = 1;
    std::array<int, 5> trims{2048, 2048, 2048, 2048, 2048};
    int msWeight = 2048;
    int targetMidContrast = 2048;
    int clipTrim = 2048;
    std::array<int, 6> saturationVector{128, 128, 128, 128, 128, 128};
    std::array<int, 6> hueVector{128, 128, 128, 128, 128, 128};
    int length = 25;  // 10, 12, 13, 19 or 25 bytes: which optional fields follow
};
ExtBlock level8(const Level8& block);
// Without primaries (5 bytes) unless `primaries` holds the eight
// chromaticities (red, green, blue, white; x then y, in 1/32767).
ExtBlock level10(int targetDisplayIndex, int targetMaxPq, int targetMinPq, int primaryIndex,
                 const std::vector<int>& primaries = {});
ExtBlock level254(int dmMode, int dmVersionIndex);

struct Rpu {
    int rpuType = 2;
    int rpuFormat = 18;
    int vdrRpuProfile = 1;
    int vdrRpuLevel = 0;
    bool seqInfoPresent = true;
    bool chromaResamplingExplicitFilter = false;
    int coefLog2Denom = 23;
    int normalizedIdc = 1;
    bool blFullRange = false;
    int blBitDepth = 10;
    int elBitDepth = 10;
    int vdrBitDepth = 12;
    int extMappingIdc = 0;
    bool spatialResampling = false;
    int dmCompression = 0;
    bool elSpatialResampling = false;
    bool disableResidual = true;
    bool dmPresent = true;
    bool usePrevVdrRpu = false;
    int vdrRpuId = 0;  // the mapping's id, or the earlier one's with usePrevVdrRpu
    int mappingColorSpace = 0;
    int mappingChromaFormatIdc = 0;
    std::array<Curve, 3> curves;  // empty: one identity piece over the base layer's range
    int nlqMethod = 0;
    std::array<int, 2> nlqPivots{0, 1023};
    std::array<Nlq, 3> nlq;  // used unless disableResidual
    int numXPartitions = 1;
    int numYPartitions = 1;
    Color color;
    std::vector<ExtBlock> dmV1;  // levels 1, 2, 4, 5, 6, 255
    std::vector<ExtBlock> dmV2;  // levels 3, 8, 9, 10, 11, 254; written when not empty
};

// A profile 8.1 style RPU (HEVC, single layer, no residual) with identity
// curves and the default colour metadata.
Rpu profile81();

// A profile 5 style RPU (HEVC, single layer, the base layer in IPT-PQ-c2):
// identity curves, the IPT to LMS matrix with neutral chroma at one half and
// LMS crosstalk, signalled as an IPT signal in full range.
Rpu profile5();

// CRC-32/MPEG-2 (polynomial 0x04C11DB7, initial value 0xFFFFFFFF, no final XOR).
std::uint32_t crc32(const std::uint8_t* data, std::size_t size);

// The RPU after its 0x19 prefix: the fields, alignment, CRC-32 and 0x80.
// With breakCrc the stored CRC is off by one bit.
Bytes body(const Rpu& rpu, bool breakCrc = false);
// 0x19 then the body, unescaped.
Bytes prefixed(const Bytes& body);
// The prefixed body with emulation prevention: what follows the NAL header,
// and one record of x265's --dolby-vision-rpu file (x265 writes the records
// as they stand after its own NAL header).
Bytes nalPayload(const Bytes& body);
// An HEVC NAL unit of type 62 (layer 0) or an AVC NAL unit of type 28 around
// the NAL payload.
Bytes hevcNal(const Bytes& body, int layerId = 0);
Bytes avcNal(const Bytes& body);
// An access unit of NAL units, each after a 4-byte length.
Bytes lengthPrefixed(const std::vector<Bytes>& units);
// The EMDF container of profile 10 (what follows the 7-byte T.35 prefix), and
// the whole T.35 payload with the prefix.
Bytes emdf(const Bytes& body);
Bytes t35(const Bytes& body);
// An AV1 OBU with its size field, and its extension header when temporalId
// is not negative.
Bytes av1Obu(int type, const Bytes& payload, int temporalId = -1, int spatialId = 0);

}  // namespace brimlo::testing::dovi
