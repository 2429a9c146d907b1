// The early end-of-file repair: when the demultiplexer ends a file long
// before its bytes run out, the container structure near the delivery front
// is usually damaged. The dispatcher picks the planner of the file's
// container and runs it from the front; the demuxer applies the plan and
// reading goes on. By the first container flag set:
//  - ASF: the payload-count repair over 32 MiB from the larger of the front
//    and the payload counts judged so far (handed back raised);
//  - MP4: the fragment chain repair;
//  - AVI: the chunk-size repair (on files where its whole-chain read is
//    affordable), else the idx1 mask, else the OpenDML index mask;
//  - Ogg: the page CRC repair over 16 MiB from the front;
//  - Matroska: no plan of its own, only the kind "mkv-region", which makes
//    the demuxer run its region recovery from the front to the end.
//  - FLV: the PreviousTagSize repair from the front (taken as a
//    PreviousTagSize position, then as a tag start), else the DataSize
//    repair from the end of the file.
//
// Pure function of its reader; the demux owner's thread.
#pragma once

#include "io/PositionalReader.hpp"
#include "io/RecoveryPlan.hpp"
#include "io/RecoveryRegistry.hpp"

#include <cstdint>
#include <functional>

namespace qxresil {

inline constexpr std::int64_t kEarlyEofAsfSpan = 32LL << 20;
inline constexpr std::int64_t kEarlyEofOggSpan = 16LL << 20;

RecoveryPlan planEarlyEofRepair(const qx::PositionalReader& reader, std::int64_t fileSize,
                                const qx::EarlyEofQuery& query, std::int64_t* front, std::int64_t* asfCheckedTo,
                                const std::function<bool()>& stop);

}  // namespace qxresil
