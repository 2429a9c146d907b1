// The Matroska header CRC repair ("mkv-header-crc-<field>"): when the CRC-32
// element at the head of Info or Tracks no longer matches the payload, it
// looks for the one flipped bit that explains the mismatch, finds the field
// that bit lies in, and plans a one-byte patch that flips it back only when
// evidence from elsewhere in the file agrees with the restored value (the
// blocks of the first clusters, the Cues, the CodecID, a configuration
// record that validates, blocks that inflate exactly). It never touches an
// element ID or size field and never rewrites the CRC itself.
//
// Pure functions of the reader; any thread. Reads are bounded: the head,
// 64 top-level elements in the first 16 MiB of the segment, Tracks and Info
// of at most 1 MiB, and, for evidence only, 16 clusters of at most 4 MiB, 8
// inflated blocks of at most 8 MiB each, 4 MiB of Cues and the last 8 MiB.
#pragma once

#include "io/Mp4BoxParser.hpp"
#include "io/PositionalReader.hpp"
#include "io/RecoveryPlan.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace qx {
class RecoveryHost;
}

namespace qxresil {

// One element in a memory buffer.
struct EbmlElement {
    std::uint32_t id = 0;
    std::uint64_t elementOffset = 0;
    std::uint64_t dataOffset = 0;
    std::uint64_t size = 0;
};

// One element at pos of a buffer: false for a bad ID or size field, an
// unknown size or a payload past the buffer's end.
bool parseEbmlElement(const std::uint8_t* data, std::size_t length, std::size_t pos, EbmlElement& out);

// A one-bit change of the covered data: the byte and the bit.
struct CrcBitCandidate {
    std::uint64_t offset = 0;
    std::uint8_t mask = 0;
};

// What flipping the bits `mask` of one byte followed by `trailingBytes`
// bytes does to their CRC-32, whatever the bytes are (the CRC is linear):
// constant time, so a candidate flip is judged without recomputing the CRC.
std::uint32_t crc32FlipSyndrome(std::uint8_t mask, std::uint64_t trailingBytes);

// The single-bit flips of n covered bytes that change their CRC-32 by
// exactly `syndrome`, from the last byte backwards; at most four.
void crc32SingleBitCandidates(std::uint64_t n, std::uint32_t syndrome, std::vector<CrcBitCandidate>& out);

// What the first clusters' blocks say about the tracks.
struct MkvBlockCensus {
    std::map<std::uint64_t, std::int32_t> blocksPerTrack;
    std::map<std::uint64_t, std::vector<std::int64_t>> blockTimes;  // at most 128 per track
    std::int32_t totalBlocks = 0;
};

void scanMkvFirstClusterBlocks(std::int64_t firstCluster, const qx::PositionalReader& reader, std::int64_t fileSize,
                               const AbortTest* abort, MkvBlockCensus& census);

// The output limit of one inflated block: max(1 MiB, 64 x input), never more
// than 8 MiB, so a crafted block cannot make the check allocate more.
inline constexpr std::size_t kInflateMinLimit = 1 << 20;
inline constexpr std::size_t kInflateMaxLimit = 8 << 20;
std::size_t inflateLimitFor(std::size_t inputLength);

// Inflates a whole zlib stream; false on any error, past the limit, or when
// the stream does not end exactly at the end of the input.
bool inflateExact(const std::uint8_t* data, std::size_t length, std::vector<std::uint8_t>& out,
                  std::size_t outputLimit);

// The first blocks of a track that inflate exactly (and, with a NAL length
// size, form a clean NAL chain): 0 to 8, or -1 when one fails.
std::int32_t countZlibClosingBlocks(const qx::PositionalReader& reader, std::int64_t fileSize,
                                    std::int64_t firstCluster, std::int32_t trackNumber, int nalLengthSize,
                                    bool isHevc, const AbortTest* abort);

// The upper median of the positive gaps of sorted timestamps; -1 with fewer
// than 3 timestamps or 2 gaps.
std::int64_t medianPositiveGap(std::vector<std::int64_t> times);

bool isKnownMkvCodecId(const std::string& id);
bool avcPrivateValid(const std::uint8_t* data, std::size_t length);
bool hevcPrivateValid(const std::uint8_t* data, std::size_t length);
bool aacPrivateLooksBroken(const std::uint8_t* data, std::size_t length);
bool aacPrivateMatchesTrack(const std::uint8_t* data, std::size_t length, std::uint64_t channels, double rate);

RecoveryPlan planMkvHeaderCrc(const qx::PositionalReader& reader, std::int64_t fileSize, const AbortTest* abort);

// The demuxer's check: plans over the file as stored and reopens in place
// with the plan; true when the reopened input was kept.
bool tryMkvHeaderReopen(qx::RecoveryHost& host);

}  // namespace qxresil
