// The VP8 key frame's start code (9D 01 2A after the 3-byte frame tag): one
// flipped bit in it is set right when the rest of the key frame header holds
// (a first partition inside the packet, a width and a height).
//
// A pure function of the bytes given; any thread; constant work.
#pragma once

#include "repair/PacketRepairRecord.hpp"

#include <cstddef>
#include <cstdint>

namespace qxresil {

// The repair of one VP8 packet's start code, appended to out when exactly one
// bit of it is wrong; packets of 10 bytes or fewer and inter frames are not
// looked at.
void checkVp8Packet(const std::uint8_t* packet, std::size_t size, qx::PacketRepairRecords& out);

}  // namespace qxresil
