// The demuxer's "ps-pes-length" step: where the read path found the chain of
// program-stream structures broken, the lengths the walk proves are laid over
// the file and the read path goes back to the recovery target to read the
// mended stretch again.
#include "repair/PsPesLength.hpp"

#include "io/IoSwitches.hpp"
#include "io/RecoveryRegistry.hpp"
#include "io/TsLaneState.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"
#include "repair/MpegPtsWrap.hpp"

#include <algorithm>
#include <string>

namespace qxresil {

namespace {

// The replay goes back this far before the time stamp found.
constexpr std::int64_t kReplayLeadUs = 1000;

}  // namespace

bool attemptPsPesRecovery(qx::RecoveryHost& host, std::int64_t offset) {
    if (!host.formatContext() || !host.overlayStamp().source || offset < 0 || host.aborted()) return false;
    const std::int64_t startUs = platform::clock::uptimeMicros();
    const AbortTest abort = [&host] { return host.aborted(); };
    RecoveryPlan plan;
    std::int64_t pts = -1;
    host.withPatchedFileReader([&](const qx::PositionalReader& reader, std::int64_t size) {
        plan = planPsPesLength(reader, size, offset, &abort);
        if (!plan.empty()) pts = psVideoPtsBefore(reader, plan.firstOffset);
    });
    if (qx::qxDebugEnabled())
        platform::log::printf("[Demux] PS PES 长度与后继矛盾（@%lld）候选计划 %.1fms: %s %s\n",
                              static_cast<long long>(offset),
                              static_cast<double>(platform::clock::uptimeMicros() - startUs) / 1000.0,
                              plan.empty() ? "无" : plan.kind.c_str(), plan.evidence.c_str());
    if (plan.empty() || host.aborted()) return false;
    const std::int64_t fromUs = host.byteToUsGuess(plan.firstOffset);
    const std::int64_t untilUs = host.byteToUsGuess(plan.lastOffset);
    if (!host.installPatches(plan.patches, true)) return false;
    const std::string note = "PS 补丁 " + std::to_string(plan.patches.size()) + " 处已装入";
    // The damaged PES may belong to the picture in hand, not delivered yet:
    // the replay goes back at least to the time stamp of the video PES that
    // precedes it, taken across the wrap the stream may have crossed since
    // its first one (a stamp just past the wrap would otherwise send the
    // replay back to the start of the file).
    std::int64_t target = host.recoverySeekTargetUs();
    pts = unwrapMpegPts(pts, selectedVideoFirstPts(host));
    if (pts >= 0) {
        const std::int64_t ptsUs = std::max<std::int64_t>(0, pts * 100 / 9 - kReplayLeadUs);
        if (target < 0 || ptsUs < target) target = ptsUs;
    }
    if (host.replayFromRecoveryTarget(target, note) != 2) return false;
    host.pushRecoveryEvent("PS PES 长度候选恢复 " + plan.kind + "：" + plan.evidence, fromUs, untilUs, -1);
    return true;
}

}  // namespace qxresil
