// The leading fields of H.264 and HEVC picture parameter sets (ITU-T H.264
// 7.3.2.2, H.265 7.3.2.3.1): the identifiers that tie slices to a PPS and a
// PPS to its SPS, and the flags ahead of anything whose size depends on the
// SPS. Slice-header readers and the repairs that compare parameter sets read
// them here.
//
// Pure; any thread. Reads only the few bytes the fields take.
#pragma once

#include "platform/SequenceParameterSet.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace platform {

struct PictureParameterSetHeader {
    std::uint32_t ppsId = 0;  // at most 255 (H.264) or 63 (HEVC)
    std::uint32_t spsId = 0;  // at most 31 (H.264) or 15 (HEVC)
    // The fields after the identifiers were read without running out.
    bool flagsRead = false;
    // H.264
    bool entropyCodingMode = false;
    std::size_t entropyCodingModeBit = 0;  // its position in the RBSP, in bits
    bool bottomFieldPicOrderInFramePresent = false;
    std::uint32_t numSliceGroupsMinus1 = 0;
    // HEVC
    bool dependentSliceSegmentsEnabled = false;
    bool outputFlagPresent = false;
    std::uint32_t numExtraSliceHeaderBits = 0;
};

// pps: the whole NAL unit with its header. Nothing unless it is a PPS whose
// identifiers read and lie in range.
std::optional<PictureParameterSetHeader> parseH264PictureParameterSetHeader(ParameterSet pps);
std::optional<PictureParameterSetHeader> parseHevcPictureParameterSetHeader(ParameterSet pps);

}  // namespace platform
