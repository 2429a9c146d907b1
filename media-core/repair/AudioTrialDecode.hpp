// The audio trial decode: decodes the start of one audio stream of a file in a
// private libavformat context with its own decoder, optionally with the
// stream's codec private data replaced, and counts clean and damaged output.
// The audio recovery of the player core proves a corrected FLAC STREAMINFO
// with it, and finds out whether another audio track of the file would play.
//
// Threads: runs on the calling thread and touches nothing but its own
// contexts; cancellation arrives from any thread through the interrupt context.
#pragma once

#include "io/TrialTypes.hpp"

#include <cstdint>
#include <string>

namespace qxtrial {

// The trial that proves a FLAC STREAMINFO candidate (at open and in a recovery job).
inline constexpr Budget kFlacCandidateTrialBudget{16, 2048, 32LL << 20, 2'000'000};
// The trial of an alternate audio track.
inline constexpr Budget kAlternateTrackTrialBudget{8, 1024, 16LL << 20, 1'500'000};

// Opens path privately, sets up the decoder of streamIndex (privateData of
// privateSize bytes replaces the stream's codec private data when not null
// and privateSize > 0) and decodes within budget. samples / cleanSamples
// count decoded samples (clean: frames without error or corrupt flags),
// badFrames the flagged frames, sendErrors the refused packets. Verdict:
// evidence (clean samples, no error), rejected (any refused packet or flagged
// frame), insufficient (nothing decoded), or how opening or reading ended.
Stats audioTrialDecode(const std::string& path, int streamIndex, const std::uint8_t* privateData, int privateSize,
                       const Budget& budget, const InterruptCtx& interrupt);

// True when a trial proves its stream decodable as given: evidence, clean
// samples, no refused packet and no flagged frame.
bool audioTrialAccepted(const Stats& stats);

// The one-line description of a trial's statistics for the log: samples and
// clean samples, decode errors, flagged frames, the verdict, packets of the
// stream and in all, megabytes read and milliseconds spent.
std::string describeTrialStats(const Stats& stats);

}  // namespace qxtrial
