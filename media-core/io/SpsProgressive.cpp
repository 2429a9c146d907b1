#include "io/SpsProgressive.hpp"

#include "io/HevcSps.hpp"
#include "io/RbspBitReader.hpp"
#include "io/SpsSyntax.hpp"

#include <array>

namespace qx {

namespace {

constexpr std::size_t kAvcSpsMinUnit = 5;
constexpr std::size_t kHevcSpsMinUnit = 16;
constexpr std::uint32_t kAvcMaxChromaFormat = 2;  // 4:4:4 may code colour planes apart
constexpr std::uint32_t kAvcMaxBitDepthMinus8 = 6;
constexpr std::uint32_t kAvcMaxLog2Minus4 = 12;
constexpr std::uint32_t kAvcMaxRefFramesInCycle = 255;
constexpr std::uint32_t kAvcSpsIds = 32;
constexpr std::uint32_t kHevcSpsIds = 16;

}  // namespace

bool avcSpsProgressiveValid(const std::uint8_t* begin, const std::uint8_t* end, int* spsId) {
    if (!begin || !end || end < begin || static_cast<std::size_t>(end - begin) < kAvcSpsMinUnit) return false;
    if ((begin[0] & 0x1F) != 7) return false;
    RbspBitReader r(begin + 1, static_cast<std::size_t>(end - begin) - 1, kSpsProgressiveRbspBytes);
    const std::uint32_t profile = r.readBits(8);
    r.readBits(16);  // constraint flags, level_idc
    const std::uint32_t id = r.readUe();
    if (h264HighProfile(profile)) {
        if (r.readUe() > kAvcMaxChromaFormat) return false;
        if (r.readUe() > kAvcMaxBitDepthMinus8 || r.readUe() > kAvcMaxBitDepthMinus8) return false;
        r.readBits(1);  // qpprime_y_zero_transform_bypass_flag
        if (r.readBits(1)) {
            for (int i = 0; i < 8 && !r.overrun(); ++i)
                if (r.readBits(1)) skipH264ScalingList(r, i < 6 ? 16 : 64);
        }
    }
    if (r.readUe() > kAvcMaxLog2Minus4) return false;  // log2_max_frame_num_minus4
    const std::uint32_t pocType = r.readUe();
    if (pocType == 0) {
        if (r.readUe() > kAvcMaxLog2Minus4) return false;
    } else if (pocType == 1) {
        r.readBits(1);
        readSe(r);
        readSe(r);
        const std::uint32_t cycle = r.readUe();
        if (cycle > kAvcMaxRefFramesInCycle) return false;
        for (std::uint32_t i = 0; i < cycle && !r.overrun(); ++i) readSe(r);
    } else if (pocType != 2) {
        return false;
    }
    r.readUe();     // max_num_ref_frames
    r.readBits(1);  // gaps_in_frame_num_value_allowed_flag
    r.readUe();     // pic_width_in_mbs_minus1
    r.readUe();     // pic_height_in_map_units_minus1
    const bool frameMbsOnly = r.readBits(1) == 1;
    if (!frameMbsOnly || id >= kAvcSpsIds || r.overrun()) return false;
    if (spsId) *spsId = static_cast<int>(id);
    return true;
}

bool hevcSpsProgressiveValid(const std::uint8_t* begin, const std::uint8_t* end, int* spsId) {
    if (!begin || !end || end < begin || static_cast<std::size_t>(end - begin) < kHevcSpsMinUnit) return false;
    if ((begin[0] & 0x7F) != 0x42 || begin[1] > 7) return false;
    RbspBitReader r(begin + 2, static_cast<std::size_t>(end - begin) - 2, kSpsProgressiveRbspBytes);
    r.readBits(4);  // sps_video_parameter_set_id
    const int maxSubLayersMinus1 = static_cast<int>(r.readBits(3));
    r.readBits(1);  // sps_temporal_id_nesting_flag
    std::array<std::uint8_t, 12> general{};
    readHevcProfileTierLevel(r, maxSubLayersMinus1, general.data());
    // general[5] opens the constraint flags: progressive, interlaced,
    // non-packed, frame-only from the top bit down.
    const bool progressive = (general[5] & 0x80) != 0;
    const bool interlaced = (general[5] & 0x40) != 0;
    const bool frameOnly = (general[5] & 0x10) != 0;
    const std::uint32_t id = r.readUe();
    if (!progressive || interlaced || !frameOnly || id >= kHevcSpsIds || r.overrun()) return false;
    if (spsId) *spsId = static_cast<int>(id);
    return true;
}

}  // namespace qx
