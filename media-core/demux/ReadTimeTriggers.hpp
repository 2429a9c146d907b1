// The decisions of the per-packet damage checks that start read-time repairs:
// when an MPEG-1/2 sequence header needs its fix, what
// the AVI index says about a delivered chunk, where the next ASF packet was
// expected, and when a jump in the delivery position is suspicious. The
// demuxer feeds them what it read (DemuxerRepairTriggers.cpp) and calls the
// repairs they ask for; they hold no reference to the demuxer.
//
// Pure functions and small value records; the records belong to the demux
// owner's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace qx {

// The once-per-session MPEG-1/2 sequence header check.
struct Mpeg2SequenceCheck {
    bool done = false;
    std::int32_t packetsWithoutHeader = 0;
};
// True when the header codes a width or height of 0 (the fix is due); marks
// the check done once a header was seen, after the eighth video packet
// without one, or at once for a codec other than MPEG-1/2.
bool noteMpeg2VideoPacket(Mpeg2SequenceCheck& check, const std::uint8_t* data, std::size_t size, bool mpeg12);

// One AVI index entry as the check sees it.
struct AviIndexView {
    std::int64_t pos = 0;
    std::int64_t size = 0;
    std::int64_t timestampUs = -1;
};
struct AviIndexFinding {
    bool found = false;
    std::int64_t targetUs = -1;  // -1: a size mismatch (no time to go back to)
    std::string text;
    // A chunk split into frames: its length reaches past where the index puts
    // the stream's next chunk, so what it holds past its entry's length is
    // other chunks' bytes.
    bool overrunsNextEntry = false;
};
// Checks the chunk at pos (size bytes) against the stream's index; cursor is
// the stream's index cursor (-1 unknown: searched within 64 entries around
// searchIndex, which is the entry of the packet's time, or 0).
AviIndexFinding checkAviIndexEntry(std::span<const AviIndexView> entries, std::int32_t& cursor,
                                   std::int64_t searchIndex, std::int64_t pos, std::int64_t size);

// A chunk of a stream whose packets the parser splits into frames (MP3 in
// AVI): only the first frame of a chunk carries its position, and a frame may
// straddle chunks, so the check looks only at the entry at the chunk's
// position (header or data) among entries and compares the chunk's own length
// field with it. entrySize gets that entry's length (-1 when none is there);
// entries are in file order.
AviIndexFinding checkAviParsedChunk(std::span<const AviIndexView> entries, std::int64_t pos,
                                    std::int64_t chunkLength, std::int64_t& entrySize);

// Where the next ASF packet was expected: after the previous one, never
// before the data's start; -1 when unknown.
std::int64_t asfExpectedStart(std::int64_t lastPacketPos, std::int64_t packetSize, std::int64_t dataStart);
// Whether the per-packet ASF check judges the packet delivered at pos: a
// position, not the packet judged last, and not before the first data packet
// (dataStart; -1 when the header did not say where that is).
bool asfPacketToJudge(std::int64_t pos, std::int64_t lastPacketPos, std::int64_t dataStart);

// A delivery that jumped at least `threshold` bytes past the previous one.
bool deliveryJumped(std::int64_t deliveryPos, std::int64_t packetPos, std::int64_t threshold);

}  // namespace qx
