// The 33-bit time stamps of MPEG transport and program streams, read from a
// file's bytes, taken across the wrap the stream may have crossed since its
// first one: the replay target of a repair must lie after the stream's start
// when the repaired picture does, as libavformat unwraps what it delivers.
//
// unwrapMpegPts is pure (any thread); selectedVideoFirstPts runs on the
// demuxer's thread.
#pragma once

#include <cstdint>

namespace qx {
class RecoveryHost;
}

namespace qxresil {

// A 33-bit time stamp wraps at this count of 90 kHz ticks.
inline constexpr std::int64_t kMpegPtsWrap = std::int64_t{1} << 33;

// A 90 kHz time stamp taken across the 33-bit wrap when it lies more than
// half the range before the stream's first one (pts as given when either is
// unknown, -1).
std::int64_t unwrapMpegPts(std::int64_t pts, std::int64_t firstPts);

// The first time stamp of the open file's selected video stream in 90 kHz
// ticks, -1 when unknown.
std::int64_t selectedVideoFirstPts(qx::RecoveryHost& host);

}  // namespace qxresil
