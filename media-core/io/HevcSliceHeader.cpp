/*
 * Reads just enough of an HEVC PPS and slice header to reach the slice type. A caller gathers PPS
 * ids and extra bit counts first, since the slice parser looks up its PPS in that list to know how
 * many bits to skip.
 */
#include "io/HevcSliceHeader.hpp"

#include "platform/BitReader.hpp"
#include "platform/NalUnitHeader.hpp"
#include "platform/PictureParameterSet.hpp"

namespace qx {

bool parseHevcPpsHeader(const std::uint8_t* unit, std::size_t length, std::uint32_t& ppsId,
                        bool& dependentSliceSegmentsEnabled, std::uint32_t& extraSliceHeaderBits) {
    if (!unit) return false;
    const auto pps = platform::parseHevcPictureParameterSetHeader({unit, length});
    if (!pps || !pps->flagsRead) return false;
    // The outputs are written only after a successful parse; on false they keep the caller's
    // values.
    ppsId = pps->ppsId;
    dependentSliceSegmentsEnabled = pps->dependentSliceSegmentsEnabled;
    extraSliceHeaderBits = pps->numExtraSliceHeaderBits;
    return true;
}

int hevcSliceType(const std::uint8_t* unit, std::size_t length, const std::vector<HevcPpsSliceBits>& pps) {
    if (!unit || length <= 3) return -1;
    const int type = platform::hevcNalType(unit[0]);
    if (type > 21) return -1;
    auto r = platform::BitReader::rbsp(unit + 2, length - 2);
    if (r.bit() != 1) return -1;  // first_slice_segment_in_pic_flag
    if (type >= 16) r.bit();      // no_output_of_prior_pics_flag
    const std::uint32_t id = r.ue();
    if (r.error()) return -1;
    const HevcPpsSliceBits* entry = nullptr;
    // There is no break, so a later entry with the same id replaces an earlier one.
    for (const auto& p : pps)
        if (p.ppsId == id) entry = &p;
    if (!entry) return -1;
    // Skipping a wrong number of bits here would shift the Exp-Golomb read of slice_type.
    r.bits(static_cast<int>(entry->extraSliceHeaderBits));
    const std::uint32_t sliceType = r.ue();
    if (r.error() || sliceType >= 3) return -1;
    return static_cast<int>(sliceType);
}

}  // namespace qx
