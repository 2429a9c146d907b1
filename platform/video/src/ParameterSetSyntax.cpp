/*
 * Steps a bit reader over the parts of H.264 and HEVC parameter sets that lie in front of fields a
 * caller wants. The syntax has no lengths to jump by, so each element must be read in order and
 * with its exact width, or everything after it is misread. Values out of range put the reader into
 * its error state, and the loops stop on that state, so a caller checks the reader once at the
 * end. The HEVC coding-tools skipper leads into the reference-set skippers, which share a table of
 * picture counts per set.
 */
#include "platform/ParameterSetSyntax.hpp"

#include <algorithm>

namespace platform {

namespace {

constexpr int kMaxSubLayerEntries = 8;
constexpr std::uint32_t kMaxPicsPerDirection = 16;
constexpr std::uint32_t kMaxDeltaPocs = 2 * kMaxPicsPerDirection;
constexpr std::uint32_t kMaxLongTermPics = 32;

}  // namespace

bool h264HighProfile(std::uint32_t profileIdc) {
    switch (profileIdc) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135: return true;
    default: return false;
    }
}

// Once next becomes 0 no more deltas are in the stream and the rest of the list repeats last. With
// last 8, a delta of -8 gives (8 - 8 + 256) % 256 = 0, so the loop reads nothing further.
void skipH264ScalingList(BitReader& r, int size) {
    int last = 8, next = 8;
    for (int j = 0; j < size && !r.error(); ++j) {
        if (next != 0) {
            const std::int32_t delta = r.se();
            if (delta < -128 || delta > 127) {
                r.fail();
                return;
            }
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
}

void skipVuiDisplayFields(BitReader& r) {
    if (r.bit()) {                         // aspect_ratio_info_present_flag
        // The value 255 announces an explicit ratio, 16 bits each for width and height.
        if (r.bits(8) == 255) r.bits(32);  // extended SAR
    }
    if (r.bit()) r.bit();         // overscan_info_present_flag, overscan_appropriate_flag
    if (r.bit()) {                // video_signal_type_present_flag
        r.bits(4);                // video_format, video_full_range_flag
        if (r.bit()) r.bits(24);  // colour description
    }
    if (r.bit()) {  // chroma_loc_info_present_flag
        r.ue();
        r.ue();
    }
}

// The general part is 96 bits, copied out as 12 bytes when general is not null; a caller's buffer
// must hold that many.
void readHevcProfileTierLevel(BitReader& r, int maxSubLayersMinus1, std::uint8_t* general) {
    for (int i = 0; i < 12; ++i) {
        const auto byte = static_cast<std::uint8_t>(r.bits(8));
        if (general) general[i] = byte;
    }
    if (maxSubLayersMinus1 <= 0) return;
    bool profilePresent[kMaxSubLayerEntries] = {};
    bool levelPresent[kMaxSubLayerEntries] = {};
    for (int i = 0; i < maxSubLayersMinus1 && i < kMaxSubLayerEntries; ++i) {
        profilePresent[i] = r.bit() != 0;
        levelPresent[i] = r.bit() != 0;
    }
    // When sub-layers are present the flag pairs are padded to eight entries: with
    // maxSubLayersMinus1 at 2, two pairs are read above and six reserved pairs here, 16 bits in
    // total.
    for (int i = maxSubLayersMinus1; i < kMaxSubLayerEntries; ++i) r.bits(2);  // reserved_zero_2bits
    // The flags for the sub-layers all precede their data, which is why they were stored first.
    for (int i = 0; i < maxSubLayersMinus1 && i < kMaxSubLayerEntries; ++i) {
        if (profilePresent[i]) r.skip(88);
        if (levelPresent[i]) r.skip(8);
    }
}

HevcSourceFlags hevcSourceFlags(const std::uint8_t* general) {
    // From the top bit of byte 5: progressive source, interlaced source,
    // non-packed, frame only.
    const std::uint8_t flags = general[5];
    // Mask 0x20, the non-packed bit, is passed over; general needs at least six bytes.
    return {(flags & 0x80) != 0, (flags & 0x40) != 0, (flags & 0x10) != 0};
}

void skipHevcScalingListData(BitReader& r) {
    for (int sizeId = 0; sizeId < 4 && !r.error(); ++sizeId) {
        // The largest size codes only matrices 0 and 3, hence the step of three.
        for (int matrixId = 0; matrixId < 6 && !r.error(); matrixId += sizeId == 3 ? 3 : 1) {
            if (!r.bit()) {  // scaling_list_pred_mode_flag
                r.ue();      // scaling_list_pred_matrix_id_delta
                continue;
            }
            // Gives 16, 64, 64, 64 for sizeId 0 to 3: the larger matrices are sent as 64
            // coefficients plus a DC value.
            const int coefficients = std::min(64, 1 << (4 + (sizeId << 1)));
            if (sizeId > 1) r.se();  // scaling_list_dc_coef_minus8
            for (int i = 0; i < coefficients && !r.error(); ++i) r.se();
        }
    }
}

// Sets must be walked in index order, since a predicted set takes its length from the entry
// numDeltaPocs holds for the set before it.
void skipHevcShortTermSet(BitReader& r, std::uint32_t index, std::uint32_t* numDeltaPocs) {
    // Set 0 has nothing to predict from and carries no flag; the short circuit avoids reading a
    // bit for it.
    const bool interPredicted = index != 0 && r.bit() != 0;
    if (interPredicted) {
        r.bit();  // delta_rps_sign
        r.ue();   // abs_delta_rps_minus1
        const std::uint32_t reference = numDeltaPocs[index - 1];
        std::uint32_t count = 0;
        // One entry more than the reference set has pictures, for the reference picture itself: a
        // reference count of 3 means four entries and a new count of at most 4.
        for (std::uint32_t j = 0; j <= reference && !r.error(); ++j) {
            const bool used = r.bit() != 0;              // used_by_curr_pic_flag
            const bool useDelta = used || r.bit() != 0;  // use_delta_flag, 1 when absent
            if (useDelta) ++count;
        }
        if (count > kMaxDeltaPocs) r.fail();
        numDeltaPocs[index] = count;
        return;
    }
    const std::uint32_t negative = r.ue();
    const std::uint32_t positive = r.ue();
    // Each count is checked before they are added, so the sum can't wrap and the loop stays short.
    if (negative > kMaxPicsPerDirection || positive > kMaxPicsPerDirection) {
        r.fail();
        return;
    }
    for (std::uint32_t i = 0; i < negative + positive && !r.error(); ++i) {
        r.ue();   // delta_poc_sX_minus1
        r.bit();  // used_by_curr_pic_sX_flag
    }
    numDeltaPocs[index] = negative + positive;
}

void skipHevcSpsReferenceSets(BitReader& r, std::uint32_t log2PocLsbMinus4) {
    const std::uint32_t shortTermSets = r.ue();
    // Checked before any use: the set count bounds the table below, and the log2 value sets the
    // width of the long-term reads.
    if (shortTermSets > kHevcMaxShortTermSets || log2PocLsbMinus4 > kMaxLog2Minus4) {
        r.fail();
        return;
    }
    std::uint32_t numDeltaPocs[kHevcMaxShortTermSets] = {};
    for (std::uint32_t i = 0; i < shortTermSets && !r.error(); ++i) skipHevcShortTermSet(r, i, numDeltaPocs);
    if (r.bit()) {  // long_term_ref_pics_present_flag
        const std::uint32_t longTerm = r.ue();
        if (longTerm > kMaxLongTermPics) {
            r.fail();
            return;
        }
        for (std::uint32_t i = 0; i < longTerm && !r.error(); ++i) {
            r.bits(static_cast<int>(log2PocLsbMinus4 + 4));  // lt_ref_pic_poc_lsb_sps
            r.bit();                                         // used_by_curr_pic_lt_sps_flag
        }
    }
}

void skipHevcSpsCodingTools(BitReader& r, std::uint32_t log2PocLsbMinus4) {
    // The second flag is in the stream only when the first is set, so the short circuit is part of
    // the syntax.
    if (r.bit() && r.bit()) skipHevcScalingListData(r);  // scaling_list_enabled, data present
    r.bit();                                             // amp_enabled_flag
    r.bit();                                             // sample_adaptive_offset_enabled_flag
    if (r.bit()) {                                       // pcm_enabled_flag
        r.bits(8);                                       // both PCM sample bit depths
        r.ue();
        r.ue();
        r.bit();  // pcm_loop_filter_disabled_flag
    }
    skipHevcSpsReferenceSets(r, log2PocLsbMinus4);
    r.bit();  // sps_temporal_mvp_enabled_flag
    r.bit();  // strong_intra_smoothing_enabled_flag
}

}  // namespace platform
