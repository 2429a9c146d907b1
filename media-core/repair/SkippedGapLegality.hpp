// The legality of skipped bytes: while an Ogg, Matroska or WebM file plays,
// the demuxer watches the file positions of the packets it delivers, and a
// packet that starts well after the previous read ended leaves a gap. Most
// gaps are normal (blocks of tracks not being played, elements the
// demultiplexer passes over); before a gap is taken for damage and handed to
// the region repair, this test answers whether every byte of it is accounted
// for by valid structure:
//  - Ogg: whole pages with valid CRCs ending exactly at the next packet (a
//    gap of at most 1 MiB);
//  - Matroska: skippable whole elements (Cues, Tags, Void ...), Cluster heads
//    and blocks of tracks that are not played, ending inside the head of the
//    next delivered block (the packet's data begins right after it).
// Every doubt answers not legal, which lets the region repair run.
//
// Pure function of its reader (it fills the demuxer's track cache, at most
// twice per opened file, while that is empty); any thread. A Matroska gap is
// walked through 16-byte element heads only (plus at most 256 bytes of each
// BlockGroup), never reading block payloads, at most 4,096 elements.
#pragma once

#include "io/AbortTest.hpp"
#include "io/PositionalReader.hpp"
#include "io/RecoveryRegistry.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qxresil {

inline constexpr std::int64_t kOggLegalGapBytes = 1 << 20;
inline constexpr int kMkvLegalGapElements = 4096;
inline constexpr std::int64_t kMkvGapHeadBytes = 16;
inline constexpr std::int64_t kMkvGapGroupBytes = 256;

// The track numbers whose blocks may be skipped, from the track entries and
// the demultiplexer's streams: tracks matched to a stream that is not
// played, and tracks the demultiplexer exposes no stream for. False when a
// track and its stream disagree in kind or the streams run out.
bool skippableMkvTracks(const std::vector<MkvTrackRecord>& tracks, const qx::GapQuery& query,
                        std::vector<std::uint64_t>& skippable);

// Whether the block whose payload (from its track number field) is at
// payload[0, length) belongs to a skippable track. False for a track field
// of all ones, one longer than 4 bytes, or too few bytes.
bool blockTrackIsSkippable(const std::vector<std::uint64_t>& skippable, const std::uint8_t* payload,
                           std::size_t length);

// Whether the gap [start, end) of the file is legal skipped data.
bool isLegalSkippedGap(const qx::PositionalReader& reader, std::int64_t fileSize, std::int64_t start,
                       std::int64_t end, const qx::GapQuery& query, const AbortTest* abort);

}  // namespace qxresil
