// The AVI repairs, all built on the RIFF walk and the index samplers of
// AviRiff.hpp:
//
// - "avi-chunk-size": the physical chain of chunks in "movi" does not close
//   at idx1 while the idx1 entries, one by one, close exactly there: the
//   chunks' length fields are rewritten with the index's lengths.
// - "avi-chunk-stream": chunks whose id names no declared stream where the
//   idx1 entry at the same place names a declared video stream, one bit
//   apart, with the same length and a body that is a whole frame of that
//   stream's codec: the ids are set back to the index's.
// - "avi-idx1": idx1 fits the chunks of "movi" neither as relative nor as
//   absolute offsets: it is masked as "JUNK", so "movi" is read in order.
// - "avi-odml": the OpenDML indexes miss their chunks while idx1 hits them:
//   every "indx" is masked as "JUNK", so the demultiplexer falls back to idx1.
//
// Each plans only on unique evidence and returns an empty plan on any doubt
// or when abort answers true. The whole-chain planners (chunk size and chunk
// stream) read every chunk header of "movi" and the whole idx1; their callers
// run them only where aviWholeChainScanAffordable allows. Pure functions of
// their reader; any thread.
#pragma once

#include "io/AbortTest.hpp"
#include "io/PositionalReader.hpp"
#include "io/RecoveryPlan.hpp"

#include <cstdint>
#include <string>

namespace qx {
class RecoveryHost;
}

namespace qxresil {

// The whole legacy index is read only up to this size (a million entries).
inline constexpr std::int64_t kAviMaxIdx1Bytes = 16 << 20;
// The physical chain is read through windows of this size, and followed for
// at most this many chunks.
inline constexpr std::int64_t kAviChainWindowBytes = 64 << 10;
inline constexpr std::int64_t kAviMaxChainChunks = (1 << 20) - 1;
// Filler chunks stepped over between two indexed chunks.
inline constexpr int kAviMaxFillerSteps = 16;
// The stream list is read only up to this size for the chunk-stream repair,
// and to this size for the OpenDML one.
inline constexpr std::int64_t kAviMaxHdrlBytes = 4 << 20;
inline constexpr std::int64_t kAviMaxOpenDmlHdrlBytes = 16 << 20;
// Chunk bodies checked as frames, and chunk ids restored in one plan.
inline constexpr std::int64_t kAviMinFrameBody = 8;
inline constexpr std::int64_t kAviMaxFrameBody = 32 << 20;
inline constexpr int kAviMaxStreamPatches = 1 << 16;
// Samples of idx1 taken by the mask and OpenDML planners; entries of a super
// index judged.
inline constexpr int kAviIdx1MaskSamples = 32;
inline constexpr int kAviSuperIndexEntries = 8;

RecoveryPlan planAviChunkSize(const qx::PositionalReader& reader, std::int64_t fileSize, const AbortTest& abort = {});
RecoveryPlan planAviChunkStream(const qx::PositionalReader& reader, std::int64_t fileSize,
                                const AbortTest& abort = {});
RecoveryPlan planAviIdx1Mask(const qx::PositionalReader& reader, std::int64_t fileSize, const AbortTest& abort = {});
RecoveryPlan planAviOpenDml(const qx::PositionalReader& reader, std::int64_t fileSize, const AbortTest& abort = {});

// The demuxer's side. Whether the whole-chain planners may walk this file
// (logs why not, with label); the recovery text of a chunk plan; the
// open-time check (idx1 sampled, then the whole chain on a contradiction) and
// the read-time repair after a delivered packet contradicted the index
// (reopening at targetUs, an index entry's time, when it lies before the
// recovery target). Each answers whether it reopened the source.
bool aviWholeChainScanAffordable(const qx::RecoveryHost& host, std::int64_t fileSize, const std::string& label);
std::string aviRepairText(const RecoveryPlan& plan);
bool tryAviChunkSizeReopen(qx::RecoveryHost& host);
bool attemptAviChunkSizeRecovery(qx::RecoveryHost& host, std::int64_t targetUs, const std::string& reason);

}  // namespace qxresil
