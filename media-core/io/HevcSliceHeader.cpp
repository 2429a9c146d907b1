#include "io/HevcSliceHeader.hpp"

#include "io/RbspBitReader.hpp"

namespace qx {

namespace {
constexpr std::size_t kHeaderRbspBytes = 16;
}  // namespace

bool parseHevcPpsHeader(const std::uint8_t* unit, std::size_t length, std::uint32_t& ppsId,
                        bool& dependentSliceSegmentsEnabled, std::uint32_t& extraSliceHeaderBits) {
    if (!unit || length <= 2 || (unit[0] & 0x7E) != 0x44) return false;
    RbspBitReader r(unit + 2, length - 2, kHeaderRbspBytes);
    const std::uint32_t id = r.readUe();
    r.readUe();  // pps_seq_parameter_set_id
    const bool dependent = r.readBits(1) != 0;
    r.readBits(1);  // output_flag_present_flag
    const std::uint32_t extra = r.readBits(3);
    if (r.overrun() || id >= 64) return false;
    ppsId = id;
    dependentSliceSegmentsEnabled = dependent;
    extraSliceHeaderBits = extra;
    return true;
}

int hevcSliceType(const std::uint8_t* unit, std::size_t length, const std::vector<HevcPpsSliceBits>& pps) {
    if (!unit || length <= 3) return -1;
    const int type = (unit[0] >> 1) & 0x3F;
    if (type > 21) return -1;
    RbspBitReader r(unit + 2, length - 2, kHeaderRbspBytes);
    if (r.readBits(1) != 1) return -1;  // first_slice_segment_in_pic_flag
    if (type >= 16) r.readBits(1);      // no_output_of_prior_pics_flag
    const std::uint32_t id = r.readUe();
    if (r.overrun()) return -1;
    const HevcPpsSliceBits* entry = nullptr;
    for (const auto& p : pps)
        if (p.ppsId == id) entry = &p;
    if (!entry) return -1;
    r.readBits(static_cast<int>(entry->extraSliceHeaderBits));
    const std::uint32_t sliceType = r.readUe();
    if (r.overrun() || sliceType >= 3) return -1;
    return static_cast<int>(sliceType);
}

}  // namespace qx
