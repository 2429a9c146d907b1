// The demuxer's "ts-pes" check at open and its read-time repair: the video
// PES header planner over the head of the file, then over each stretch the
// read path delivered that the PES header watch (TsPesWatch.hpp) did not
// judge sound, each plan validated by the lanes' gate before it is reopened
// or installed.
#include "repair/TsPesHeaderLength.hpp"

#include "io/IoSwitches.hpp"
#include "io/RecoveryRegistry.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"
#include "repair/MpegPtsWrap.hpp"
#include "repair/TsPesWatch.hpp"
#include "repair/TsRecoveryLanes.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include <algorithm>
#include <string>

namespace qxresil {

namespace {

// A check slower than this is logged even when it finds nothing.
constexpr std::int64_t kSlowCheckUs = 2000;
// The replay goes back this far before the smallest repaired time stamp.
constexpr std::int64_t kReplayLeadUs = 1000;

bool usablePacketSize(std::int32_t size) { return size == 188 || size == 192 || size == 204; }

std::string recoveredText(const RecoveryPlan& plan) {
    return "TS 视频 PES 可选头长度与时间字段 / 填充 / 起始码矛盾，候选恢复 " + plan.kind + "：" + plan.evidence;
}

}  // namespace

bool tryTsPesHeaderReopen(qx::RecoveryHost& host) {
    TsRecoveryLaneState& s = host.tsLaneState();
    if (!host.formatContext() || host.formatName().find("mpegts") == std::string::npos ||
        !host.overlayStamp().source || host.aborted() || s.pesRepairCount >= kTsPesMaxRepairs)
        return false;
    ensureTsRecoveryPids(host);
    if (!s.hasVideo) return false;
    const std::int64_t startUs = platform::clock::uptimeMicros();
    const AbortTest abort = [&host] { return host.aborted(); };
    RecoveryPlan plan;
    std::int64_t scanned = 0;
    host.withPatchedFileReader([&](const qx::PositionalReader& reader, std::int64_t size) {
        TsGeometry g;
        TsLaneSource source = tsOpenHeadSource(host, reader, size, &g);
        if (!usablePacketSize(g.packetSize)) return;
        armTsPesWatch(s, g);
        const std::int64_t window = std::min(kTsPesOpenWindow / g.packetSize * g.packetSize, size);
        plan = planTsPesHeaderStretch(source, g, size, 0, window, s.videoPids, s.pesLastCc, &abort, nullptr,
                                      &scanned);
    });
    s.pesCheckedTo = std::max(s.pesCheckedTo, scanned);
    const std::int64_t elapsedUs = platform::clock::uptimeMicros() - startUs;
    if (qx::qxDebugEnabled() && (!plan.empty() || elapsedUs > kSlowCheckUs))
        platform::log::printf("[Demux] TS 视频 PES 头长核对（前 %lld KiB）%.1fms: %s %s\n",
                              static_cast<long long>(scanned / 1024), static_cast<double>(elapsedUs) / 1000.0,
                              plan.empty() ? "无矛盾" : plan.kind.c_str(), plan.evidence.c_str());
    if (plan.empty() || host.aborted()) return false;
    if (!validateTsRecoveryCandidate(host, plan, TsRecoveryLane::pesHeader, scanned, -1, nullptr)) return false;
    ++s.pesRepairCount;
    if (!host.reopenInPlace(plan.patches, false, plan.kind, false, true, -1)) return false;
    host.noteOpenRecovery(plan.kind, recoveredText(plan));
    return true;
}

bool attemptTsPesHeaderRecovery(qx::RecoveryHost& host, std::int64_t pos, bool force) {
    TsRecoveryLaneState& s = host.tsLaneState();
    // Steady playback costs these comparisons per packet: the watch over the
    // delivered bytes has judged the headers past the packet.
    if (pos < 0 || (!force && s.pesJudgedPast(pos, host.deliveredFront()))) return false;
    if (!host.formatContext() || !host.overlayStamp().source || s.pesRepairCount >= kTsPesMaxRepairs ||
        host.aborted() || (!force && host.readRepairHeld()))
        return false;
    ensureTsRecoveryPids(host);
    if (!s.hasVideo) return false;
    TsGeometry geometry;
    host.withPatchedLocalReader(
        [&](const qx::PositionalReader& reader, std::int64_t size) { geometry = tsLaneGeometry(host, reader, size); });
    const std::int32_t packet = geometry.packetSize;
    if (!usablePacketSize(packet)) {
        s.pesRepairCount = kTsPesMaxRepairs;
        return false;
    }
    armTsPesWatch(s, geometry);
    const std::int64_t position = force ? pos : pos / packet * packet;
    const std::int64_t from = s.pesCheckedTo;
    if (position <= from) return false;
    if (position - from > kTsPesMaxStretch) {
        s.pesCheckedTo = position / packet * packet;
        s.pesLastCc.clear();
        s.pesWatch.restart();
        return false;
    }
    // The stretch delivered and not judged (the watch stopped in it, or
    // delivery got ahead of it after an open or a seek), up to the packet
    // boundary at or after the end of the delivery, so the watch goes on from
    // there; at the end of the file, up to the position given.
    const std::int64_t front = host.deliveredFront();
    const std::int64_t to =
        force ? position
              : std::min((std::max(front, position) + packet - 1) / packet * packet,
                         from + kTsPesMaxStretch / packet * packet);

    const AbortTest abort = [&host] { return host.aborted(); };
    RecoveryPlan plan;
    std::int64_t scanned = from, minPts = -1;
    host.withPatchedLocalReader([&](const qx::PositionalReader& reader, std::int64_t size) {
        const std::int64_t lookahead = kTsPesLookaheadPackets * packet;
        TsLaneSource source =
            tsLaneSource(host, reader, size, from, std::min(to + lookahead, size), to + lookahead, &geometry);
        plan = planTsPesHeaderStretch(source, geometry, size, from, to - from, s.videoPids, s.pesLastCc, &abort,
                                      &minPts, &scanned);
    });
    s.pesCheckedTo = std::max(s.pesCheckedTo, scanned);
    s.pesWatch.restart();
    if (plan.empty() || host.aborted()) return false;

    std::int64_t revalidatedPts = -1;
    if (!validateTsRecoveryCandidate(host, plan, TsRecoveryLane::pesHeader, scanned, -1, &revalidatedPts))
        return false;
    if (revalidatedPts >= 0) minPts = revalidatedPts;
    ++s.pesRepairCount;
    if (!host.installPatches(plan.patches, true)) return false;
    // The replay goes back to the earliest repaired picture when that lies
    // before the delivered streams' position; its 33-bit time stamp is taken
    // across the wrap the stream may have crossed since its first one.
    std::int64_t target = host.recoverySeekTargetUs();
    const std::int64_t pts = unwrapMpegPts(minPts, selectedVideoFirstPts(host));
    if (pts >= 0) {
        const std::int64_t ptsUs = std::max<std::int64_t>(0, av_rescale(pts, 1000000, 90000) - kReplayLeadUs);
        if (target < 0 || ptsUs < target) target = ptsUs;
    }
    const std::string note = "TS 视频 PES 头长补丁 " + std::to_string(plan.patches.size()) + " 处已装入（" +
                             std::to_string(from) + "–" + std::to_string(scanned) + "）：" + plan.evidence;
    if (host.replayFromRecoveryTarget(target, note) != 2) return false;
    host.pushRecoveryEvent(recoveredText(plan), host.byteToUsGuess(plan.firstOffset),
                           host.byteToUsGuess(plan.lastOffset), -1);
    return true;
}

}  // namespace qxresil
