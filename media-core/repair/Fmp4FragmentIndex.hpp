// The index the fragment anchor checks of a fragmented MP4 work from, built
// once per open: one configuration per trak of the movie box (track id,
// handler, NAL length size, timescale) and, when exactly one track is video,
// that track's fragment time anchors from the top-level segment index boxes
// (sidx) and from the movie fragment random access box (mfra/tfra) at the end
// of the file.
//
// Only box headers and small payloads are read: at most 64 top-level boxes
// per walk, sample entry children of at most 64 KiB, sidx boxes of at most
// 1 MiB, tfra boxes of at most 16 MiB. Every 64-bit file value is added with
// overflow checks; an anchor whose offset or time does not fit is dropped.
// Pure function of the reader; any thread.
#pragma once

#include "io/AbortTest.hpp"
#include "io/Fmp4FragmentCheckState.hpp"
#include "io/PositionalReader.hpp"

#include <cstdint>

namespace qxresil {

inline constexpr int kFmp4IndexMaxTopLevelBoxes = 64;
inline constexpr std::int64_t kFmp4IndexMaxEntryChild = 65536;
inline constexpr std::int64_t kFmp4IndexMinSidx = 32;
inline constexpr std::int64_t kFmp4IndexMaxSidx = 1LL << 20;
inline constexpr std::int64_t kFmp4IndexMaxTfra = 16LL << 20;

// Fills state.tracks, the anchors and the sidx timescale, and sets
// indexBuilt (at once, so a failure is not retried). An abort before the
// movie box leaves the index empty; one during an anchor walk keeps what was
// gathered.
void buildFmp4FragmentIndex(const qx::PositionalReader& reader, std::int64_t fileSize, Fmp4FragmentCheckState& state,
                            const AbortTest* abort);

// The one video track of the list, or null when there is none or more than one.
const Fmp4TrackConfig* onlyVideoTrack(const Fmp4FragmentCheckState& state);

}  // namespace qxresil
