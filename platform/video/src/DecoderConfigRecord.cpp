/*
 * Builds the avcC and hvcC configuration records from loose parameter sets. Both builders check
 * and sort the sets by NAL type, parse the first sequence parameter set, then write a fixed header
 * followed by the sets, each with a 16-bit length. One unsuitable set fails the whole build with
 * nullopt; it is not skipped.
 */
#include "platform/DecoderConfigRecord.hpp"

#include "platform/ByteOrder.hpp"
#include "platform/NalUnitHeader.hpp"

#include <algorithm>

namespace platform {
namespace {

constexpr std::size_t kMaxAvcSps = 31;          // a 5-bit count
constexpr std::size_t kMaxAvcPps = 255;         // an 8-bit count
constexpr std::size_t kMaxArrayUnits = 0xFFFF;  // a 16-bit count

// The records store this length minus one in two bits. Three would fit there but is refused.
bool lengthSizeOk(int nalUnitLength) { return nalUnitLength == 1 || nalUnitLength == 2 || nalUnitLength == 4; }

// The cast keeps only 16 bits, so callers must have checked the size against kMaxParameterSetBytes
// first.
void appendSized(std::vector<std::uint8_t>& out, ParameterSet unit) {
    appendBe16(out, static_cast<std::uint16_t>(unit.size()));
    out.insert(out.end(), unit.begin(), unit.end());
}

}  // namespace

std::optional<std::vector<std::uint8_t>> buildAvcC(const std::vector<ParameterSet>& sets, int nalUnitLength) {
    if (!lengthSizeOk(nalUnitLength)) return std::nullopt;
    std::vector<ParameterSet> sps, pps;
    for (const auto& s : sets) {
        if (s.empty() || s.size() > kMaxParameterSetBytes) return std::nullopt;
        // The type is in the low five bits: 0x67 gives 7 (sequence set), 0x68 gives 8 (picture
        // set).
        const int type = s[0] & 0x1F;
        if (type == 7)
            sps.push_back(s);
        else if (type == 8)
            pps.push_back(s);
        else
            return std::nullopt;
    }
    if (sps.empty() || pps.empty() || sps.size() > kMaxAvcSps || pps.size() > kMaxAvcPps) return std::nullopt;
    // Only success matters here. A set that reads through its geometry also has the profile,
    // constraint and level bytes that are indexed next.
    if (!parseH264SequenceParameterSet(sps[0])) return std::nullopt;
    // The upper bits of the last two bytes are reserved ones. With 4-byte lengths and one sequence
    // set they become 0xFF and 0xE1.
    std::vector<std::uint8_t> out = {1,
                                     sps[0][1],
                                     sps[0][2],
                                     sps[0][3],
                                     static_cast<std::uint8_t>(0xFC | (nalUnitLength - 1)),
                                     static_cast<std::uint8_t>(0xE0 | sps.size())};
    for (const auto& s : sps) appendSized(out, s);
    out.push_back(static_cast<std::uint8_t>(pps.size()));
    for (const auto& p : pps) appendSized(out, p);
    return out;
}

std::optional<std::vector<std::uint8_t>> buildHvcC(const std::vector<ParameterSet>& sets, int nalUnitLength) {
    if (!lengthSizeOk(nalUnitLength)) return std::nullopt;
    // Indexed by type minus 32: video, sequence, then picture sets. The video sets may be absent,
    // the other two may not. Records list them in this order whatever the input order, and sets of
    // one type keep theirs.
    std::vector<ParameterSet> byType[3];
    for (const auto& s : sets) {
        if (s.size() < 2 || s.size() > kMaxParameterSetBytes) return std::nullopt;
        const int type = platform::hevcNalType(s[0]);
        if (type < 32 || type > 34) return std::nullopt;
        byType[type - 32].push_back(s);
    }
    if (byType[1].empty() || byType[2].empty()) return std::nullopt;
    for (const auto& t : byType)
        if (t.size() > kMaxArrayUnits) return std::nullopt;
    const auto info = parseHevcSequenceParameterSet(byType[1][0]);
    if (!info) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.push_back(1);
    out.insert(out.end(), std::begin(info->generalProfileTierLevel), std::end(info->generalProfileTierLevel));
    out.push_back(0xF0);  // reserved, min_spatial_segmentation_idc 0
    out.push_back(0x00);
    out.push_back(0xFC);  // parallelismType 0
    out.push_back(static_cast<std::uint8_t>(0xFC | info->chromaFormat));
    // Depths are stored as an offset from 8, so 10-bit luma gives 0xF8 | 2 = 0xFA.
    out.push_back(static_cast<std::uint8_t>(0xF8 | (info->bitDepthLuma - 8)));
    out.push_back(static_cast<std::uint8_t>(0xF8 | (info->bitDepthChroma - 8)));
    out.push_back(0);  // avgFrameRate 0
    out.push_back(0);
    // One sub-layer with nesting and 4-byte lengths gives 8 | 4 | 3 = 0x0F.
    out.push_back(
        static_cast<std::uint8_t>((info->maxSubLayers << 3) | (info->temporalIdNesting ? 4 : 0) | (nalUnitLength - 1)));
    // This count must match the arrays written below, where empty types are skipped.
    out.push_back(static_cast<std::uint8_t>(
        std::count_if(std::begin(byType), std::end(byType), [](const auto& t) { return !t.empty(); })));
    for (int t = 0; t < 3; ++t) {
        if (byType[t].empty()) continue;
        out.push_back(static_cast<std::uint8_t>(0x80 | (32 + t)));  // array_completeness set
        appendBe16(out, static_cast<std::uint16_t>(byType[t].size()));
        for (const auto& s : byType[t]) appendSized(out, s);
    }
    return out;
}

}  // namespace platform
