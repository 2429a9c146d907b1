// A small writer of plain MP4 files for the sample-table repair tests: it
// takes the sample description and the samples of a real video-only file (or
// samples made by hand) and lays them out again under tables the test
// chooses: how many samples each chunk holds, where the media start (up to
// past 4 GiB, with the bytes in between left as an empty 'free' box), stco or
// co64, and sample-to-chunk entries that may disagree with the chunks.
#pragma once

#include "io/PositionalReader.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace qxtest {

using Bytes = std::vector<std::uint8_t>;

struct Mp4Samples {
    Bytes stsd;  // the whole stsd box
    std::vector<Bytes> samples;
};

// The stsd box and samples of the first track of a file with an stco table.
Mp4Samples samplesOf(const Bytes& file);

struct Mp4Layout {
    std::vector<std::uint32_t> chunks;                    // samples per chunk
    std::vector<std::array<std::uint32_t, 3>> stsc;       // empty: derived from chunks
    std::uint32_t stscRoom = 0;                           // entry slots; 0: as many as entries
    std::int64_t mediaAt = -1;                            // first sample's offset; -1: right after the mdat header
    bool co64 = false;
};

struct Mp4File {
    struct Segment {
        std::int64_t offset = 0;
        Bytes bytes;
    };
    std::vector<Segment> segments;  // zeros between them
    std::int64_t size = 0;
    std::int64_t stszEntries = 0;  // file offset of the first stsz entry
    std::int64_t offsetEntries = 0;
    std::int64_t stscPayload = 0;
    std::vector<std::int64_t> chunkOffsets;

    Bytes flat() const;                      // the whole file (small ones only)
    qx::PositionalReader reader() const;     // over the segments; the file must outlive it
    void put32(std::int64_t offset, std::uint32_t value);  // edits a segment
};

Mp4File writeMp4(const Mp4Samples& samples, const Mp4Layout& layout);

}  // namespace qxtest
