// Sequence-header parsing for format descriptions: the picture size (and the
// few fields a configuration record needs) from H.264 and HEVC sequence
// parameter sets, the configuration records built from parameter sets, and
// the decoder configuration inside an MPEG-4 'esds' atom.
//
// All functions read only inside the bytes given and refuse malformed input;
// none keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace platform {

// A parameter set is one NAL unit without start code or length prefix,
// starting with its NAL header.
using ParameterSet = std::span<const std::uint8_t>;

// Limits of the sequence-header fields we accept; larger values are data
// errors, not sizes to allocate or loop over.
inline constexpr std::size_t kMaxParameterSetBytes = 65535;  // a 16-bit size field
inline constexpr int kMaxPictureDimension = 16384;

struct SequenceHeaderInfo {
    int profile = 0;
    int level = 0;
    int chromaFormat = 1;  // 0 mono, 1 4:2:0, 2 4:2:2, 3 4:4:4
    int bitDepthLuma = 8;
    int bitDepthChroma = 8;
    int width = 0;   // displayed (cropped) size
    int height = 0;
    // HEVC only: the 12 bytes of the general profile/tier/level and the
    // sub-layer count, as the configuration record copies them.
    std::uint8_t generalProfileTierLevel[12] = {};
    int maxSubLayers = 1;
    bool temporalIdNesting = false;
};

// Removes emulation-prevention bytes (00 00 03 -> 00 00).
std::vector<std::uint8_t> unescapeRbsp(std::span<const std::uint8_t> nal);

std::optional<SequenceHeaderInfo> parseH264SequenceParameterSet(ParameterSet sps);
std::optional<SequenceHeaderInfo> parseHevcSequenceParameterSet(ParameterSet sps);

// An 'avcC' record: nalUnitLength is 1, 2 or 4; at least one SPS (type 7)
// and one PPS (type 8); nothing on malformed sets.
std::optional<std::vector<std::uint8_t>> buildAvcC(const std::vector<ParameterSet>& sets, int nalUnitLength);
// An 'hvcC' record from VPS, SPS and PPS units (types 32, 33, 34), at least
// one SPS and one PPS.
std::optional<std::vector<std::uint8_t>> buildHvcC(const std::vector<ParameterSet>& sets, int nalUnitLength);

// The DecoderSpecificInfo bytes inside an 'esds' atom (version and flags
// first); nothing when the descriptors are malformed or absent.
std::optional<std::vector<std::uint8_t>> decoderSpecificInfoFromEsds(std::span<const std::uint8_t> esds);

}  // namespace platform
