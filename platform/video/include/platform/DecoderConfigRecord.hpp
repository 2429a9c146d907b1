// The one writer of decoder configuration records (ISO/IEC 14496-15): the
// 'avcC' payload of H.264 and the 'hvcC' payload of HEVC, built from whole
// parameter-set NAL units; the extradata a decoder of length-prefixed samples
// needs. The fields the records copy come from the first SPS, read by the
// sequence parameter set reader.
//
// Pure; any thread.
#pragma once

#include "platform/SequenceParameterSet.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace platform {

// An 'avcC' record: nalUnitLength is 1, 2 or 4; one to 31 SPS (type 7) and
// one to 255 PPS (type 8), the first SPS readable; nothing otherwise.
std::optional<std::vector<std::uint8_t>> buildAvcC(const std::vector<ParameterSet>& sets, int nalUnitLength);

// An 'hvcC' record from VPS, SPS and PPS units (types 32, 33, 34): at least
// one SPS, the first readable, and one PPS; at most 65535 units of a type.
std::optional<std::vector<std::uint8_t>> buildHvcC(const std::vector<ParameterSet>& sets, int nalUnitLength);

}  // namespace platform
