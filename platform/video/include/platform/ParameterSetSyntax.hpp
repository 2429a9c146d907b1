// The syntax structures H.264 and HEVC parameter sets share between the
// readers that walk them: H.264 scaling lists and its high profiles, the VUI
// fields ahead of the timing (the same in H.264 E.1.1 and H.265 E.2.1), the
// HEVC profile_tier_level(), scaling_list_data(), reference picture sets and
// the coding-tool fields between the bit depths and the VUI.
//
// Every routine reads through a platform::BitReader and leaves its verdict in
// the reader: a value outside what the syntax allows calls fail(), so a
// caller's one error() check covers the whole walk. Pure; any thread.
#pragma once

#include "platform/BitReader.hpp"

#include <cstdint>

namespace platform {

// Short-term reference picture sets an HEVC SPS may list (num_short_term_ref_pic_sets).
inline constexpr std::uint32_t kHevcMaxShortTermSets = 64;
// The largest log2_max_frame_num_minus4 / log2_max_pic_order_cnt_lsb_minus4.
inline constexpr std::uint32_t kMaxLog2Minus4 = 12;

// The H.264 profiles whose SPS carries chroma format, bit depths and scaling
// lists (7.3.2.1.1).
bool h264HighProfile(std::uint32_t profileIdc);

// One H.264 scaling_list() of size 16 or 64 (7.3.2.1.1.1); a delta_scale
// outside -128..127 fails the reader.
void skipH264ScalingList(BitReader& r, int size);

// Reads past aspect_ratio_info .. chroma_loc_info of a VUI.
void skipVuiDisplayFields(BitReader& r);

// Reads profile_tier_level(1, maxSubLayersMinus1): the 12 general bytes into
// general (may be null), then the sub-layer flags, profiles and levels.
void readHevcProfileTierLevel(BitReader& r, int maxSubLayersMinus1, std::uint8_t* general);

// The source flags that open the general constraint flags of an HEVC
// profile_tier_level (byte 5 of its 12 general bytes, H.265 7.4.4).
struct HevcSourceFlags {
    bool progressive = false;  // general_progressive_source_flag
    bool interlaced = false;   // general_interlaced_source_flag
    bool frameOnly = false;    // general_frame_only_constraint_flag
};
HevcSourceFlags hevcSourceFlags(const std::uint8_t* general);

// Skips scaling_list_data(): size ids 0 to 3, matrix ids stepping by 3 at size id 3.
void skipHevcScalingListData(BitReader& r);

// Skips st_ref_pic_set(index) as it appears in an SPS; numDeltaPocs (at least
// index + 1 entries) holds the count of every earlier set and receives this
// one's. Fails on a set beyond the limits: more than 16 pictures in one
// direction, or more than 32 in all.
void skipHevcShortTermSet(BitReader& r, std::uint32_t index, std::uint32_t* numDeltaPocs);

// Skips the SPS's reference picture sets: num_short_term_ref_pic_sets and
// every st_ref_pic_set, then the long-term pictures when present (their
// lt_ref_pic_poc_lsb_sps fields are log2PocLsbMinus4 + 4 bits). Fails beyond
// more than 64 short-term sets or 32 long-term pictures.
void skipHevcSpsReferenceSets(BitReader& r, std::uint32_t log2PocLsbMinus4);

// Skips the SPS from scaling_list_enabled_flag through
// strong_intra_smoothing_enabled_flag: scaling lists, AMP, SAO, PCM, the
// reference picture sets and the two flags after them.
void skipHevcSpsCodingTools(BitReader& r, std::uint32_t log2PocLsbMinus4);

}  // namespace platform
