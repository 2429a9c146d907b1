// The demuxer's ADTS lane of transport streams: which PID it follows, the
// open-time check "ts-adts" over the head of the file and the read-time
// repair of a stretch delivered that the watch (TsAdtsWatch) did not pass,
// every plan validated by the lanes' gate before it is reopened or installed.
#include "repair/TsAdtsLength.hpp"

#include "io/IoSwitches.hpp"
#include "io/RecoveryRegistry.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"
#include "repair/TsAdtsWatch.hpp"
#include "repair/TsRecoveryLanes.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <string>

namespace qxresil {

namespace {

// The open-time check is logged when it repairs or takes this long.
constexpr std::int64_t kSlowCheckUs = 2001;

bool usablePacketSize(std::int32_t size) { return size == 188 || size == 192 || size == 204; }

std::string recoveredText(const RecoveryPlan& plan) {
    return "TS 音频 ADTS 帧长与后继帧头矛盾，候选恢复 " + plan.kind + "：" + plan.evidence + "（累计 " +
           std::to_string(plan.patches.size()) + " 帧）";
}

// Whole packets within one window, from `from`, capped at the file's end.
std::int64_t windowFrom(std::int64_t from, std::int64_t size, std::int32_t packet) {
    return std::min(kTsAdtsWindowBytes / packet * packet, std::max<std::int64_t>(size - from, 0) / packet * packet);
}

// While the plan holds patches, up to kTsAdtsFurtherWindows more windows
// from *walked, each appending its patches; the first window without any ends.
void planFurtherWindows(qx::RecoveryHost& host, TsLaneSource& source, const TsGeometry& g, std::int64_t size,
                        std::int32_t pid, TsAdtsCarry& carry, const AbortTest& abort, RecoveryPlan& plan,
                        std::int64_t* walked) {
    for (int round = 0; round < kTsAdtsFurtherWindows && !plan.empty() && *walked < size && !host.aborted();
         ++round) {
        const std::int64_t window = windowFrom(*walked, size, g.packetSize);
        if (window < g.packetSize) break;
        RecoveryPlan more = planTsAdtsLength(source, g.packetSize, g.syncOffset, size, *walked, window, pid, carry,
                                             &abort);
        *walked += window;
        if (more.empty()) break;
        plan.patches.insert(plan.patches.end(), more.patches.begin(), more.patches.end());
        plan.lastOffset = std::max(plan.lastOffset, more.lastOffset);
    }
}

}  // namespace

std::int32_t resolveTsAdtsPid(qx::RecoveryHost& host) {
    TsRecoveryLaneState& s = host.tsLaneState();
    if (s.adtsPidResolved) return s.adtsPid;
    const AVFormatContext* ctx = host.formatContext();
    if (!ctx || !host.overlayStamp().source) return -1;
    s.adtsPidResolved = true;
    s.adtsPid = -1;
    const int a = host.audioIndex();
    if (a < 0 || static_cast<unsigned>(a) >= ctx->nb_streams) return -1;
    const AVStream* st = ctx->streams[a];
    ensureTsRecoveryPids(host);
    const auto found = s.audioPids.find(st->id);
    if (!s.psiValid || found == s.audioPids.end() || found->second != 0x0F || !st->codecpar ||
        st->codecpar->codec_id != AV_CODEC_ID_AAC)
        return -1;
    // The packet size is the one found in the file: the format context
    // reports none for transport streams.
    TsGeometry g;
    host.withPatchedLocalReader(
        [&](const qx::PositionalReader& reader, std::int64_t size) { g = tsLaneGeometry(host, reader, size); });
    if (!usablePacketSize(g.packetSize)) return -1;
    s.adtsPid = st->id;
    return s.adtsPid;
}

bool tryTsAdtsReopen(qx::RecoveryHost& host) {
    if (!host.formatContext() || host.formatName().find("mpegts") == std::string::npos ||
        !host.overlayStamp().source || host.aborted())
        return false;
    const std::int32_t pid = resolveTsAdtsPid(host);
    if (pid < 0) return false;
    TsRecoveryLaneState& s = host.tsLaneState();
    const std::int64_t startUs = platform::clock::uptimeMicros();
    const AbortTest abort = [&host] { return host.aborted(); };
    RecoveryPlan plan;
    std::int64_t walked = 0;
    host.withPatchedFileReader([&](const qx::PositionalReader& reader, std::int64_t size) {
        TsGeometry g;
        TsLaneSource source = tsOpenHeadSource(host, reader, size, &g);
        if (!usablePacketSize(g.packetSize)) return;
        const std::int64_t window = windowFrom(0, size, g.packetSize);
        armTsAdtsWatch(s, g);
        plan = planTsAdtsLength(source, g.packetSize, g.syncOffset, size, 0, window, pid, s.adtsCarry, &abort);
        walked = window;
        planFurtherWindows(host, source, g, size, pid, s.adtsCarry, abort, plan, &walked);
    });
    s.adtsCheckedTo = std::max(s.adtsCheckedTo, walked);
    const std::int64_t elapsedUs = platform::clock::uptimeMicros() - startUs;
    if (qx::qxDebugEnabled() && (!plan.empty() || elapsedUs >= kSlowCheckUs))
        platform::log::printf("[Demux] TS ADTS 帧链核对（PID 0x%x，前 %lld KiB）%.1fms: %s %s\n",
                              static_cast<unsigned>(pid), static_cast<long long>(walked / 1024),
                              static_cast<double>(elapsedUs) / 1000.0, plan.empty() ? "无矛盾" : plan.kind.c_str(),
                              plan.evidence.c_str());
    if (plan.empty() || host.aborted()) return false;
    if (!validateTsRecoveryCandidate(host, plan, TsRecoveryLane::adts, walked, pid, nullptr)) return false;
    ++s.adtsRepairCount;
    if (!host.reopenInPlace(plan.patches, false, plan.kind, false, false, -1)) return false;
    host.noteOpenRecovery(plan.kind, recoveredText(plan));
    return true;
}

bool attemptTsAdtsRecovery(qx::RecoveryHost& host, std::int64_t pos, bool force) {
    TsRecoveryLaneState& s = host.tsLaneState();
    if (!host.formatContext() || !host.overlayStamp().source || s.adtsRepairCount >= kTsAdtsMaxRepairs ||
        host.aborted() || pos < 0)
        return false;
    // The watch over the delivered bytes has walked the audio this far.
    const std::int64_t front = host.deliveredFront();
    if (!force && tsAdtsWatchCurrent(s, front)) return false;
    const std::int32_t pid = resolveTsAdtsPid(host);
    if (pid < 0 || (!force && host.readRepairHeld())) return false;
    TsGeometry geometry;
    host.withPatchedLocalReader(
        [&](const qx::PositionalReader& reader, std::int64_t size) { geometry = tsLaneGeometry(host, reader, size); });
    const std::int32_t packet = geometry.packetSize;
    if (!usablePacketSize(packet)) return false;
    armTsAdtsWatch(s, geometry);
    const std::int64_t position = force ? pos : pos / packet * packet;
    const std::int64_t from = s.adtsCheckedTo;
    if (position - from > kTsAdtsMaxGap) {
        s.adtsCheckedTo = position;
        s.adtsCarry = {};
        s.adtsWatch.restart();
        return false;
    }
    // The stretch delivered and not yet walked (the watch stopped in it, or
    // delivery got ahead of it after an open or a seek), up to the packet
    // boundary at or after the end of the delivery, so the watch goes on from
    // there; at the end of the file, the rest of it.
    const std::int64_t delivered = std::max(front, position);
    const std::int64_t to = force ? pos : std::min((delivered + packet - 1) / packet * packet, from + kTsAdtsMaxGap);
    if (to <= from) return false;

    const AbortTest abort = [&host] { return host.aborted(); };
    RecoveryPlan plan;
    std::int64_t walked = from;
    host.withPatchedLocalReader([&](const qx::PositionalReader& reader, std::int64_t size) {
        const std::int64_t end = std::min(to, size);
        if (end <= from) return;
        TsLaneSource source = tsLaneSource(host, reader, size, from, end, end, &geometry);
        plan = planTsAdtsLength(source, geometry.packetSize, geometry.syncOffset, size, from, end - from, pid,
                                s.adtsCarry, &abort);
        walked = end;
        planFurtherWindows(host, source, geometry, size, pid, s.adtsCarry, abort, plan, &walked);
    });
    s.adtsCheckedTo = std::max(s.adtsCheckedTo, walked);
    s.adtsWatch.restart();
    if (plan.empty() || host.aborted()) return false;

    if (!validateTsRecoveryCandidate(host, plan, TsRecoveryLane::adts, walked, pid, nullptr)) return false;
    ++s.adtsRepairCount;
    // Patches past what the demultiplexer has taken from its buffer reach it
    // through a refill of that buffer, without a replay.
    const AVFormatContext* ctx = host.formatContext();
    const std::int64_t taken = ctx && ctx->pb ? avio_tell(ctx->pb) : -1;
    const auto lowest = std::min_element(plan.patches.begin(), plan.patches.end(),
                                         [](const Patch& a, const Patch& b) { return a.offset < b.offset; });
    if (taken >= 0 && lowest != plan.patches.end() && lowest->offset >= taken) {
        if (host.installPatches(plan.patches, lowest->offset < front))
            host.pushRecoveryEvent(recoveredText(plan), host.byteToUsGuess(plan.firstOffset),
                                   host.byteToUsGuess(plan.lastOffset), -1);
        return false;
    }
    if (!host.installPatches(plan.patches, true)) return false;
    const std::string note = "TS ADTS 补丁 " + std::to_string(plan.patches.size()) + " 字节已装入（" +
                             std::to_string(from) + "–" + std::to_string(walked) + "）：" + plan.evidence;
    if (host.replayFromRecoveryTarget(host.recoverySeekTargetUs(), note) != 2) return false;
    host.pushRecoveryEvent(recoveredText(plan), host.byteToUsGuess(plan.firstOffset),
                           host.byteToUsGuess(plan.lastOffset), -1);
    return true;
}

}  // namespace qxresil
