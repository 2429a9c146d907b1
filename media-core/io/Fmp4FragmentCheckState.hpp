// What the fragment anchor checks of a fragmented MP4 keep for one open file:
// the index built on the first call (track configurations, the video track's
// time anchors from the segment index and the random access box), how far
// the walk over the top-level boxes has gone, which fragments were checked
// and how many plans were made. Kept in the MP4 repair state, reset at every
// open; used on the demux owner's thread only.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_set>
#include <vector>

namespace qxresil {

// One trak of the movie box, in trak order.
struct Fmp4TrackConfig {
    std::uint32_t trackId = 0;
    bool isVideo = false;       // hdlr handler_type "vide"
    bool isAudio = false;       // hdlr handler_type "soun"
    std::int32_t nalLengthSize = 0;  // 1 to 4 from the avcC or hvcC, 0 when there is none
    std::int32_t isHevc = 0;         // 1 when it came from an hvcC
    std::uint32_t timescale = 0;     // mdhd timescale, 0 when unread
};

// Where a fragment starts (its moof) and when, in track timescale units.
struct Fmp4Anchor {
    std::int64_t moofOffset = 0;
    std::int64_t time = 0;
};

// The checks stop after this many plans in one open.
inline constexpr int kFmp4FragmentMaxRepairs = 8;

struct Fmp4FragmentCheckState {
    bool indexBuilt = false;
    std::vector<Fmp4TrackConfig> tracks;
    std::vector<Fmp4Anchor> sidxAnchors;  // top-level sidx boxes indexing the video track, in order
    std::uint32_t sidxTimescale = 0;      // of the last such sidx, 0 when none
    std::vector<Fmp4Anchor> tfraAnchors;  // the video track's tfra in the trailing mfra
    std::int64_t scanPosition = 0;        // where the next call resumes its top-level walk
    std::int64_t checkedUpTo = 0;         // packets before it are not checked; the largest value once over
    std::optional<std::int64_t> pendingMoof;  // a moof whose mdat the walk has not reached yet
    std::unordered_set<std::int64_t> checkedMoofs;
    int repairs = 0;

    void stopChecking() { checkedUpTo = std::numeric_limits<std::int64_t>::max(); }
    bool over() const { return checkedUpTo == std::numeric_limits<std::int64_t>::max(); }
};

}  // namespace qxresil
