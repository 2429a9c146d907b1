// Matroska files with one FLAC track, written in memory for the lacing
// tests: blocks laced as asked (none, Xiph, fixed-size or EBML), in clusters
// of a few blocks, and FLAC frames to fill them: the fixture FLAC file's own
// frames (which FFmpeg decodes) or small synthetic frames of verbatim 8-bit
// mono samples whose numbers, block sizes and blocking strategy a test picks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qxtest {

using Bytes = std::vector<std::uint8_t>;

enum class Lacing : std::uint8_t { None = 0, Xiph = 1, Fixed = 2, Ebml = 3 };

struct FlacBlock {
    Lacing lacing = Lacing::None;
    std::vector<Bytes> frames;
};

struct MkvFlacFile {
    Bytes bytes;
    std::int64_t firstCluster = -1;
    std::vector<std::int64_t> clusters;  // each Cluster's offset
    std::vector<std::int64_t> payloads;  // each block's payload offset, in order
    std::vector<std::int64_t> flags;     // each block's flags byte offset
    std::vector<std::int64_t> frames;    // each block's first frame offset
};

// The track is number 1; `samplesPerFrame` and `sampleRate` set the blocks'
// timestamps. Another codec than FLAC (an AC-3 file's frames, say) gets no
// private data and two channels; streamInfo is then not used.
MkvFlacFile writeMkvFlac(const Bytes& streamInfo, const std::vector<FlacBlock>& blocks, int blocksPerCluster,
                         int samplesPerFrame, int sampleRate, const std::string& codecId = "A_FLAC");

// A frame of `blockSize` (1 to 65536) 8-bit mono samples at 48 kHz, stored
// verbatim, numbered `number` (a sample number when `variable`).
Bytes syntheticFlacFrame(std::uint64_t number, bool variable, int blockSize, std::uint8_t seed);
// STREAMINFO of the synthetic frames.
Bytes syntheticStreamInfo(int blockSize);

// The fixture FLAC file's STREAMINFO and frames (2 s of 48 kHz stereo in
// 21 frames of 4608 samples, the last one shorter).
struct FlacFrames {
    Bytes streamInfo;
    std::vector<Bytes> frames;
};
FlacFrames fixtureFlacFrames();

}  // namespace qxtest
