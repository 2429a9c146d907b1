// The open-time check "mp4-meta": a movie box that contradicts itself. It
// walks the movie box of a non-fragmented MP4 or MOV file and plans patches
// that rewrite only the contradicting fields:
//  - "mp4-stsc-desc": a track with one sample description whose
//    sample-to-chunk entries name another description index (-> 1);
//  - "mp4-codec-tag": a video sample entry whose FourCC contradicts its only
//    valid configuration record, confirmed by the first sample's bitstream;
//  - "mp4-timescale": a zero media timescale, recomputed from the SPS frame
//    rate and the sample duration, confirmed by the track's duration;
//  - "mp4-time-infer": all sample durations zero, recomputed from the
//    timescale and the SPS frame rate, confirmed by both durations.
// Labels of several repairs are joined by "+" in the order found.
//
// Pure functions of the reader; any thread. Reads are bounded: box headers,
// at most 4,096 stsc and 65,536 stts entries, configuration records of at most
// 64 KiB and one first sample of at most 8 MiB per video track.
#pragma once

#include "io/Mp4BoxParser.hpp"
#include "io/PositionalReader.hpp"
#include "io/RecoveryPlan.hpp"

#include <cstdint>

namespace qx {
class RecoveryHost;
}

namespace qxresil {

RecoveryPlan planMp4MetadataConsistency(const qx::PositionalReader& reader, std::int64_t fileSize,
                                        const AbortTest* abort);

// The first entry of the track's chunk-offset table; -1 when it is empty or unreadable.
std::int64_t firstChunkOffset(const qx::PositionalReader& reader, const Mp4TrackBoxes& track);
// The size of the track's first sample; -1 when there is none or it is unreadable.
std::int64_t firstSampleSize(const qx::PositionalReader& reader, const Mp4TrackBoxes& track);

// The demuxer's check: plans over the file with the installed patches and
// reopens in place with the plan; true when the reopened input was kept.
bool tryMp4MetadataReopen(qx::RecoveryHost& host);

}  // namespace qxresil
