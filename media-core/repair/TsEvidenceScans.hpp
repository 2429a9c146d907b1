// Evidence about a damaged stretch of an MPEG transport stream, read from the
// file as stored: whether a byte range holds a zero-filled packet (a hole
// rather than damaged content), and how far the program clock reference of a
// program advances between two byte positions (how much time a damaged
// stretch covers).
//
// Pure functions of their reader and arguments; any thread. Both scans stop
// when `stop` answers true (asked before every read) and bound their reading
// with the named limits below.
#pragma once

#include "io/PositionalReader.hpp"
#include "io/RecoveryRegistry.hpp"
#include "io/TsGeometry.hpp"

#include <cstdint>
#include <functional>

namespace qxresil {

// Zero-fill probes: one 188-byte read every 64 KiB over at most 64 MiB
// (kTsZeroScanSpan, io/RecoveryRegistry.hpp).
inline constexpr std::int64_t kTsZeroProbeStride = 64LL << 10;

// True when a probe of 188 bytes at from, from + 64 KiB, ... that ends at or
// before end reads all zeros. Failed or short reads skip their probe.
bool tsProbeZeroFill(const qx::PositionalReader& reader, std::int64_t from, std::int64_t end,
                     const std::function<bool()>& stop);

// Limits of the PCR scan besides its span (kTsPcrMaxSpan and, on a remote
// volume, kTsPcrMaxSpanRemote, io/RecoveryRegistry.hpp): packets looked at
// before the first PCR and beyond the second position, and packets per read.
inline constexpr std::int64_t kTsPcrMaxPacketsBeforeFirst = 4096;
inline constexpr std::int64_t kTsPcrMaxPacketsBeyond = 4096;
inline constexpr std::int64_t kTsPcrChunkPackets = 1024;
// PCR ticks: 27 MHz, wrapping at 2^33 × 300.
inline constexpr std::int64_t kTsPcrModulus = (1LL << 33) * 300;
inline constexpr std::int64_t kTsPcrTicksPerUs = 27;

// Microseconds of PCR time of the program from its first PCR at or after
// `from` to its first PCR at or after `to`, or -1 when there is no evidence:
// no geometry at `from`, a span that is not whole packets or above 256 MiB,
// a lost sync byte, a discontinuity, a PMT version change, a PCR jump of more
// than half the clock's range, a limit passed or the end of the file reached.
// Positions name a packet's first byte (with 192-byte packets, its prefix),
// as libavformat's packet positions do.
std::int64_t tsScanPcrDelta(const qx::PositionalReader& reader, std::int64_t fileSize, const TsPcrProgram& program,
                            std::int64_t from, std::int64_t to, const std::function<bool()>& stop);

}  // namespace qxresil
