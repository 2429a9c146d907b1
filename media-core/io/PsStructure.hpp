// The structures of an MPEG program stream: a start code 00 00 01 with an
// id of 0xB9 or more (the end code, pack headers, system headers and PES
// packets), and the size each one declares. The pack chain walk of the read
// path and the PES length repair size them with the same rules.
//
// Pure functions; any thread.
#pragma once

#include "io/PositionalReader.hpp"

#include <cstdint>

namespace qx {

// The most bytes a structure's size is judged from.
inline constexpr int kPsStructureHeadBytes = 14;

// True when b (at least 4 bytes) begins a program-stream structure.
bool psStartsStructure(const std::uint8_t* b);

// The total size of the structure whose first n bytes (n up to
// kPsStructureHeadBytes, fewer near the end of the file) are head; 0 when no
// structure is recognised. id receives the id byte when a start code is there.
std::int64_t psStructureSizeOf(const std::uint8_t* head, int n, std::uint8_t* id);

// The same for the structure at offset of reader, which must lie within
// [0, end) with at least 4 bytes to spare.
std::int64_t psStructureSize(const PositionalReader& reader, std::int64_t offset, std::int64_t end,
                             std::uint8_t* id);

}  // namespace qx
