// Where a Matroska file keeps its Cues (the seek index), found from the first
// bytes of the file: the top-level elements after the Segment header and the
// SeekHead entries that point at the Cues or at a further SeekHead. The index
// prefetch reads what this finds.
//
// Pure functions over bytes already read; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx {

struct MkvCuesLocation {
    // 0 not a Matroska head, 1 Cues found, 2 a further SeekHead must be read, 3 nothing found.
    std::int32_t status = 0;
    std::int64_t cuesOffset = -1;    // absolute file offset of the Cues element
    std::int64_t nextSeekHead = -1;  // absolute offset of the further SeekHead
    std::int64_t segmentStart = -1;  // absolute offset of the Segment's payload
};

inline constexpr std::uint32_t kMkvEbmlId = 0x1A45DFA3;
inline constexpr std::uint32_t kMkvSegmentId = 0x18538067;
inline constexpr std::uint32_t kMkvClusterId = 0x1F43B675;
inline constexpr std::uint32_t kMkvCuesId = 0x1C53BB6B;
inline constexpr std::uint32_t kMkvSeekHeadId = 0x114D9B74;
inline constexpr std::uint32_t kMkvSeekId = 0x4DBB;
inline constexpr std::uint32_t kMkvSeekIdId = 0x53AB;
inline constexpr std::uint32_t kMkvSeekPositionId = 0x53AC;

// One EBML element header read from bytes: the ID with its length marker, the
// payload size (open when every value bit is set) and the header's length.
struct MkvElementHeader {
    std::uint32_t id = 0;
    std::uint64_t size = 0;
    bool openSize = false;
    std::size_t headerLength = 0;
};
// False when the bytes hold no complete ID (1 to 4 bytes; a first byte below
// 0x10 is invalid) and size field (1 to 8 bytes).
bool readMkvElementHeader(const std::uint8_t* bytes, std::size_t length, MkvElementHeader& out);

// The first bytes of the file (head) and the file size.
MkvCuesLocation locateMkvCues(const std::uint8_t* head, std::size_t length, std::int64_t fileSize);
// A SeekHead's payload; the status is 1 (cuesOffset), 2 (nextSeekHead) or 3.
MkvCuesLocation scanMkvSeekHead(const std::uint8_t* payload, std::size_t length, std::int64_t segmentStart,
                                std::int64_t fileSize);
// Bytes read at a further SeekHead: they must begin with a SeekHead of known size.
MkvCuesLocation parseMkvSeekHeadElement(const std::uint8_t* bytes, std::size_t length, std::int64_t segmentStart,
                                        std::int64_t fileSize);

}  // namespace qx
