// Matroska parsers over raw bytes, without libavformat: one block (SimpleBlock
// or BlockGroup, lacing included), a cluster's head and size fields, a walk
// over a cluster's elements, a backward search for a cluster head, and the
// track numbers and track entries of the head. The content map, the repairs
// and the player core share them.
//
// Every length, count and distance read from the file has a named limit;
// every parser answers false, -1 or an empty list instead of failing, and
// reads nothing outside the bytes given or read. A reader's error counts as a
// short read. Pure functions (the readers' I/O aside); any thread.
#pragma once

#include "io/AbortTest.hpp"
#include "io/EbmlReader.hpp"
#include "io/PatternSearch.hpp"
#include "io/PositionalReader.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace qx {

inline constexpr std::uint8_t kMkvClusterIdBytes[4] = {0x1F, 0x43, 0xB6, 0x75};

struct MkvBlockInfo {
    std::int64_t totalLength = 0;  // ID, size field and payload
    std::int32_t track = 0;
    std::int16_t timecode = 0;  // relative to the cluster
    std::uint8_t flags = 0;
    bool inGroup = false;     // a BlockGroup whose Block was parsed
    bool referenced = false;  // the BlockGroup has a ReferenceBlock (not a keyframe)
};

struct MkvClusterInfo {
    std::int64_t pos = -1;
    std::int64_t sizeLength = 0;  // 1 to 8
    std::int64_t size = 0;
    bool unknownSize = false;
    std::int64_t payloadStart = -1;  // pos + 4 + sizeLength
    bool hasCrc = false;             // the payload begins with a CRC-32 element (BF 84)
    std::uint32_t crc = 0;           // as stored (little-endian)
    std::int64_t afterCrc = -1;      // payloadStart + 6
};

using MkvTrackNumbers = std::vector<std::uint32_t>;
using AbortTest = qxresil::AbortTest;

// One SimpleBlock (A3), BlockGroup (A0) or Void (EC) element at element[0];
// limit caps its total length. A Void element is accepted without a payload check.
bool parseMkvBlock(const std::uint8_t* element, std::size_t available, const MkvTrackNumbers& tracks,
                   std::int64_t limit, MkvBlockInfo& info);

// Splits a block's payload after its flags byte (p, left bytes) by the
// lacing of the flags' bits 1-2 (0 none, 1 Xiph, 2 fixed-size, 3 EBML):
// sizes receives every frame's size in order, the last frame being the rest
// (it may be empty); tableLength the bytes of the count byte and the sizes.
// False when a size field runs out of the bytes, a size is negative, the
// sizes exceed the bytes or fixed-size frames do not divide them exactly.
// At most 256 frames (the count byte).
bool splitMkvLacing(std::uint8_t lacing, const std::uint8_t* p, std::size_t left, std::vector<std::size_t>& sizes,
                    std::size_t* tableLength);

// The Timestamp of the cluster head at pos; -1 when pos holds none readable.
std::int64_t readMkvClusterHead(const PositionalReader& reader, std::int64_t pos);
// The size fields of the cluster at pos; true when its head is readable too.
bool readMkvClusterInfo(const PositionalReader& reader, std::int64_t pos, MkvClusterInfo& info);

// Walks a cluster payload from start, element by element. True when the walk
// reached exactly length; stop is the offset reached, lastElement the offset
// of the last element accepted (start when none).
bool scanMkvClusterBlocks(const std::uint8_t* payload, std::size_t length, std::size_t start,
                          const MkvTrackNumbers& tracks, std::size_t& stop, std::size_t& lastElement);

// The first keyframe of videoTrack among the blocks of payload[start, end):
// a SimpleBlock with flag 0x80 or a BlockGroup without a ReferenceBlock.
// False when there is none; timecode is relative to the cluster.
bool findMkvKeyframe(const std::uint8_t* payload, std::size_t end, std::size_t start,
                     const MkvTrackNumbers& tracks, std::int32_t videoTrack, std::int16_t& timecode);

// The nearest readable cluster head below from, at most 64 MiB back; its
// Timestamp goes to timestamp. -1 when none or aborted.
std::int64_t findMkvClusterBackward(const PositionalReader& reader, std::int64_t from, std::int64_t& timestamp,
                                    const AbortTest* abort);

// The TrackNumbers of the first Tracks element in the first 8 MiB that has any.
MkvTrackNumbers readMkvTrackNumbers(const PositionalReader& reader, std::int64_t fileSize, const AbortTest* abort);

// The track entries of the head's first Tracks element; firstCluster (when
// given) receives the first top-level Cluster's offset, -1 when none was met.
std::vector<qxresil::MkvTrackRecord> readMkvTracks(const PositionalReader& reader, std::int64_t fileSize,
                                                   const AbortTest* abort, std::int64_t* firstCluster);

}  // namespace qx
