// qx::hevcSpsTiming: the VUI frame timing of an HEVC sequence parameter set
// (ITU-T H.265 7.3.2.2 and E.2.1). The timing sits behind every other field
// of the SPS, so the whole syntax up to it is walked: sub-layer ordering,
// scaling lists, short- and long-term reference picture sets and the VUI's
// leading fields.
//
// Pure; any thread. Reads at most kHevcSpsTimingByteLimit bytes of RBSP.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx {

inline constexpr std::size_t kHevcSpsTimingByteLimit = 1024;
// Short-term reference picture sets an SPS may list (num_short_term_ref_pic_sets).
inline constexpr std::uint32_t kHevcMaxShortTermSets = 64;

class RbspBitReader;

// Skips scaling_list_data(): size ids 0 to 3, matrix ids stepping by 3 at size id 3.
void skipHevcScalingListData(RbspBitReader& r);

// Skips st_ref_pic_set(index) as it appears in an SPS; numDeltaPocs (at least
// index + 1 entries) holds the count of every earlier set and receives this
// one's. False on a set beyond the limits: more than 16 pictures in one
// direction, or more than 32 in all.
bool skipHevcShortTermSet(RbspBitReader& r, std::uint32_t index, std::uint32_t* numDeltaPocs);

// Skips the SPS's reference picture sets: num_short_term_ref_pic_sets and
// every st_ref_pic_set, then the long-term pictures when present (their
// lt_ref_pic_poc_lsb_sps fields are log2PocLsbMinus4 + 4 bits). False beyond
// the limits: more than 64 short-term sets or 32 long-term pictures, or a set
// skipHevcShortTermSet refuses.
bool skipHevcSpsReferenceSets(RbspBitReader& r, std::uint32_t log2PocLsbMinus4);

// Skips the SPS from scaling_list_enabled_flag through
// strong_intra_smoothing_enabled_flag: scaling lists, AMP, SAO, PCM, the
// reference picture sets and the two flags after them. False where
// skipHevcSpsReferenceSets is.
bool skipHevcSpsCodingTools(RbspBitReader& r, std::uint32_t log2PocLsbMinus4);

// sps: the whole NAL unit with its 2-byte header, at least 16 bytes, type 33.
// True only when the VUI and its timing are present, nothing ran past the read
// bytes and both values are non-zero; the two values are written whenever the
// timing fields were reached.
bool hevcSpsTiming(const std::uint8_t* sps, std::size_t length, std::uint32_t& numUnitsInTick,
                   std::uint32_t& timeScale);

}  // namespace qx
