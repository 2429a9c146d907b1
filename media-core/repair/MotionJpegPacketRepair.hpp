// The Motion JPEG packet check: one frame's marker segments walked from its
// start of image, and the two repairs a single damaged header byte allows.
//
// - Huffman counts: a table segment (DHT) that is not valid, in a frame whose
//   scan runs cleanly to its end of image, is mended when exactly one flipped
//   bit among its tables' 16 code counts makes the whole segment valid again.
// - Segment lengths: the lengths of the quantisation (DQT) and Huffman table
//   segments, the frame header (SOF0/SOF1), the restart interval (DRI) and the
//   scan header (SOS) follow from their contents; a stated length that
//   disagrees, where only the computed one lands on the next marker, is
//   rewritten.
//
// Nothing is found when the evidence is ambiguous (several candidates, a
// stated length that also lands on a marker) or when the scan does not reach
// its end of image (a cut frame is not a header fault). Progressive, lossless
// and arithmetic-coded frames are left alone.
//
// Pure functions of the bytes given; any thread. Bounded: at most
// kJpegPacketMaxMarkers markers are walked, at most 8 tables per segment and
// 128 flips per table are tried, each checked over at most one segment.
#pragma once

#include "repair/PacketRepairRecord.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qxresil {

inline constexpr int kJpegPacketMaxMarkers = 64;

// Whether the contents of one DHT segment (after its length field) are valid
// Huffman tables for samples of 8 bits (eightBit) or 12: distinct class/id
// bytes of at most 0x1F with id at most 3, counts that leave a code unused at
// every length, 1 to 256 distinct symbols within the class's range, and
// tables that fill the segment exactly.
bool jpegHuffmanSegmentValid(const std::uint8_t* content, std::size_t length, bool eightBit);

// The repairs one Motion JPEG packet needs, appended to out: a record of
// Huffman counts, or one of segment lengths, or none. Packets shorter than 5 bytes or not
// beginning with FF D8 are not looked at.
void checkMotionJpegPacket(const std::uint8_t* packet, std::size_t size, qx::PacketRepairRecords& out);

}  // namespace qxresil
