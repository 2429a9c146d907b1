// What an H.264 or HEVC stream's first access unit shows in place of
// extradata that does not describe its packets (io/ConfigRecordSuspicion.hpp):
// the decoder configuration and framing the access-unit analysis finds in it.
// The preparation of a session asks once, with the first video packet.
//
// Pure functions of the bytes given; any thread.
#pragma once

#include "io/BitstreamLayout.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qx {

struct AccessUnitAdoption {
    bool ok = false;  // the analysis found the framing and a complete set of parameter sets
    BitstreamLayout layout;
    std::vector<std::uint8_t> configRecord;  // the new extradata (avcC or hvcC, or Annex B parameter sets)
    std::int32_t vpsCount = 0, spsCount = 0, ppsCount = 0;
};

// The access-unit analysis of the packet for an H.264 or HEVC stream (ok false
// for other codecs); the extradata only chooses among several framings.
AccessUnitAdoption analyseFirstAccessUnit(int codecId, const std::uint8_t* extradata, int extradataSize,
                                          const std::uint8_t* packet, std::size_t packetSize);

}  // namespace qx
