// The first fields of HEVC picture parameter sets and slice headers: what a
// reader needs to tell a B slice from a P or I slice without a decoder. A
// slice header's slice_type sits behind num_extra_slice_header_bits, which
// only the picture parameter set it names gives.
//
// Pure functions over the bytes given; any thread. Each reads only the header
// fields it needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qx {

// One picture parameter set as slice headers need it.
struct HevcPpsSliceBits {
    std::uint32_t ppsId = 0;
    std::uint32_t extraSliceHeaderBits = 0;
};

// unit: a whole NAL unit with its 2-byte header. False unless it is a PPS
// (type 34) longer than 2 bytes whose leading fields read
// (platform/PictureParameterSet.hpp: pps id below 64, sps id below 16).
bool parseHevcPpsHeader(const std::uint8_t* unit, std::size_t length, std::uint32_t& ppsId,
                        bool& dependentSliceSegmentsEnabled, std::uint32_t& extraSliceHeaderBits);

// slice_type of the first slice segment of a picture: 0 B, 1 P, 2 I; -1 for a
// unit of 3 bytes or fewer, a NAL type above 21, a dependent or later slice
// segment, a PPS id not in pps (the last entry of an id counts), an overrun
// or a slice_type of 3 or more.
int hevcSliceType(const std::uint8_t* unit, std::size_t length, const std::vector<HevcPpsSliceBits>& pps);

}  // namespace qx
