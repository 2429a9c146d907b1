/*
 * Serialises parameter sets already gathered in a census into the avcC and hvcC layouts. Both
 * builders clear the caller's record, write into a local vector and move it over only once every
 * unit has fitted, which is why a failure leaves the record empty. Shared helpers write the
 * big-endian 16-bit counts and lengths and refuse a unit that is too long. The AVC header bytes
 * are copied from the first SPS, while the HEVC fields arrive already parsed in spsInfo.
 */
#include "io/DecoderConfigRecords.hpp"

#include <algorithm>
#include <array>

namespace qx {

namespace {

// The SPS count has five bits below three reserved ones. A count of 32 would vanish into them, as
// 0xE0 | 32 is 0xE0 again, which reads as none.
constexpr std::size_t kMaxAvcSps = 31;
constexpr std::size_t kMaxAvcPps = 255;
constexpr std::size_t kMaxUnitBytes = 0xFFFF;
constexpr std::size_t kMaxArrayUnits = 0xFFFF;

void appendBe16(std::vector<std::uint8_t>& out, std::size_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

bool appendSized(std::vector<std::uint8_t>& out, const NalUnitBytes& unit) {
    // Tested before anything is written, so a refused unit adds no bytes.
    if (unit.size() > kMaxUnitBytes) return false;
    appendBe16(out, unit.size());
    out.insert(out.end(), unit.begin(), unit.end());
    return true;
}

// The field stores the size minus one in two bits: 4 becomes 3.
std::uint8_t lengthSizeBits(int nalLengthSize) { return static_cast<std::uint8_t>((nalLengthSize - 1) & 3); }

}  // namespace

bool buildAvcConfigRecord(const H264ParameterSetCensus& census, int nalLengthSize, std::vector<std::uint8_t>& record) {
    record.clear();
    if (census.sps.empty() || census.sps.front().bytes.size() < 4 || census.sps.size() > kMaxAvcSps ||
        census.pps.size() > kMaxAvcPps)
        return false;
    // Byte 0 is the NAL header; the three bytes after it are profile, compatibility and level.
    const NalUnitBytes& first = census.sps.front().bytes;
    std::vector<std::uint8_t> out{1, first[1], first[2], first[3]};
    out.push_back(static_cast<std::uint8_t>(0xFC | lengthSizeBits(nalLengthSize)));
    out.push_back(static_cast<std::uint8_t>(0xE0 | census.sps.size()));
    for (const auto& sps : census.sps) {
        if (!appendSized(out, sps.bytes)) return false;
    }
    out.push_back(static_cast<std::uint8_t>(census.pps.size()));
    for (const auto& pps : census.pps) {
        if (!appendSized(out, pps)) return false;
    }
    record = std::move(out);
    return true;
}

bool appendHvccNalArray(std::vector<std::uint8_t>& record, int nalType, const std::vector<NalUnitBytes>& units) {
    if (units.size() > kMaxArrayUnits) return false;
    // Type 32 gives 0xA0.
    record.push_back(static_cast<std::uint8_t>(0x80 | (nalType & 0x3F)));
    appendBe16(record, units.size());
    for (const auto& unit : units) {
        if (!appendSized(record, unit)) return false;
    }
    return true;
}

bool buildHevcConfigRecord(const HevcParameterSetCensus& census, int nalLengthSize,
                           std::vector<std::uint8_t>& record) {
    record.clear();
    // Only the SPS is required here. An empty VPS or PPS list is still written, as an array with
    // count 0.
    if (census.spsInfo.empty()) return false;
    const HevcSpsInfo& sps = census.spsInfo.front();
    std::array<std::uint8_t, 23> header{};
    header[0] = 1;
    // Fills the header from byte 1 and may take at most 12 bytes, since byte 13 starts the next
    // field.
    std::copy(sps.profileTierLevel.begin(), sps.profileTierLevel.end(), header.begin() + 1);
    header[13] = 0xF0;  // reserved, min_spatial_segmentation_idc 0
    header[14] = 0x00;
    header[15] = 0xFC;  // parallelismType 0
    header[16] = static_cast<std::uint8_t>(0xFC | (sps.chromaFormatIdc & 3));
    // Depths are stored as an offset from 8: 10 bits gives 2, and the byte becomes 0xFA.
    header[17] = static_cast<std::uint8_t>(0xF8 | ((sps.bitDepthLuma - 8) & 7));
    header[18] = static_cast<std::uint8_t>(0xF8 | ((sps.bitDepthChroma - 8) & 7));
    header[19] = 0x00;  // avgFrameRate 0
    header[20] = 0x00;
    // One sub-layer, nesting set and 4-byte lengths give 8 | 4 | 3, which is 0x0F.
    header[21] = static_cast<std::uint8_t>((((sps.maxSubLayersMinus1 + 1) * 8) & 0x38) |
                                           ((sps.temporalIdNesting & 1) << 2) | lengthSizeBits(nalLengthSize));
    header[22] = 3;  // numOfArrays
    std::vector<std::uint8_t> out(header.begin(), header.end());
    if (!appendHvccNalArray(out, 32, census.vps) || !appendHvccNalArray(out, 33, census.sps) ||
        !appendHvccNalArray(out, 34, census.pps))
        return false;
    record = std::move(out);
    return true;
}

}  // namespace qx
