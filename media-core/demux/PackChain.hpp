// qx::scanPackChain: the MPEG program-stream pack-chain locator. Walks the
// structures of a program stream (pack headers, system headers, PES packets,
// the end code) from one offset to a target packet and finds the PES packet
// whose length field does not lead to the next structure: the one length to
// repair. At most 256 structures per call; reads go through a 128 KiB window
// kept in the caller's scratch, so walking from the last examined packet to
// the next costs one or two reads.
//
// Threads: pure over its reader; the scratch is the caller's.
#pragma once

#include "io/PositionalReader.hpp"

#include <cstdint>
#include <vector>

namespace qx {

struct PackChainScratch {
    std::vector<std::uint8_t> window;
    std::int64_t windowStart = -1;
};

inline constexpr int kPackChainMaxStructures = 256;
inline constexpr std::int64_t kPackChainWindow = 131072;

// The offset of the structure whose length breaks the chain, or -1 for an
// intact chain up to and including the structure at target (and for
// anything the walk cannot judge).
std::int64_t scanPackChain(const PositionalReader& reader, std::int64_t start, std::int64_t target,
                           std::int64_t fileSize, PackChainScratch& scratch);

}  // namespace qx
