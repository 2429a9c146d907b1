// The decode thread's check of one ProRes frame (one packet): the frame and
// picture headers, the slice table and every slice header, as the frame is
// laid out, and the repairs that one bit explains.
//
//   - A clean frame whose 32-bit frame size differs from the packet size in
//     one bit gets that byte back ("frame_size").
//   - A frame that is not clean (and whose slices do not simply end before
//     the picture's stated end), progressive and without alpha, tries every
//     one-bit flip of the frame header size, the picture header size, the
//     picture size, the slice width and, when the slice table misses the
//     picture size by a power of two, of that bit in the slice sizes; exactly
//     one flip after which the frame is clean is reported, none or several
//     change nothing.
//   - A frame whose slice structure fails and that no flip repairs is dropped
//     ("geometry-out-of-range").
//
// Pure functions over the bytes given; any thread. Work is linear in the
// packet size for each of at most 55 header flips; the slice-size flips are
// judged together in one more pass.
#pragma once

#include "repair/PacketRepairRecord.hpp"

#include <cstddef>
#include <cstdint>

namespace qxresil {

struct ProResFrameVerdict {
    bool headerValid = false;
    bool clean = false;              // pictures as stated, ending with only zero bytes after them
    bool sliceFailure = false;       // the slice structure cannot be walked
    bool shorterThanStated = false;  // a picture's slices end before its stated end
    bool progressive = false;
    bool alpha = false;
    std::uint32_t width = 0, height = 0;
    std::uint32_t slices = 0;        // of the first picture
};

ProResFrameVerdict validateProResFrame(const std::uint8_t* data, std::size_t size);

// The packet check (a qx::PacketValidator): the repairs above, at most one record.
void checkProResPacket(const std::uint8_t* data, std::size_t size, qx::PacketRepairRecords& out);

}  // namespace qxresil
