// Whether an H.264 or HEVC stream's configuration data (its extradata: an
// avcC or hvcC record, Annex B parameter sets, or nothing) is suspect against
// the stream's first packet: a record whose parameter-set lists are broken,
// or whose unit length size does not walk the packet's units, or data that is
// neither a record nor start-code framed. The preparation of an open rebuilds
// a suspect record from the packet's own parameter sets.
//
// Start-code data and absent data are never suspect: the packets then carry
// their parameter sets in band and frame themselves.
//
// Pure functions of the bytes given; any thread; linear in the sizes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx {

enum class ConfigRecordVerdict : std::uint8_t {
    sound,               // a record that walks the packet, start-code data or no data
    malformed,           // data beginning with a non-zero byte that is no valid record, or zeros without a start code
    brokenLists,         // a record whose parameter-set lists do not hold
    packetMismatch,      // a sound record whose length size does not walk the packet's units
};

// hevc: the stream is HEVC (else H.264). extradata may be null when size is 0.
ConfigRecordVerdict judgeConfigRecord(bool hevc, const std::uint8_t* extradata, std::size_t extradataSize,
                                      const std::uint8_t* packet, std::size_t packetSize);

inline bool configRecordSuspect(ConfigRecordVerdict v) { return v != ConfigRecordVerdict::sound; }

}  // namespace qx
