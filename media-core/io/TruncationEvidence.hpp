// The checks made when a local file ends, to tell a file that simply ends from
// one that was cut short: the stream size an MP3 Xing, Info or VBRI header
// announces, the extent a Matroska Segment declares, and a zero-filled tail
// after the last delivered content (a preallocated file never filled).
//
// Pure functions of a positional reader; any thread. Each reads a bounded
// amount: the MP3 check at most 40 bytes of ID3 headers and 64 bytes of the
// first frame, the Matroska check 80 bytes, the zero tail 32 KiB.
#pragma once

#include "io/PositionalReader.hpp"

#include <cstdint>
#include <functional>

namespace qx {

// The MP3 header check: true when the declared stream size exceeds the bytes
// present after the first frame by more than one sixteenth.
bool mp3HeaderDeclaresTruncation(const PositionalReader& reader, std::int64_t fileSize);

// The Matroska check: true when the Segment's known size exceeds the bytes the
// file holds after the Segment's size field.
bool mkvSegmentExceedsFile(const PositionalReader& reader, std::int64_t fileSize);

// The zero-tail check: true when the last 4 KiB and at least 4 of 7 samples
// spread over [contentEnd, fileSize - 4096) are all zero. Needs 16 KiB or
// more past contentEnd; abort is asked before and after each sample read.
bool zeroFilledTail(const PositionalReader& reader, std::int64_t fileSize, std::int64_t contentEnd,
                    const std::function<bool()>& abort);

}  // namespace qx
