// The FLAC tail scan: the sample number at the end of the last complete frame
// of a FLAC file, found by searching the file's last bytes backwards for a
// frame header whose frame passes its CRC-16. The player core compares it with
// the total STREAMINFO declares to know whether the file is whole.
//
// Pure functions over a buffer holding the file's tail; any thread.
#pragma once

#include "io/FlacStreamInfo.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace qx {

// How much of the file's end is read: one frame-size bound plus room for
// trailing tags, and never more than 2 MiB.
inline constexpr std::int64_t kFlacTailSlackBytes = 16384;
inline constexpr std::int64_t kFlacTailMaxBytes = 2 << 20;
// Frames whose CRC-16 is computed before the search gives up.
inline constexpr int kFlacTailMaxCrcChecks = 4;

// An upper bound on one frame's size: STREAMINFO's maximum frame size when it
// is set and plausible, else the size of an uncompressed frame of the largest
// block plus the largest header and footer.
std::int64_t flacFrameSizeBound(const FlacStreamInfo& info);

// Bytes of the tail to read for a file of fileSize bytes.
std::int64_t flacTailReadLength(const FlacStreamInfo& info, std::int64_t fileSize);

// Searches tail (the last `length` bytes of the file) backwards for the last
// complete frame after setting aside an ID3v1 tag and an APE tag. A frame is
// complete when its CRC-16 closes it at the end of the data or where a later
// header begins (the last frame may have been cut short). At most four
// frames are checked; aborted (may be empty) is asked before each. True with
// the frame's end sample when such a frame exists and agrees with STREAMINFO.
bool flacLastFrameEndSampleInTail(const std::uint8_t* tail, std::size_t length, const FlacStreamInfo& info,
                                  const std::function<bool()>& aborted, std::uint64_t* outSample);

}  // namespace qx
