// The MPEG-1/2 sequence header size repair ("mpeg2-seq-size"): the first
// sequence header of a program stream or a raw MPEG video stream has its
// picture width or height zeroed, so the decoder has no picture size. The
// stream repeats its sequence header (before every group of pictures as a
// rule); when the later headers agree on one size and match the damaged
// header in every other bit, that size is written back over the first.
//
// The planner is a pure function of its reader and arguments (any thread);
// the demuxer's step runs on the demuxer's thread.
#pragma once

#include "io/AbortTest.hpp"
#include "io/PositionalReader.hpp"
#include "io/RecoveryPlan.hpp"

extern "C" {
struct AVPacket;
}

#include <cstdint>

namespace qx {
class RecoveryHost;
}

namespace qxresil {

// The sequence headers are looked for within this head of the file, at most
// kMpeg2SeqMaxHeaders of them.
inline constexpr std::int64_t kMpeg2SeqSearchBytes = 8LL << 20;
inline constexpr int kMpeg2SeqMaxHeaders = 4096;
// A size repeated this many times by later headers is a candidate.
inline constexpr int kMpeg2SeqMinWitnesses = 2;

// Plans the size patch for the sequence header whose bytes 0-11 are
// `header` (it begins with 00 00 01 B3): empty unless its width or height is
// zero, the file's first sequence header holds the same bytes 4-11, and the
// later headers give exactly one size seen at least twice.
RecoveryPlan planMpeg2SequenceSize(const qx::PositionalReader& reader, std::int64_t fileSize,
                                   const std::uint8_t* header, const AbortTest* abort);

// The demuxer's step: the packet that begins with the damaged header gets
// the repaired size in place and the file's overlay the 3-byte patch; true
// when both were done.
bool attemptMpeg2SeqHeaderFix(qx::RecoveryHost& host, AVPacket& packet);

}  // namespace qxresil
