// What a video packet check found: one record per finding, collected in a
// list per packet. A record either patches bytes of the packet or asks that
// the packet not be decoded at all. The checks are pure functions over one
// packet's bytes (PacketValidator); the decode thread's packet repair
// (core/threads/PacketRepair.hpp) applies, counts and logs what they report.
//
// Value types; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qx {

enum class PacketRepairKind : std::uint8_t {
    proresFrameSize = 1,
    proresHeaderField = 2,
    proresGeometryDrop = 3,  // the frame's structure is broken beyond a one-bit repair
    jpegHuffmanCounts = 4,
    jpegSegmentLengths = 5,
    vp8StartCode = 6,
    vp9FrameMarker = 7,      // a key frame's marker or sync code
    vp9SuperframeMarker = 8,
};

struct PacketBytePatch {
    std::uint64_t offset = 0;
    std::uint8_t byte = 0;
    bool operator==(const PacketBytePatch&) const = default;
};

struct PacketRepairRecord {
    PacketRepairKind kind = PacketRepairKind::proresFrameSize;
    std::vector<PacketBytePatch> patches;  // written in order; offsets outside the packet are skipped
    bool drop = false;                     // the packet must not be decoded
    // Which header field was wrong ("frame_size", "slice_size", "sync", ...): a string literal.
    const char* field = "";
    std::uint64_t count = 0;               // segments or patches concerned (for the log)
};
using PacketRepairRecords = std::vector<PacketRepairRecord>;

// A codec's check of one packet: appends what it found to out (nothing for a
// packet it finds intact or whose damage is ambiguous). Bounded work on any input.
using PacketValidator = void (*)(const std::uint8_t* data, std::size_t size, PacketRepairRecords& out);

}  // namespace qx
