// The VP9 packet check: the two header faults one flipped bit leaves that a
// decoder cannot get past.
//
// - Key frame header: a key frame whose frame marker (the top two bits, 10)
//   or whose sync code (49 83 42) is one bit off, the other being right, gets
//   that bit back ("frame_marker" or "sync").
// - Superframe index: an index whose trailing (or leading) marker byte lost
//   one bit is restored from its twin when exactly one of the 32 possible
//   markers closes the index, it lists at least two frames, and every frame
//   it lists begins with a plausible VP9 header of one shared profile
//   ("end" or "start").
//
// Two faults at once, more than one bit, or more than one explanation are
// left alone. Pure functions of the bytes given; any thread. Bounded: 32
// candidate markers of at most 8 frames each, a few header bytes per frame.
#pragma once

#include "repair/PacketRepairRecord.hpp"

#include <cstddef>
#include <cstdint>

namespace qxresil {

inline constexpr std::uint32_t kVp9SyncCode = 0x498342;

// The repairs one VP9 packet needs (key frame headers, then the superframe
// index), appended to out; packets of 10 bytes or fewer are not looked at.
void checkVp9Packet(const std::uint8_t* packet, std::size_t size, qx::PacketRepairRecords& out);

}  // namespace qxresil
