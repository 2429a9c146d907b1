/*
 * Finds the frame timing of an HEVC SPS by walking all the syntax in front of it with one shared
 * bit reader. The skip functions nest: coding tools call the reference sets, which call the single
 * short-term set, and each must consume exactly the bits its structure occupies. A false from an
 * inner one travels up and ends the walk, since the position can't be relied on after a count
 * beyond its limit. Running out of data isn't reported that way: loops stop on overrun and
 * hevcSpsTiming checks for it itself.
 */
#include "io/HevcSpsTiming.hpp"

#include "io/HevcSps.hpp"
#include "io/RbspBitReader.hpp"
#include "io/SpsSyntax.hpp"

#include <algorithm>

namespace qx {

namespace {

constexpr std::size_t kHevcNalHeader = 2;
constexpr std::uint32_t kMaxPicsPerDirection = 16;
constexpr std::uint32_t kMaxDeltaPocs = 2 * kMaxPicsPerDirection;
constexpr std::uint32_t kMaxLongTermPics = 32;
constexpr std::uint32_t kMaxLog2PocLsbMinus4 = 12;


}  // namespace

void skipHevcScalingListData(RbspBitReader& r) {
    for (int sizeId = 0; sizeId < 4 && !r.overrun(); ++sizeId) {
        // Size id 3 has only matrix ids 0 and 3 here, so the step of 3 gives two passes instead of
        // six.
        for (int matrixId = 0; matrixId < 6 && !r.overrun(); matrixId += sizeId == 3 ? 3 : 1) {
            if (!r.readBits(1)) {  // scaling_list_pred_mode_flag
                r.readUe();        // scaling_list_pred_matrix_id_delta
                continue;
            }
            // Gives 16 coefficients for size id 0 and 64 for size id 1; larger sizes would give
            // 256 and 1024 but code only 64.
            const int coefficients = std::min(64, 1 << (4 + (sizeId << 1)));
            if (sizeId > 1) readSe(r);  // scaling_list_dc_coef_minus8
            for (int i = 0; i < coefficients && !r.overrun(); ++i) readSe(r);
        }
    }
}

bool skipHevcShortTermSet(RbspBitReader& r, std::uint32_t index, std::uint32_t* numDeltaPocs) {
    // Set 0 has no earlier set to predict from and carries no prediction flag, so the index test
    // must come first to avoid reading a bit. It also keeps index - 1 below in range.
    const bool interPredicted = index != 0 && r.readBits(1) != 0;
    if (interPredicted) {
        r.readBits(1);  // delta_rps_sign
        r.readUe();     // abs_delta_rps_minus1
        const std::uint32_t reference = numDeltaPocs[index - 1];
        std::uint32_t count = 0;
        // The bound is inclusive because the reference set itself gets an entry besides its
        // pictures: a reference of 4 pictures is followed by 5 entries.
        for (std::uint32_t j = 0; j <= reference && !r.overrun(); ++j) {
            const bool used = r.readBits(1) != 0;       // used_by_curr_pic_flag
            // The second flag is in the stream only when the first is 0, which the short circuit
            // follows. An entry with both flags 0 is dropped from the new set's count.
            const bool useDelta = used || r.readBits(1) != 0;  // use_delta_flag, 1 when absent
            if (useDelta) ++count;
        }
        if (count > kMaxDeltaPocs) return false;
        numDeltaPocs[index] = count;
        return true;
    }
    const std::uint32_t negative = r.readUe();
    const std::uint32_t positive = r.readUe();
    // Each count is tested on its own before they are added, so the sum below cannot wrap and the
    // loop runs at most 32 times.
    if (negative > kMaxPicsPerDirection || positive > kMaxPicsPerDirection) return false;
    for (std::uint32_t i = 0; i < negative + positive && !r.overrun(); ++i) {
        r.readUe();     // delta_poc_sX_minus1
        r.readBits(1);  // used_by_curr_pic_sX_flag
    }
    // Kept because a later set predicted from this one needs the count to know how many flags to
    // read.
    numDeltaPocs[index] = negative + positive;
    return true;
}

bool skipHevcSpsReferenceSets(RbspBitReader& r, std::uint32_t log2PocLsbMinus4) {
    const std::uint32_t shortTermSets = r.readUe();
    // This limit also keeps every index inside the fixed array below.
    if (shortTermSets > kHevcMaxShortTermSets) return false;
    std::uint32_t numDeltaPocs[kHevcMaxShortTermSets] = {};
    for (std::uint32_t i = 0; i < shortTermSets && !r.overrun(); ++i) {
        if (!skipHevcShortTermSet(r, i, numDeltaPocs)) return false;
    }
    if (r.readBits(1)) {  // long_term_ref_pics_present_flag
        const std::uint32_t longTerm = r.readUe();
        if (longTerm > kMaxLongTermPics) return false;
        for (std::uint32_t i = 0; i < longTerm && !r.overrun(); ++i) {
            // The field width follows the POC LSB length: 4 bits for a value of 0, 16 bits for 12.
            r.readBits(static_cast<int>(log2PocLsbMinus4 + 4));  // lt_ref_pic_poc_lsb_sps
            r.readBits(1);                                       // used_by_curr_pic_lt_sps_flag
        }
    }
    return true;
}

bool skipHevcSpsCodingTools(RbspBitReader& r, std::uint32_t log2PocLsbMinus4) {
    // The data-present flag exists only when scaling lists are enabled, so the second read must
    // depend on the first.
    if (r.readBits(1) && r.readBits(1)) skipHevcScalingListData(r);  // scaling_list_enabled, data present
    r.readBits(1);  // amp_enabled_flag
    r.readBits(1);  // sample_adaptive_offset_enabled_flag
    if (r.readBits(1)) {  // pcm_enabled_flag
        // Two 4-bit fields read as one.
        r.readBits(8);    // both PCM sample bit depths
        r.readUe();
        r.readUe();
        r.readBits(1);  // pcm_loop_filter_disabled_flag
    }
    if (!skipHevcSpsReferenceSets(r, log2PocLsbMinus4)) return false;
    r.readBits(1);  // sps_temporal_mvp_enabled_flag
    r.readBits(1);  // strong_intra_smoothing_enabled_flag
    return true;
}

bool hevcSpsTiming(const std::uint8_t* sps, std::size_t length, std::uint32_t& numUnitsInTick,
                   std::uint32_t& timeScale) {
    if (!isHevcSpsUnit(sps, length)) return false;
    RbspBitReader r(sps + kHevcNalHeader, length - kHevcNalHeader, kHevcSpsTimingByteLimit);
    r.readBits(4);  // sps_video_parameter_set_id
    const int maxSubLayersMinus1 = static_cast<int>(r.readBits(3));
    r.readBits(1);  // sps_temporal_id_nesting_flag
    readHevcProfileTierLevel(r, maxSubLayersMinus1, nullptr);
    r.readUe();  // sps_seq_parameter_set_id
    if (r.readUe() == 3) r.readBits(1);  // chroma_format_idc, separate_colour_plane_flag
    r.readUe();  // pic_width_in_luma_samples
    r.readUe();  // pic_height_in_luma_samples
    if (r.readBits(1)) {  // conformance_window_flag
        for (int i = 0; i < 4; ++i) r.readUe();
    }
    r.readUe();  // bit_depth_luma_minus8
    r.readUe();  // bit_depth_chroma_minus8
    const std::uint32_t log2PocLsbMinus4 = r.readUe();
    // Rejected early because the value later sets the width of a bit read; at the limit that is 16
    // bits.
    if (log2PocLsbMinus4 > kMaxLog2PocLsbMinus4) return false;
    const bool orderingForEach = r.readBits(1) != 0;  // sps_sub_layer_ordering_info_present_flag
    // Without the flag a single entry is coded, for the highest sub-layer. With maxSubLayersMinus1
    // = 2, the loop runs three times when the flag is set and once when it is clear.
    for (int i = orderingForEach ? 0 : maxSubLayersMinus1; i <= maxSubLayersMinus1 && !r.overrun(); ++i) {
        r.readUe();  // sps_max_dec_pic_buffering_minus1
        r.readUe();  // sps_max_num_reorder_pics
        r.readUe();  // sps_max_latency_increase_plus1
    }
    for (int i = 0; i < 6; ++i) r.readUe();  // coding-block and transform sizes and depths
    if (!skipHevcSpsCodingTools(r, log2PocLsbMinus4)) return false;
    if (!r.readBits(1) || r.overrun()) return false;  // vui_parameters_present_flag
    skipVuiDisplayFields(r);
    r.readBits(3);        // neutral chroma, field_seq, frame_field_info_present
    if (r.readBits(1)) {  // default_display_window_flag
        for (int i = 0; i < 4; ++i) r.readUe();
    }
    if (!r.readBits(1) || r.overrun()) return false;  // vui_timing_info_present_flag
    numUnitsInTick = r.readBits(32);
    timeScale = r.readBits(32);
    return !r.overrun() && numUnitsInTick != 0 && timeScale != 0;
}

}  // namespace qx
