// What format descriptions read from and build out of parameter sets: the
// sequence parameter set reader and the decoder configuration record writer
// (their own headers), and the decoder configuration inside an MPEG-4 'esds'
// atom.
//
// All functions read only inside the bytes given and refuse malformed input;
// none keeps state.
#pragma once

#include "platform/DecoderConfigRecord.hpp"
#include "platform/SequenceParameterSet.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace platform {

// The DecoderSpecificInfo bytes inside an 'esds' atom (version and flags
// first); nothing when the descriptors are malformed or absent.
std::optional<std::vector<std::uint8_t>> decoderSpecificInfoFromEsds(std::span<const std::uint8_t> esds);

}  // namespace platform
