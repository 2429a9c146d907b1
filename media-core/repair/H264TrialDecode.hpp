// The H.264 trial decode: decodes the first packets of a file's H.264 stream
// with a private demuxer and decoder, optionally with one byte of the file
// replaced, and counts what the decoder made of them. A repair that cannot
// tell from the container bytes which of two readings is right compares the
// trial of the file as stored with the trial of its candidate.
//
// Threads: runs on the calling thread (usually "qx.pps-trial") and touches
// nothing but its own contexts; cancellation arrives from any thread through
// the interrupt context or the caller's flag.
#pragma once

#include "io/TrialTypes.hpp"

#include <atomic>
#include <cstdint>
#include <string>

struct AVPacket;

namespace qxtrial {

// The fixed trial of qx::qxH264TrialDecode: eight H.264 packets are enough
// for the decoder to show whether the slices parse; 512 packets, 32 MiB and
// 1.5 s bound what a file with sparse video or a slow volume may cost.
inline constexpr Budget kH264TrialBudget{8, 512, 32LL << 20, 1'500'000};

// Replaces the byte at file offset patchOffset in pkt when the packet covers
// it (pos <= patchOffset < pos + size). True when the byte was replaced;
// false for a negative offset, a packet without a position that covers it,
// or a packet that cannot be made writable (it is then left unchanged).
bool patchPacketByte(AVPacket* pkt, std::int64_t patchOffset, std::uint8_t patchByte);

// Opens path privately (no options, no stream-information probe, nested
// opens refused, interrupt asked from the open on), decodes the first H.264
// stream with one decoder thread and low delay within budget, patching every
// packet that covers patchOffset (-1: none). frames, badFrames and
// sendErrors count the decoder's output; the verdict is evidence, rejected
// (any refused packet or damaged frame), insufficient, or how reading ended.
Stats h264TrialDecode(const std::string& path, std::int64_t patchOffset, std::uint8_t patchByte,
                      const Budget& budget, const InterruptCtx& interrupt);

// True for the verdicts that judge the bytes (evidence, insufficient,
// rejected); false for a trial that could not open, read or finish.
bool trialReachedJudgement(const Stats& stats);

}  // namespace qxtrial

namespace qx {

// The H.264 trial with kH264TrialBudget and a deadline 1.5 s from now,
// cancelled by `cancel` (read with acquire ordering). Copies frames, damaged
// frames and refused packets out and sets verdictText; true when the trial
// reached a judgement.
bool qxH264TrialDecode(const std::string& path, std::int64_t patchOffset, std::uint8_t patchByte,
                       std::int32_t& frames, std::int32_t& badFrames, std::int32_t& sendErrors,
                       const std::atomic<bool>& cancel, std::string& verdictText);

}  // namespace qx
