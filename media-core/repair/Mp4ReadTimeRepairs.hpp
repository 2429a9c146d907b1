// The MP4 repairs the demuxer runs while reading: when packets of the
// selected video stream stop being closed chains of length-prefixed NAL
// units, the fragment run realignment of a fragmented file and the
// sample-table repair of a plain one, and the fragment anchor checks of
// every fragment read, plan patches over the file with the
// installed patches, reopen the source in place with them and report the
// repair as a recovery event. Nothing changes unless the reopen succeeds.
// Runs on the demux owner's thread; the state kept between attempts is the
// host's (qx::RecoveryHost::mp4RepairState), its attempt counters bound how
// often these run.
#pragma once

#include "io/PositionalReader.hpp"
#include "io/ReadSourceView.hpp"
#include "repair/Mp4WindowRepair.hpp"

#include <cstdint>
#include <functional>

namespace qx {
class RecoveryHost;
}

namespace qxresil {

// The window planner's limits as the demuxer hands them over.
inline constexpr std::int64_t kMp4WindowHalfSpan = 4LL << 20;
inline constexpr std::uint64_t kMp4WindowConfirmBytes = 16u << 20;
inline constexpr std::int32_t kMp4WindowTimeMs = 250;

bool attemptFmp4RealignRecovery(qx::RecoveryHost& host, std::int64_t pos);
bool attemptMp4SampleTableRecovery(qx::RecoveryHost& host, std::int64_t pos);
// The fragment anchor checks (Fmp4FragmentCheck.hpp) at a packet's position:
// false at once for a packet before the checked-up-to offset or after 8 plans
// in this open.
bool attemptFmp4FragmentCheck(qx::RecoveryHost& host, std::int64_t pos);
void resetMp4RepairState(qx::RecoveryHost& host);

// The window planner's cancel test: true once the session stops, the view
// reports its source gone or changed, or deadlineUs (platform uptime clock)
// has passed.
std::function<bool()> mp4WindowCancelTest(qx::RecoveryHost& host, const qx::ReadSourceView& view,
                                          std::int64_t deadlineUs);

// The reader that re-reads a window plan's guards through the view: it ends
// with AVERROR_EXIT when cancel fires before or after a read, or when the
// bytes read through it would pass limit; *counter counts them.
qx::PositionalReader mp4WindowConfirmationReader(const std::function<bool()>& cancel, const qx::ReadSourceView& view,
                                                 std::uint64_t limit, std::uint64_t* counter);

// A window result is taken only when planned, not cancelled since, and every
// guard still shows its bytes through the confirmation reader, which may read
// what the planner left of the metadata budget.
bool acceptWindowResult(const mp4window::WindowResult& result, const std::function<bool()>& cancel,
                        const qx::ReadSourceView& view);

}  // namespace qxresil
