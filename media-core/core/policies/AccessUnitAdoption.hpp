// Whether an H.264 or HEVC stream's extradata describes its packets, and, when
// it does not, what the stream's first access unit shows instead: the decoder
// configuration and framing the access-unit analysis finds in it. The
// preparation of a session asks once, with the first video packet.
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

// False for an H.264 or HEVC stream whose extradata is malformed (neither a
// valid configuration record nor Annex B parameter sets) or does not frame
// the packet (a record whose length size does not walk the packet's units,
// or no record while the packet does not begin with a start code); true for
// every other stream. codecId is FFmpeg's AVCodecID value.
bool extradataFramesPacket(int codecId, const std::uint8_t* extradata, int extradataSize, const std::uint8_t* packet,
                           std::size_t packetSize);

// The access-unit analysis of the packet for an H.264 or HEVC stream (ok false
// for other codecs); the extradata only chooses among several framings.
AccessUnitAdoption analyseFirstAccessUnit(int codecId, const std::uint8_t* extradata, int extradataSize,
                                          const std::uint8_t* packet, std::size_t packetSize);

}  // namespace qx
