// The RIFF layout of an AVI file as the AVI repairs see it: one walk of the
// top-level chunks (the "hdrl" and "movi" lists, the legacy index "idx1"),
// the chunk-id classes of "movi", the stream lists of "hdrl", and samplers
// that test a handful of index entries against the chunk headers they point
// at: the legacy index (offsets relative to "movi" or absolute, whichever
// hits) and the OpenDML standard indexes ("ix" followed by two hex digits).
//
// All RIFF integers are little-endian; a chunk is a four-character id, a
// 32-bit length and the data, padded to an even length. Pure functions of
// their reader; any thread.
#pragma once

#include "io/AbortTest.hpp"
#include "io/PositionalReader.hpp"
#include "platform/ByteOrder.hpp"

#include <cstdint>
#include <functional>

namespace qxresil {

// Top-level chunks walked before giving up on finding "movi" and "idx1".
inline constexpr int kAviMaxTopLevelChunks = 256;
// Entries of the legacy index read for sampling: 4,096 entries.
inline constexpr std::int64_t kAviIdx1SampleBytes = 64 << 10;
// Entries of a standard index read for sampling, and samples taken.
inline constexpr std::int64_t kAviStandardIndexSampleBytes = 64 << 10;
inline constexpr int kAviStandardIndexSamples = 32;
// Children of "hdrl", and of each "strl", walked; stream lists kept.
inline constexpr int kAviMaxListChildren = 64;
inline constexpr int kAviMaxStreams = 64;
// The whole-chain repairs read every chunk header of "movi" and the whole
// legacy index: they are affordable only on files up to this size.
inline constexpr std::int64_t kAviWholeChainLocalLimit = std::int64_t{1} << 30;
inline constexpr std::int64_t kAviWholeChainRemoteLimit = std::int64_t{64} << 20;

struct AviLayout {
    std::int64_t moviPos = -1;  // the "LIST" header of "movi", -1 none
    std::int64_t idx1Pos = -1;  // the "idx1" chunk header, -1 none
    std::int64_t hdrlPos = -1;  // the "LIST" header of "hdrl", -1 none
    std::uint32_t idx1Length = 0;
    std::uint32_t hdrlLength = 0;
};

// A chunk of "movi" that carries media: two hex digits (the stream number)
// and "dc", "db", "wb", "tx" or "pc".
bool isAviMediaChunkId(const std::uint8_t* id);
// A chunk of "movi" that carries none: "JUNK", "LIST" or "ix" and two hex digits.
bool isAviFillerChunk(const std::uint8_t* id);

// RIFF's byte order.
using platform::readLe32;
using platform::readLe64;

// Whether the whole-chain repairs may run on a file of this size.
bool aviWholeChainScanAffordable(std::int64_t fileSize, bool remoteVolume);

// Walks the top-level chunks of a RIFF "AVI " form (at most 256, ending at
// "idx1"); true when a "movi" list was found. abort is asked before every
// chunk; true from it fails the walk.
bool walkAviRiff(const qx::PositionalReader& reader, std::int64_t fileSize, AviLayout& layout,
                 const AbortTest& abort = {});

// Tests `requested` entries spread evenly over the first 64 KiB of idx1
// against the chunk headers at their offsets taken relative to "movi" and
// absolute. With early mode selection the first sample chooses the mode the
// rest are tested in; when that mode then hits fewer than half of them, the
// others are tested in the other mode too. Returns the number of samples (0
// without a readable idx1); the optional counts receive the samples whose id
// matched with another length and whose length matched with another id.
int sampleAviIdx1(const qx::PositionalReader& reader, std::int64_t fileSize, const AviLayout& layout,
                  int& relativeHits, int& absoluteHits, int* idMatchLengthMismatch, int* lengthMatchIdMismatch,
                  int requested, bool earlyModeSelection);

// Tests up to 32 entries of a standard index chunk (an "ix##" chunk, or an
// "indx" of index type 1) at `position` of `length` data bytes against the
// chunk headers in front of the data they point at. Returns the number of
// samples, 0 when the chunk is no standard index of chunks.
int sampleAviStandardIndex(const qx::PositionalReader& reader, std::int64_t fileSize, std::int64_t position,
                           std::uint32_t length, int& hits);

// Visits the children of each "LIST" "strl" of "hdrl" in order: the stream's
// index (its strl's rank), the child's id, header position and length. At
// most 64 children of hdrl (read as 12-byte headers, from hdrl + 12 to its
// end) and of each strl (8-byte headers, within both lists). False when
// abort answered true. `streams` receives the number of strl lists seen.
using AviStreamChunkVisit =
    std::function<void(int stream, const std::uint8_t* id, std::int64_t position, std::uint32_t length)>;
bool walkAviStreamLists(const qx::PositionalReader& reader, std::int64_t fileSize, const AviLayout& layout,
                        const AbortTest& abort, const AviStreamChunkVisit& visit, int* streams = nullptr);

}  // namespace qxresil
