// The Matroska region repair: a byte region of a playing file went wrong (a
// delivery jump that is not legal skipped data, a read error, an early end of
// file) and this planner looks for what explains it:
//  - "mkv-crc-size", whole cluster: a Cluster that carries a CRC-32 element
//    declares a size other than where its child chain really ends (the next
//    readable Cluster head, or the end of the file) while the stored CRC-32
//    matches the bytes up to there: only the size field is rewritten;
//  - "mkv-crc-size", inner element: the child chain of such a cluster does
//    not close, and exactly one single-bit change of an element's size field
//    makes it close and the stored CRC-32 match: that field is rewritten;
//  - "mkv-cluster": with no CRC argument, chains of valid blocks inside the
//    region get a synthetic Cluster head (ID, unknown size, Timestamp) over
//    the 22 bytes in front of them, timed by the nearest cluster or index
//    entry, so the demultiplexer can resynchronise there.
// The region callable of the registry hands an Ogg region to the Ogg page
// CRC planner instead (planRegion).
//
// Pure function of its reader; any thread. Work is bounded: two clusters'
// payloads of at most 64 MiB each (one CRC pass each; a size-bit candidate is
// checked against the CRC in constant time by the CRC's linearity), a
// forward search of 64 MiB that gives up after 4,096 unreadable heads, and
// one read of at most 32 MiB for the synthetic heads, of which at most 8.
#pragma once

#include "io/AbortTest.hpp"
#include "io/PositionalReader.hpp"
#include "io/RecoveryPlan.hpp"
#include "io/RecoveryRegistry.hpp"

#include <cstdint>
#include <string>

namespace qxresil {

// How far a cluster's real end is sought, and the bytes of a region scanned
// for block chains.
inline constexpr std::int64_t kMkvRegionClusterReach = 64LL << 20;
inline constexpr std::int64_t kMkvRegionScanBytes = 32LL << 20;
inline constexpr int kMkvRegionUnreadableHeads = 4096;
inline constexpr int kMkvRegionMaxHeads = 8;
inline constexpr std::int64_t kMkvSyntheticHeadBytes = 22;
// An Ogg region is judged over at most this many bytes plus the margin.
inline constexpr std::int64_t kOggRegionSpan = 33292288;
inline constexpr std::int64_t kOggRegionMargin = 262144;

// Plans the repair of the Matroska region [start, end) (end is lowered to
// the file size); note receives a one-line diagnostic for the debug log.
// Memory exhaustion gives no plan.
RecoveryPlan planMkvRegion(const qx::PositionalReader& reader, std::int64_t fileSize, std::int64_t start,
                           std::int64_t end, const qx::RegionQuery& query, std::string* note, const AbortTest* abort);

// The registry's region callable: Ogg regions go to the Ogg page CRC
// planner over min(end - start, kOggRegionSpan) + kOggRegionMargin bytes,
// every other region to planMkvRegion.
RecoveryPlan planRegion(const qx::PositionalReader& reader, std::int64_t fileSize, std::int64_t start,
                        std::int64_t end, const qx::RegionQuery& query, std::string* note, const AbortTest* abort);

}  // namespace qxresil
