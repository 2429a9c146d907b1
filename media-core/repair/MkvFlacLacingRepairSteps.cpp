// The Matroska FLAC lacing repair as the demuxer runs it: the open-time check
// of the first blocks from the first Cluster, whose plan reopens the source in
// place, and the read-time check of the Cluster where an audio packet failed
// to decode, whose plan is installed as patches before delivery is replayed.
// Runs on the demux owner's thread; the state it keeps is the demuxer's
// (qx::RecoveryHost::mkvFlacRepairState).
#include "repair/MkvFlacLacing.hpp"

#include "io/IoSwitches.hpp"
#include "io/MkvFlacRepairState.hpp"
#include "io/MkvParsers.hpp"
#include "io/RecoveryRegistry.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"

#include <algorithm>
#include <string>

namespace qxresil {

namespace {

// The open-time check is logged when it repairs, leaves a block undecided or takes this long.
constexpr std::int64_t kSlowCheckUs = 2001;

std::string recoveredText(const RecoveryPlan& plan) {
    return "Matroska FLAC 块的 lacing 表与帧链矛盾，候选恢复 " + plan.kind + "：" + plan.evidence;
}

// Points into plan.kind, so the result is only good while that plan lives and stays unchanged;
// both callers use it within one printf.
const char* kindOrNone(const RecoveryPlan& plan) { return plan.empty() ? "无补丁" : plan.kind.c_str(); }

// Ranges are half-open: a checked [100, 200) does not overlap [200, 300) but does overlap [199,
// 300).
bool overlapsChecked(const MkvFlacRepairState& state, std::int64_t from, std::int64_t to) {
    return std::any_of(state.checkedRanges.begin(), state.checkedRanges.end(),
                       [&](const auto& range) { return from < range.second && range.first < to; });
}

}  // namespace

// Returns true only once the source has been reopened with the patches. An empty plan, an abort, a
// spent repair budget or a failed read all return false before any reopen is tried.
bool tryMkvFlacLacingReopen(qx::RecoveryHost& host) {
    if (!host.formatContext() || host.aborted() || !host.loadMkvFlacTracks()) return false;
    MkvFlacRepairState& state = host.mkvFlacRepairState();
    // repairCount is shared with the read-time check, so both paths together stay within
    // kMkvFlacMaxRepairs.
    if (state.firstClusterOffset < 0 || state.repairCount >= kMkvFlacMaxRepairs) return false;
    const AbortTest abort = [&host] { return host.aborted(); };
    const std::int64_t startUs = platform::clock::uptimeMicros();
    RecoveryPlan plan;
    FlacLacingStats stats;
    // The plan and the statistics live outside the callback because it has no other way to hand
    // its results back.
    if (!host.withPatchedFileReader([&](const qx::PositionalReader& reader, std::int64_t size) {
            plan = planMkvFlacLacing(reader, size, state.firstClusterOffset, kMkvFlacOpenSpan, state.trackNumbers,
                                     kMkvFlacOpenBlocks, &abort, stats, {}, state.ac3TrackNumbers);
        }))
        return false;
    const std::int64_t elapsedUs = platform::clock::uptimeMicros() - startUs;
    if (qx::qxDebugEnabled() && (!plan.empty() || stats.undecidedBlocks > 0 || elapsedUs >= kSlowCheckUs))
        platform::log::printf("[Demux] MKV FLAC lacing 核对（首簇起 %d 块：%d 通过 / %d 无法裁决）%.1fms: %s %s\n",
                              stats.checkedBlocks, stats.passedBlocks, stats.undecidedBlocks,
                              static_cast<double>(elapsedUs) / 1000.0, kindOrNone(plan), plan.evidence.c_str());
    // Aborting is tested again because the check polls the same flag and may have been cut short;
    // a plan made that way is not acted on.
    if (plan.empty() || host.aborted()) return false;
    // Counted before the reopen, so an attempt that fails uses up budget as well and cannot be
    // repeated without end.
    ++state.repairCount;
    if (!host.reopenInPlace(plan.patches, false, plan.kind, false, false, -1)) return false;
    host.noteOpenRecovery(plan.kind, recoveredText(plan));
    return true;
}

// Returns true only when the patches are installed and delivery has been replayed; false means
// this path did not complete a recovery.
bool attemptMkvFlacLacingRecovery(qx::RecoveryHost& host, std::int64_t pos) {
    if (!host.formatContext() || pos < 0 || host.aborted()) return false;
    MkvFlacRepairState& state = host.mkvFlacRepairState();
    if (state.repairCount >= kMkvFlacMaxRepairs || !host.loadMkvFlacTracks()) return false;
    const AbortTest abort = [&host] { return host.aborted(); };
    const std::int64_t startUs = platform::clock::uptimeMicros();
    RecoveryPlan plan;
    FlacLacingStats stats;
    std::int64_t cluster = -1;
    bool alreadyChecked = false;
    if (!host.withPatchedFileReader([&](const qx::PositionalReader& reader, std::int64_t size) {
            std::int64_t timestamp = -1;
            cluster = qx::findMkvClusterBackward(reader, pos + 1, timestamp, &abort);
            // Without a Cluster the plan stays empty, so the function still logs the attempt (with
            // Cluster -1) and then returns false.
            if (cluster < 0) return;
            const std::int64_t to = cluster + kMkvFlacReadSpan;
            // The test must come before the new range is recorded, or the range would overlap
            // itself. It keeps repeated decode errors in one Cluster from running the same costly
            // check again.
            if (overlapsChecked(state, cluster, to)) {
                alreadyChecked = true;
                return;
            }
            // Recorded before the result is known, so a Cluster that gave no plan is not examined
            // again either. Once the list is full, further ranges are checked without being
            // remembered.
            if (state.checkedRanges.size() < kMkvFlacMaxCheckedRanges) state.checkedRanges.emplace_back(cluster, to);
            plan = planMkvFlacLacing(reader, size, cluster, kMkvFlacReadSpan, state.trackNumbers, kMkvFlacReadBlocks,
                                     &abort, stats, {}, state.ac3TrackNumbers);
        }) ||
        alreadyChecked)
        return false;
    const std::int64_t elapsedUs = platform::clock::uptimeMicros() - startUs;
    if (qx::qxDebugEnabled())
        platform::log::printf(
            "[Demux] 音频解码错误 @%lld → MKV FLAC lacing 核对（簇@%lld 起 %d 块：%d 通过 / %d 无法裁决）%.1fms: %s %s\n",
            static_cast<long long>(pos), static_cast<long long>(cluster), stats.checkedBlocks, stats.passedBlocks,
            stats.undecidedBlocks, static_cast<double>(elapsedUs) / 1000.0, kindOrNone(plan), plan.evidence.c_str());
    if (plan.empty() || host.aborted()) return false;
    ++state.repairCount;
    // The patches have to be in place before the replay, which reads the same bytes again.
    if (!host.installPatches(plan.patches, true)) return false;
    const std::string note = "MKV FLAC lacing 补丁 " + std::to_string(plan.patches.size()) + " 处已装入";
    // Any result other than 2 counts as failure, and then no recovery event is pushed, although
    // the patches stay installed as far as this function goes.
    if (host.replayFromRecoveryTarget(host.recoverySeekTargetUs(), note) != 2) return false;
    host.pushRecoveryEvent(recoveredText(plan), host.byteToUsGuess(plan.firstOffset),
                           host.byteToUsGuess(plan.lastOffset), -1);
    return true;
}

}  // namespace qxresil
