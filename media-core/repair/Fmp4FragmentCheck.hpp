// The fragment anchor checks of a fragmented MP4, run while the file is read.
// Each fragment (a moof and the mdat after it) is checked once against what
// the file says elsewhere, and at most one of two repairs is planned as a
// byte patch over later reads:
//  - "fmp4-tfdt": the video traf's decode time differs by exactly one bit
//    from the fragment's anchor time, on which the segment index (sidx) and
//    the random access box (tfra) agree; it is set back to the anchor. The
//    stored time must have gone back before the fragment or past the start of
//    the next one, and the first samples of every video run must be closed
//    NAL chains without composition offsets.
//  - "fmp4-traf-track": a fragment with no video traf holds a traf of another
//    track whose run is, all of it, closed chains of video NAL units holding
//    a picture; its track_ID becomes the video track's.
//
// The walk over the top-level boxes resumes where the last call left it,
// reads at most 256 box headers per call and stops at the fragment holding
// the packet; a structural break ends checking for the open. Runs of the
// traf-track check are read whole, at most 64 MiB. The state is the
// caller's (one open file, one thread); any thread otherwise.
#pragma once

#include "io/AbortTest.hpp"
#include "io/Fmp4FragmentCheckState.hpp"
#include "io/PositionalReader.hpp"
#include "io/RecoveryPlan.hpp"

#include <cstdint>

namespace qxresil {

inline constexpr int kFmp4CheckMaxBoxesPerCall = 256;
inline constexpr std::int64_t kFmp4CheckMaxRunBytes = 64LL << 20;
inline constexpr std::int64_t kFmp4CheckMaxMoof = 64LL << 20;

// Checks every unchecked fragment from the scan position up to the one whose
// mdat holds packetPos (building the index on the first call); *out is the
// first plan found, or empty.
void planFmp4FragmentCheck(const qx::PositionalReader& reader, std::int64_t fileSize, std::int64_t packetPos,
                           Fmp4FragmentCheckState& state, const AbortTest* abort, RecoveryPlan* out);

}  // namespace qxresil
