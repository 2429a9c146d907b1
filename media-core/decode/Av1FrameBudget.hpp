// The process-wide memory budget for extra AV1 frame contexts. Every software
// AV1 decoder may ask for up to three frame contexts beyond the first (frame
// threading inside dav1d); the sum of what all decoders of the process hold
// stays under a wall derived from the machine's memory, so several players
// and thumbnailers together cannot exhaust it.
//
// Threads: any; one mutex serialises every claim and release, and the total
// is also atomic so diagnostics may read it without the lock.
#pragma once

#include <cstdint>

namespace qx {

// The wall for a machine with this much physical memory: below 4 GiB 128 MiB,
// up to 12 GiB a 32nd of it, above that 384 MiB.
std::int64_t av1MemoryWallForPhysicalBytes(std::uint64_t physicalBytes);
// The wall of this machine (computed once).
std::int64_t av1MemoryWallBytes();
// One frame context: width x height x 11 bytes, doubled for high bit depth.
std::int64_t av1FrameContextBytes(int width, int height, bool highBitDepth);
// Bytes claimed by all decoders of the process.
std::int64_t av1ClaimedBytes();

// Returns a decoder's previous claim (held in *claimBytes, set to 0), then
// claims whole contexts within the wall: at most 3, at most the larger of
// one context and three quarters of the wall, at most what is left. Returns
// the extra contexts granted (0: none, the decoder stays at low delay) and
// leaves the claim in *claimBytes. contextBytes <= 0 only returns the claim.
int av1ClaimExtraFrameContexts(std::int64_t* claimBytes, std::int64_t contextBytes, std::int64_t wallBytes);
// Returns a claim (sets *claimBytes to 0).
void av1ReturnClaim(std::int64_t* claimBytes);

}  // namespace qx
