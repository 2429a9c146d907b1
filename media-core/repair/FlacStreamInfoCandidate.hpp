// The FLAC stream-information candidate: a corrected STREAMINFO derived from
// the frame headers of the file itself. A FLAC track whose stored STREAMINFO
// contradicts its own frames (a wrong sample size, a maximum block size below
// the frames' block size) cannot be decoded as described; the chain of intact
// frames at the start of the stream says what it should have been.
//
// Threads: runs on the calling thread over its own libavformat context;
// cancellation arrives from any thread through the interrupt context.
#pragma once

#include "io/TrialTypes.hpp"
#include "repair/FlacFrameHeader.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qxtrial {

// The read of the frame chain: 48 frames at most.
inline constexpr Budget kFlacCandidateReadBudget{48, 4096, 32LL << 20, 1'500'000};

// Compares the stored 34-byte STREAMINFO with the headers of a run of intact
// frames (in stream order). The run must use a fixed block size (all but the
// last frame the first one's), consecutive frame numbers from the first, and
// one sample rate, channel count and sample size (not deferred to the
// STREAMINFO). The candidate corrects only the maximum block size and the
// sample size; true exactly when it corrected one of them, with reason
// listing the corrections ("max_blocksize 4096→4608，bps 16→24").
bool buildFlacStreamInfoCandidate(const std::uint8_t* stored, std::size_t storedSize,
                                  const std::vector<qx::FlacFrameHeader>& headers, std::vector<std::uint8_t>& candidate,
                                  std::string& reason);

// Reads the FLAC stream streamIndex of path privately: every packet's frame
// header and CRC-16 must hold, or the read stops and there is no candidate.
// Then builds the candidate from the stream's STREAMINFO and the headers.
// stats: of the read (verdict insufficient unless opening or reading failed
// or was cancelled).
bool flacConfigCandidateForStream(const std::string& path, int streamIndex, std::vector<std::uint8_t>& candidate,
                                  std::string& reason, const InterruptCtx& interrupt, Stats& stats);

}  // namespace qxtrial
