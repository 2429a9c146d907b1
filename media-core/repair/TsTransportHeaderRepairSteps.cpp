// The demuxer's "ts-hdr" check at open and its read-time repair: the
// transport header planner over the head of the file and then over each
// stretch delivered, each plan validated by the lanes' gate before it is
// reopened or installed.
#include "repair/TsTransportHeaderRepair.hpp"

#include "io/IoSwitches.hpp"
#include "io/RecoveryRegistry.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"
#include "repair/TsHeaderWatch.hpp"
#include "repair/TsRecoveryLanes.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <string>

namespace qxresil {

namespace {

bool usablePacketSize(std::int32_t size) { return size == 188 || size == 192 || size == 204; }

std::string recoveredText(const RecoveryPlan& plan) {
    return "TS 传输头与载荷结构矛盾，候选恢复 " + plan.kind + "：" + plan.evidence;
}

const AVCodecParameters* selectedVideo(qx::RecoveryHost& host) {
    const AVFormatContext* ctx = host.formatContext();
    const int v = host.videoIndex();
    return ctx && v >= 0 && static_cast<unsigned>(v) < ctx->nb_streams ? ctx->streams[v]->codecpar : nullptr;
}

}  // namespace

bool tryTsTransportReopen(qx::RecoveryHost& host, bool analyzed) {
    TsRecoveryLaneState& s = host.tsLaneState();
    if (!host.formatContext() || host.formatName().find("mpegts") == std::string::npos || !host.overlayStamp().source ||
        host.aborted() || s.hdrRepairCount >= kTsHdrMaxRepairs)
        return false;
    const AVCodecParameters* video = selectedVideo(host);
    const bool noSize = analyzed && video && video->width == 0;
    const std::int64_t window = noSize ? kTsHdrOpenWindowNoSize : kTsHdrOpenWindow;
    ensureTsRecoveryPids(host);
    if (!noSize && s.hdrWindowChecked && s.hasVideo) {
        const OverlayStamp now = host.overlayStamp();
        if (now.patches == s.hdrCheckedPatchCount && now.generation == s.hdrCheckedGeneration) {
            if (qx::qxDebugEnabled()) platform::log::printf("[Demux] TS 传输头：打开期同窗口已核对\n");
            return false;
        }
    }
    if (!s.hasVideo) {
        s.hdrRepairCount = kTsHdrMaxRepairs;
        return false;
    }

    const std::int64_t startUs = platform::clock::uptimeMicros();
    const AbortTest abort = [&host] { return host.aborted(); };
    RecoveryPlan plan;
    std::int64_t examined = 0, checkedTo = 0;
    host.withPatchedFileReader([&](const qx::PositionalReader& reader, std::int64_t size) {
        // The open window lies in the head the other open-time checks judge
        // too (read once for them all); the larger window of a video without
        // a size reads on past it.
        TsGeometry g;
        TsLaneSource source = tsOpenHeadSource(host, reader, size, &g);
        armTsHeaderWatch(s, g);
        TsHeaderCarry fresh;
        plan = planTsTransportHeaders(source, g.packetSize, g.syncOffset, size, 0, window, s.videoPids, fresh, &abort);
        examined = std::min(window, size);
        // The planner examines whole packets only: the checked offset stays on
        // a packet boundary, where the next stretch's planner can begin.
        checkedTo = g.packetSize > 0 ? examined / g.packetSize * g.packetSize : 0;
        if (plan.patches.empty() && !plan.stop) s.headerCarry = std::move(fresh);
    });
    if (qx::qxDebugEnabled() && (noSize || !plan.empty()))
        platform::log::printf("[Demux] TS 传输头核对（%s，前 %lld KiB）%.1fms: %s %s\n", noSize ? "视频无尺寸" : "打开",
                              static_cast<long long>(window / 1024),
                              static_cast<double>(platform::clock::uptimeMicros() - startUs) / 1000.0,
                              plan.empty() ? "无矛盾" : plan.kind.c_str(), plan.evidence.c_str());

    if (!plan.empty()) {
        if (!validateTsRecoveryCandidate(host, plan, TsRecoveryLane::transportHeader, checkedTo, -1, nullptr))
            return false;
        ++s.hdrRepairCount;
        if (!host.reopenCandidateOrFallBack(plan, analyzed, noSize, "TS 传输头")) return false;
        s.hdrCheckedTo = checkedTo;
        s.headerCarry = {};
        host.noteOpenRecovery(plan.kind, recoveredText(plan) + "（" + std::to_string(plan.patches.size()) + " 字节）");
        if (qx::qxDebugEnabled()) {
            const AVCodecParameters* now = selectedVideo(host);
            platform::log::printf("[Demux] TS 传输头候选生效：%zu 字节，视频 %dx%d\n", plan.patches.size(),
                                  now ? now->width : 0, now ? now->height : 0);
        }
        return true;
    }
    s.hdrCheckedTo = std::max(s.hdrCheckedTo, checkedTo);
    if (!noSize && examined == window) {
        const OverlayStamp now = host.overlayStamp();
        s.hdrWindowChecked = true;
        s.hdrCheckedPatchCount = now.patches;
        s.hdrCheckedGeneration = now.generation;
    }
    return false;
}

bool attemptTsTransportRecovery(qx::RecoveryHost& host, std::int64_t pos, bool force) {
    TsRecoveryLaneState& s = host.tsLaneState();
    TsHeaderWatch& watch = s.headerWatch;
    if (!host.formatContext() || !host.overlayStamp().source || s.hdrRepairCount >= kTsHdrMaxRepairs ||
        host.aborted() || pos < 0)
        return false;
    if (!force && host.readRepairHeld()) return false;
    // The watch over the delivered bytes has judged the headers this far.
    if (!force && s.headersWatchedTo(pos)) return false;
    ensureTsRecoveryPids(host);
    if (!s.hasVideo) {
        s.hdrRepairCount = kTsHdrMaxRepairs;
        return false;
    }
    // The packet size is the one found in the file (the format context reports
    // none for every transport stream): positions and windows follow it.
    TsGeometry geometry;
    host.withPatchedLocalReader(
        [&](const qx::PositionalReader& reader, std::int64_t size) { geometry = tsLaneGeometry(host, reader, size); });
    const std::int32_t packet = geometry.packetSize;
    if (!usablePacketSize(packet)) {
        s.hdrRepairCount = kTsHdrMaxRepairs;
        return false;
    }
    armTsHeaderWatch(s, geometry);
    const std::int64_t position = force ? pos : pos / packet * packet;
    const std::int64_t from = s.hdrCheckedTo;
    // The stretch reaches through the whole packets delivered so far: the
    // watch goes on from its end with the carry the planner leaves.
    const std::int64_t end = std::max(position, watch.walkedTo);
    if (from >= end) return false;
    const std::int64_t span = end - from;
    watch.suspect = false;
    if (span > kTsHdrMaxStretch) {
        s.hdrCheckedTo = end;
        s.headerCarry = {};
        return false;
    }

    const AbortTest abort = [&host] { return host.aborted(); };
    RecoveryPlan plan;
    host.withPatchedLocalReader([&](const qx::PositionalReader& reader, std::int64_t size) {
        TsLaneSource source = tsLaneSource(host, reader, size, from, std::min(end, size),
                                           end + std::max(kTsHdrLookaheadPackets * packet, kTsHdrLookaheadBytes),
                                           &geometry);
        if (from >= 0 && s.hasVideo)
            plan = planTsTransportHeaders(source, geometry.packetSize, geometry.syncOffset, size, from, span,
                                          s.videoPids, s.headerCarry, &abort);
    });
    s.hdrCheckedTo = end;
    if (plan.empty() || host.aborted()) return false;

    if (!validateTsRecoveryCandidate(host, plan, TsRecoveryLane::transportHeader, end, -1, nullptr)) return false;
    ++s.hdrRepairCount;
    if (!host.installPatches(plan.patches, true)) return false;
    const std::string note = "TS 传输头补丁 " + std::to_string(plan.patches.size()) + " 字节已装入（" +
                             std::to_string(from) + "–" + std::to_string(end) + "）：" + plan.evidence;
    if (host.replayFromRecoveryTarget(host.recoverySeekTargetUs(), note) != 2) return false;
    host.pushRecoveryEvent(recoveredText(plan), host.byteToUsGuess(plan.firstOffset),
                           host.byteToUsGuess(plan.lastOffset), -1);
    return true;
}

}  // namespace qxresil
