// The FLV repairs:
//
// - "flv-datasize": the PreviousTagSize fields, followed back from the end of
//   the file, chain exactly to the file header while some tags' DataSize
//   fields disagree with them: those DataSize fields are rewritten.
// - "flv-prevtag": the tags, followed forwards by their DataSize fields, chain
//   cleanly while PreviousTagSize fields disagree: no patch, but the plan asks
//   for a reopen with the demultiplexer's "flv_ignore_prevtag" option.
// - "flv-avc-subtype": the AVCPacketType byte of an AVC video tag contradicts
//   its body (a configuration record marked as NAL units, or NAL units marked
//   as a configuration record): the byte is rewritten.
//
// FLV integers are big-endian. A tag is an 11-byte header (type, 24-bit
// DataSize, 24-bit timestamp with an 8-bit extension, 24-bit stream id 0), the
// body, and a 32-bit PreviousTagSize of 11 + DataSize. Every planner gives no
// plan on any structural doubt and soon after abort answers true. Pure
// functions of their reader (any thread); the AVC state they carry from one
// scan to the next is the demuxer's. The steps at the end run them for the
// demuxer, on the demux owner's thread.
#pragma once

#include "io/AbortTest.hpp"
#include "io/FlvRepairState.hpp"
#include "io/PositionalReader.hpp"
#include "io/RecoveryPlan.hpp"

#include <cstdint>

namespace qx {
class RecoveryHost;
}

namespace qxresil {

// The largest DataSize (24 bits), and so the largest plausible PreviousTagSize.
inline constexpr std::int64_t kFlvMaxDataSize = 0xFFFFFF;
inline constexpr std::int64_t kFlvMaxPrevTagSize = 11 + kFlvMaxDataSize;
// DataSize repair: the tail searched for an anchor, the window the backward
// walk reads through, the tags it walks, and the largest backward jump of
// timestamps a chain may make (more means the chain is not the file's).
inline constexpr std::int64_t kFlvAnchorSearchBytes = 1 << 20;
inline constexpr std::int64_t kFlvWalkWindowBytes = 1 << 20;
inline constexpr int kFlvMaxBackwardTags = 400000;
inline constexpr std::int64_t kFlvMaxTimestampDropMs = 10000;
// PreviousTagSize repair: tags walked, and the fewest that prove the chain.
inline constexpr int kFlvPrevTagMaxTags = 64;
inline constexpr int kFlvPrevTagMinTags = 8;
// AVC packet-type repair: tags per scan, the largest configuration tag and
// NAL payload read in full, the window of one scan.
inline constexpr int kFlvAvcMaxTags = 200000;
inline constexpr std::int64_t kFlvAvcMaxConfigDataSize = 1048581;
inline constexpr std::int64_t kFlvAvcMaxPayload = 1 << 20;
inline constexpr std::int64_t kFlvAvcWindowBytes = 1 << 20;
// The read-time AVC repair: repairs per file (the one at open counted),
// further windows after a finding, and the largest gap walked (larger gaps,
// after a seek, are skipped).
inline constexpr int kFlvMaxAvcRepairs = 8;
inline constexpr int kFlvAvcContinuationWindows = 8;
inline constexpr std::int64_t kFlvAvcMaxGap = 16 << 20;
inline constexpr std::int64_t kFlvAvcMaxGapRemote = 4 << 20;

struct FlvTagHeader {
    std::uint8_t type = 0;  // low 5 bits: 8 audio, 9 video, 18 script data
    std::uint32_t dataSize = 0;
    std::int64_t timestampMs = 0;
};

// The 11-byte tag header at pos: false when it cannot be read in full, its
// type is not audio, video or script data, the byte has bits 6 or 7 set, or
// the stream id is not 0.
bool readFlvTagHeader(const qx::PositionalReader& reader, std::int64_t pos, FlvTagHeader& out);

// Whether the PreviousTagSize at pos (at least 17) is plausible (12 to
// 11 + 2^24 - 1, pointing at 13 or later) and points at a valid tag header;
// tagStart receives that tag's start.
bool checkFlvPrevTagSize(const qx::PositionalReader& reader, std::int64_t pos, std::int64_t* tagStart = nullptr);

RecoveryPlan planFlvDataSize(const qx::PositionalReader& reader, std::int64_t fileSize, const AbortTest& abort = {});
// From start, the position of a PreviousTagSize field.
RecoveryPlan planFlvPrevTag(const qx::PositionalReader& reader, std::int64_t fileSize, std::int64_t start,
                            const AbortTest& abort = {});
// From start, a tag start, over span bytes; state.scannedTo receives where
// the scan stopped (never moved back).
RecoveryPlan planFlvAvcSubtype(const qx::PositionalReader& reader, std::int64_t fileSize, std::int64_t start,
                               std::int64_t span, FlvAvcState& state, const AbortTest& abort = {});

// Whether planFlvAvcSubtype passes the tag whose first bytes are `head`
// without reading more of it or patching it. `n` bytes are given: at least
// the 11-byte header, and then 11 + min(DataSize, 10) (flvAvcTagHeadLength).
// *tagLength receives the tag's length with its PreviousTagSize.
bool flvAvcTagPasses(const std::uint8_t* head, std::int64_t n, const FlvAvcState& state, std::int64_t* tagLength);
// The bytes of a tag flvAvcTagPasses needs, from its 11-byte header.
std::int64_t flvAvcTagHeadLength(const std::uint8_t* header);

// The demuxer's checks: the AVC packet types of the first 1 MiB at open, the
// tags up to each delivered packet while reading, and the DataSize chain when
// the file grew phantom streams. Each answers whether it reopened the source.
bool tryFlvAvcSubtypeReopen(qx::RecoveryHost& host);
bool attemptFlvAvcSubtypeRecovery(qx::RecoveryHost& host, std::int64_t pos);
bool attemptFlvStreamExplosionRecovery(qx::RecoveryHost& host);

}  // namespace qxresil
