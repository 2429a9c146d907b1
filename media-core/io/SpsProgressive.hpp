// Whether a sequence parameter set describes progressive frames only, the
// pictures a repair can reason about one sample at a time: an H.264 SPS with
// frame_mbs_only_flag set (ITU-T H.264 7.3.2.1.1), an HEVC SPS whose general
// profile flags say progressive, not interlaced and frames only (H.265
// 7.3.2.2). Field-coded streams may split a frame across two units, so the
// sample-table repairs refuse them.
//
// The set must also read whole (platform/SequenceParameterSet.hpp). Pure;
// any thread.
#pragma once

#include <cstdint>

namespace qx {

// unit: the whole NAL unit with its header. *spsId receives
// seq_parameter_set_id (below 32 for H.264, 16 for HEVC) on success.
bool avcSpsProgressiveValid(const std::uint8_t* begin, const std::uint8_t* end, int* spsId);
bool hevcSpsProgressiveValid(const std::uint8_t* begin, const std::uint8_t* end, int* spsId);

}  // namespace qx
