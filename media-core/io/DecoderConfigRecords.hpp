// Decoder configuration records built from the parameter sets of an access
// unit (ISO/IEC 14496-15): the avcC payload of H.264 and the hvcC payload of
// HEVC, the extradata a decoder of length-prefixed samples needs.
//
// Pure; any thread.
#pragma once

#include "io/ParameterSetCensus.hpp"

#include <cstdint>
#include <vector>

namespace qx {

// The avcC payload: profile, compatibility and level from the first SPS, the
// length size, then every SPS and PPS with 16-bit lengths. False (record left
// empty) without an SPS of at least 4 bytes, with more than 31 SPS or 255 PPS
// units, or with a unit longer than 0xFFFF bytes.
bool buildAvcConfigRecord(const H264ParameterSetCensus& census, int nalLengthSize, std::vector<std::uint8_t>& record);

// The hvcC payload from the first SPS's fields and the VPS, SPS and PPS
// arrays. False (record left empty) without an SPS or when an array cannot be
// written.
bool buildHevcConfigRecord(const HevcParameterSetCensus& census, int nalLengthSize,
                           std::vector<std::uint8_t>& record);

// One hvcC NAL array: 0x80 | type (array_completeness set), the 16-bit count,
// each unit with a 16-bit length. False with more than 0xFFFF units or a unit
// of 0x10000 bytes or more; the record may then hold part of the array.
bool appendHvccNalArray(std::vector<std::uint8_t>& record, int nalType, const std::vector<NalUnitBytes>& units);

}  // namespace qx
