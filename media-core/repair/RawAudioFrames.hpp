// The raw audio frame repair: raw ADTS AAC files and raw AC-3 and E-AC-3
// files are chains of self-delimiting frames, each header stating the length
// of its frame, with the next header exactly there. One flipped bit in a
// length field loses the chain for the demultiplexer. The frame chain is
// walked; a frame whose stated length does not reach the next header gets the
// one-bit correction of its length field that does ("raw-adts-length"), and
// for AC-3 and E-AC-3 only one that the frame's own stored CRC-16 also
// confirms ("raw-ac3-frmsize"). A frame that no unique bit explains is counted
// as undecided and never patched; the walk resynchronises after it. An AC-3
// frame that the chain settles (the next header, of its kind and rate, right
// after its stated length, and no one-bit change of its length field to a
// shorter one that a sync word would confirm) is passed without computing its
// CRC-16: no correction could come of it. Each correction becomes a one-byte patch.
//
// Pure functions of their buffer or reader; any thread. Walks stop after
// 1,000,000 frames; a resynchronisation looks at most 8,192 bytes (ADTS) or
// 4,096 bytes (AC-3) ahead.
#pragma once

#include "io/Mp4BoxParser.hpp"
#include "io/PositionalReader.hpp"
#include "io/RecoveryPlan.hpp"
#include "repair/Ac3SyncframeCheck.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qx {
class RecoveryHost;
}  // namespace qx

namespace qxresil {

inline constexpr int kRawAudioMaxFrames = 1000000;
// The largest ADTS frame (13-bit frame_length) and the next header: a frame
// whose stated length does not reach the next header has its other lengths
// tried only with this much ahead of it, unless the buffer ends the file.
inline constexpr std::size_t kAdtsMaxFrameBytes = 8191;
inline constexpr std::size_t kAdtsJudgedSpan = kAdtsMaxFrameBytes + 7;
inline constexpr std::size_t kAdtsResyncSpan = 8192;
inline constexpr std::size_t kAc3ResyncSpan = 4096;
// What the planner reads past its window so that the last frames in it can be judged.
inline constexpr std::int64_t kAdtsReadMargin = 8208;
inline constexpr std::int64_t kAc3ReadMargin = 4112;
// The longest window one plan reads at once (the demuxer's largest span); a
// caller asking for more goes on from the walked-to offset.
inline constexpr std::int64_t kRawAudioMaxWindow = 16LL << 20;

// Walks the ADTS frames of data[0, length) from its start. atEof: the buffer
// ends where the file does. Each correction is appended to candidates (the
// offset in the buffer of the byte holding the corrected bit, and that byte
// with the bit flipped); consumed receives the bytes walked, undecided the
// frames that could not be judged.
void walkAdtsFrameChain(const std::uint8_t* data, std::size_t length, bool atEof,
                        std::vector<qx::Ac3Repair>& candidates, std::size_t& consumed, int& undecided);

// Walks the raw ADTS (isAdts) or AC-3/E-AC-3 frame chain from start over
// window bytes (read with the margin above, at most to fileSize) and plans a
// one-byte patch per correction, in walk order, with kind "raw-adts-length" or
// "raw-ac3-frmsize". The plan's first offset is the first patch's, its last
// the last patch's end; it is empty when nothing was corrected, when fewer
// than 8 bytes arrived or when the abort test (asked after each read)
// answers true. The window is read in slabs of 64 KiB into one buffer, each
// frame judged on the bytes one read of the whole window would give. checkedTo (may be null) receives the offset up to which the
// chain was walked, start when nothing was walked. abort may be null.
RecoveryPlan planRawAudioFrames(const qx::PositionalReader& reader, std::int64_t fileSize, std::int64_t start,
                                std::int64_t window, bool isAdts, const AbortTest* abort,
                                std::int64_t* checkedTo = nullptr);

// Where a frame chain can be taken up again after a stretch that was not
// walked: the first of the first 65,536 offsets of data[0, length) (while at
// least 16 bytes remain) holding, for ADTS, a valid header whose frame lies in
// the buffer and is followed by a valid header of the same sampling index and
// channel configuration, or, for AC-3 and E-AC-3, a valid header whose stated
// length is at least 8 bytes, has the sync word after it in the buffer and a
// correct CRC-16. -1 when there is none.
std::int64_t findRawAudioResumption(const std::uint8_t* data, std::size_t length, bool isAdts);

// The repairs as the demuxer runs them (RawAudioRepairSteps.cpp), over its
// qx::RecoveryHost::rawAudioRepairState. At open ("raw-audio"): the first
// MiB of the stored bytes is planned and a plan reopens the source in place;
// true when it did. While reading, with the byte position of each delivered
// packet: the chain between the checked-to offset and the packet is planned,
// the patches installed and delivery replayed; true when delivery resumed.
// At most 8 repairs per open file, the one at open included.
bool tryRawAudioFramesReopen(qx::RecoveryHost& host);
bool attemptRawAudioFrameRecovery(qx::RecoveryHost& host, std::int64_t pos);

}  // namespace qxresil
