// The access-unit analysis: from one H.264 or HEVC access unit alone, how the
// stream is framed (length-prefixed NAL units with 1 to 4 length bytes, or
// Annex B start codes), which parameter sets it carries, and a decoder
// configuration record built from them. Frame carving without a movie box
// reads a carved run's first access unit with it; the player core rebuilds
// the extradata of a stream whose configuration record is malformed or does
// not match its packets.
//
// Every framing that explains the whole unit and carries a complete set of
// parameter sets is a candidate, tried in the order 4, 3, 2, 1 length bytes,
// then Annex B. One candidate is taken as it is; several are told apart only
// by what the caller knows of the stream (its extradata, or a framing it has
// established itself), never guessed.
//
// Pure functions of the bytes given: no I/O, no shared state. Any thread.
// Linear in the unit's size: at most 64 RBSP bytes per slice or PPS header
// and 160 per SPS are read.
#pragma once

#include "io/BitstreamLayout.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qx {

struct H264AccessUnitAnalysis {
    bool ok = false;
    BitstreamLayout layout;
    std::vector<std::uint8_t> configRecord;  // avcC payload, or Annex B parameter sets; only when ok
    std::int32_t spsCount = 0;
    std::int32_t ppsCount = 0;
};

struct HevcAccessUnitAnalysis {
    bool ok = false;
    BitstreamLayout layout;
    std::vector<std::uint8_t> configRecord;  // hvcC payload, or Annex B parameter sets; only when ok
    std::int32_t vpsCount = 0;
    std::int32_t spsCount = 0;
    std::int32_t ppsCount = 0;
};

// The smallest sample looked at.
inline constexpr std::size_t kAccessUnitAnalysisMinBytes = 8;

// extradata: the stream's configuration (a record beginning with byte 1, or
// Annex B parameter sets) or null. It only chooses among several candidate
// framings: a record asks for its length size, no extradata (size 0 or less)
// asks for Annex B, anything else asks for nothing.
H264AccessUnitAnalysis analyzeH264AccessUnit(const std::uint8_t* sample, std::size_t length,
                                             const std::uint8_t* extradata, int extradataSize);
HevcAccessUnitAnalysis analyzeHevcAccessUnit(const std::uint8_t* sample, std::size_t length,
                                             const std::uint8_t* extradata, int extradataSize);

// The same analysis for a caller that has already established the framing
// from the stream itself (a carver that walked a whole chain of units with
// one length size): known.kind 1 with its nalLengthSize, or 2, asks for that
// candidate; kind 0 asks for nothing, so only a single candidate is taken.
H264AccessUnitAnalysis analyzeH264AccessUnit(const std::uint8_t* sample, std::size_t length,
                                             const BitstreamLayout& known);
HevcAccessUnitAnalysis analyzeHevcAccessUnit(const std::uint8_t* sample, std::size_t length,
                                             const BitstreamLayout& known);

}  // namespace qx
