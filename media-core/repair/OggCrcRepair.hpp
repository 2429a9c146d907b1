// The Ogg page CRC repair ("ogg-crc"): every Ogg page carries a CRC-32 over
// the whole page, and the demultiplexer drops a page whose CRC does not match,
// so one flipped bit loses a whole page, and a damaged page header can lose
// the demultiplexer's place in the stream. The planner walks the pages of a
// window of the file; for each page whose CRC does not match it looks for the
// single bit whose flip explains the mismatch:
//  - a bit of the header or the payload: one one-byte patch flipping it back
//    (a header bit only when the corrected header is valid and states exactly
//    the page's length; a payload bit only when the header as stored does);
//  - a bit of the CRC field itself: a four-byte patch with the CRC recomputed;
//  - no unique bit in a page whose structure is sound (it chains to the next
//    page): its CRC field is recomputed and the decoders judge its content.
// A page that does not chain to the next "OggS" is measured by the next sound
// page found within 1 MiB; a stretch that no single bit explains (intact
// bytes between misplaced pages, or no unique candidate without a sound
// header) ends the run, keeping the patches found before it. A window that
// starts inside a page moves on to the first sound page: bytes that do not
// begin with a page header are not judged there.
//
// Pure function of its reader; any thread. Work is bounded: 4,096 pages and
// 256 patches per run, pages and resynchronisation candidates of at most
// 1 MiB, each resynchronisation at most 1 MiB + 27 bytes ahead and 4,096
// "OggS" hits, and 64 MiB of candidate pages checked in all. The syndrome scan costs 8 table steps per byte of a page. The
// abort test is asked before each page and during each resynchronisation.
#pragma once

#include "io/Mp4BoxParser.hpp"
#include "io/PositionalReader.hpp"
#include "io/RecoveryPlan.hpp"

#include <cstddef>
#include <cstdint>

namespace qxresil {

inline constexpr std::int64_t kOggPageHeaderBytes = 27;
// The largest header: 27 bytes and a full segment table.
inline constexpr std::int64_t kOggMaxHeaderBytes = 27 + 255;
inline constexpr std::int64_t kOggMaxJudgedBytes = 1 << 20;
inline constexpr std::int64_t kOggResyncSpan = (1 << 20) + 27;
inline constexpr int kOggMaxResyncHits = 4096;
inline constexpr int kOggMaxPages = 4096;
inline constexpr std::size_t kOggMaxPatches = 256;
// The bytes of candidate pages whose CRC the resynchronisations of one run
// may check: each hit costs up to a whole page, and a hostile stretch of
// fake capture patterns would otherwise cost 4,096 pages per search.
inline constexpr std::int64_t kOggResyncCheckedBytes = 64LL << 20;

// The Ogg checksum: CRC-32, polynomial 0x04C11DB7, initial value 0, most
// significant bit first, no reflection, no final XOR.
std::uint32_t oggCrc32(const std::uint8_t* data, std::size_t length, std::uint32_t crc = 0);

// The checksum of a page of `length` bytes (at least 27) with its CRC field
// (bytes 22-25) taken as zero; the page stores it little-endian there.
std::uint32_t oggPageChecksum(const std::uint8_t* page, std::size_t length);

// The page length a header states (27 + page_segments + the lacing values),
// or -1 when the `available` bytes do not hold a valid header: "OggS",
// version 0, header type at most 7 and the whole segment table.
std::int64_t oggStatedPageLength(const std::uint8_t* header, std::size_t available);

// Walks the pages of [start, min(start + window, fileSize)) (a page that
// begins inside reaches past it) and plans their repair. The plan holds
// patches in page order with kind "ogg-crc", its first offset at the first
// repaired page and its last at the end of the last; it is empty when
// nothing was repaired. abort may be null.
RecoveryPlan planOggCrc(const qx::PositionalReader& reader, std::int64_t fileSize, std::int64_t start,
                        std::int64_t window, const AbortTest* abort);

}  // namespace qxresil
