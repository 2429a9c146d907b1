// The Matroska FLAC lacing repair ("mkv-flac-lacing"): a Matroska block of a
// FLAC track usually carries several FLAC frames behind a lacing table (Xiph,
// fixed-size or EBML). FLAC frames check themselves (header CRC-8, frame
// CRC-16, frame or sample numbers that run on), so when one bit of the
// lacing table, or of the lacing bits of the block's flags, is damaged, the
// frames the table describes no longer check out, and exactly one single-bit
// change may make every one of them valid again. Each block where exactly one
// change does gets a one-byte patch; a block no change explains, or two
// changes do, is undecided and never patched. AC-3 and E-AC-3 frames check
// themselves too (the stated frame length, CRC-16): their blocks, fixed-size
// laced as a rule, are judged the same way, the lace count included.
//
// Pure functions of their buffer or reader; any thread. A walk is bounded by
// its span, its block limit, 4,096 clusters and 200,000 children per cluster;
// each block is read at most twice. Trials (re-splitting a damaged block for
// each single-bit change) are refused for payloads above 1 MiB, cover the
// lacing table as the block stores it (at most 1,024 bytes) and share a
// budget of 32 MiB of frame CRC and one of 64 MiB of table bytes read per
// walk, so a window full of damaged blocks costs bounded work.
#pragma once

#include "io/AbortTest.hpp"
#include "io/PositionalReader.hpp"
#include "io/RecoveryPlan.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qx {
class RecoveryHost;
}  // namespace qx

namespace qxresil {

// Windows and block limits of the two checks.
inline constexpr std::int64_t kMkvFlacOpenSpan = 4LL << 20;
inline constexpr int kMkvFlacOpenBlocks = 16;
inline constexpr std::int64_t kMkvFlacReadSpan = 8LL << 20;
inline constexpr int kMkvFlacReadBlocks = 512;
// Payloads outside [8 bytes, 8 MiB] are not looked at.
inline constexpr std::size_t kFlacLacingMinPayload = 8;
inline constexpr std::size_t kFlacLacingMaxPayload = 8 << 20;
// A damaged block above this is judged as it stands only: FLAC frames are
// small, so a real laced block is far below it.
inline constexpr std::size_t kFlacLacingTrialMaxPayload = 1 << 20;
// Frame bytes the trials of one walk may CRC-check in all.
inline constexpr std::int64_t kFlacLacingTrialCrcBudget = 32LL << 20;
// Bytes from the flags byte on whose bits are tried at most: the flags, the
// lace count and the lace sizes as the stored table reaches (a Xiph table
// spends a byte per 255 bytes of each frame, so four frames of 16 KiB
// already take over 250 bytes).
inline constexpr std::size_t kFlacLacingTrialBytes = 1024;
// Lacing table bytes the trials of one walk may read in all.
inline constexpr std::int64_t kFlacLacingTrialTableBudget = 64LL << 20;

// The header values of the last frame verified on a track.
struct FlacStreamState {
    std::int32_t blockSize = 0;
    std::int32_t sampleRate = 0;
    std::int32_t channels = 0;
    std::int32_t bitsPerSample = 0;
    bool variableBlockSize = false;
    std::int64_t number = 0;  // frame number, or sample number with a variable block size
    std::int64_t headerLength = 0;
};

struct FlacLacingStats {
    std::int32_t checkedBlocks = 0;
    std::int32_t passedBlocks = 0;
    std::int32_t undecidedBlocks = 0;
    std::int64_t resumePosition = -1;  // where the walk stopped
};

// What the trials of a walk may cost: the largest payload tried, the frame
// bytes they may CRC-check and the lacing table bytes they may read in all
// (what is left of each).
struct FlacTrialBounds {
    std::size_t maxPayload = kFlacLacingTrialMaxPayload;
    std::int64_t crcBudget = kFlacLacingTrialCrcBudget;
    std::int64_t tableBudget = kFlacLacingTrialTableBudget;
};

// A one-byte change of a block payload.
struct FlacLacingFix {
    std::size_t offset = 0;
    std::uint8_t byte = 0;
};

// Whether payload[0, length), split by the lacing of `flags` (standing for
// the byte at flagsIndex), is a chain of valid FLAC frames ending exactly at
// the payload's end: each header parses with its CRC-8, agrees with the
// state before it (known, or the previous frame's) and numbers on from it; in
// a fixed-blocksize stream only the last frame may be shorter; no frame hides
// the next one; every frame's CRC-16 closes. out receives the last frame's
// state. crcBudget (may be null) is charged the frame bytes CRC-checked; a
// frame it cannot pay for fails the match.
bool flacLacingMatchesFrames(const std::uint8_t* payload, std::size_t length, std::size_t flagsIndex,
                             std::uint8_t flags, const FlacStreamState* known, FlacStreamState& out,
                             std::int64_t* crcBudget = nullptr);

// True when exactly one single-bit change of the lacing bits of the flags
// byte or of the lacing table makes the block match its frames (the table as
// the stored bytes read under the stored lacing, up to kFlacLacingTrialBytes
// from the flags: a flipped bit changes nothing read before it, so that read
// passes the damaged byte too); fix then
// names the byte and out is the state after the block. alreadyValid is set
// (and false returned) when the block matches as it stands. The payload is
// changed during the trials and restored before returning. No trial is made
// on a payload above bounds.maxPayload; bounds.crcBudget is charged the
// trials' frame CRC bytes and bounds.tableBudget the table bytes each trial
// reads (not the check of the block as it stands), and a block they cannot
// pay for gets no fix. Null bounds: the default payload
// limit, no budget.
bool fixFlacLacingBit(std::uint8_t* payload, std::size_t length, std::size_t flagsIndex, const FlacStreamState* known,
                      FlacLacingFix& fix, bool& alreadyValid, FlacStreamState& out, FlacTrialBounds* bounds = nullptr);

// The same for a block of an AC-3 or E-AC-3 track, whose frames check
// themselves as well: every lace one syncframe (E-AC-3: with its dependent
// substream frames) of the length its header states, each with its CRC-16
// closing, all of one sample rate (the
// known one when not 0; rate receives it). The lace count of fixed-size
// lacing, the only field that lacing has, is tried like any table byte.
bool ac3LacingMatchesFrames(const std::uint8_t* payload, std::size_t length, std::size_t flagsIndex,
                            std::uint8_t flags, int knownRate, int& rate);
bool fixAc3LacingBit(std::uint8_t* payload, std::size_t length, std::size_t flagsIndex, int knownRate,
                     FlacLacingFix& fix, bool& alreadyValid, int& rate, FlacTrialBounds* bounds = nullptr);

// Walks the clusters from `start` (a Cluster's offset) over `span` bytes and
// checks every block of the FLAC tracks (and of the AC-3 and E-AC-3 tracks
// of ac3Tracks) until `blockLimit` blocks were checked; one one-byte patch
// per block with a unique fix, in walk order, with kind "mkv-flac-lacing".
// Empty for a negative start or no track. The trials of the whole walk share
// `bounds`.
RecoveryPlan planMkvFlacLacing(const qx::PositionalReader& reader, std::int64_t fileSize, std::int64_t start,
                               std::int64_t span, const std::vector<std::int32_t>& flacTracks, int blockLimit,
                               const AbortTest* abort, FlacLacingStats& stats, FlacTrialBounds bounds = {},
                               const std::vector<std::int32_t>& ac3Tracks = {});

// The repairs as the demuxer runs them (MkvFlacLacingRepairSteps.cpp), over
// its qx::RecoveryHost::mkvFlacRepairState. At open ("mkv-flac"): 16 blocks
// from the first Cluster; a plan reopens the source in place. After an audio
// decode error at pos: 512 blocks from the Cluster holding pos, each 8 MiB
// range once; a plan is installed and delivery replayed. True when repaired.
bool tryMkvFlacLacingReopen(qx::RecoveryHost& host);
bool attemptMkvFlacLacingRecovery(qx::RecoveryHost& host, std::int64_t pos);

}  // namespace qxresil
