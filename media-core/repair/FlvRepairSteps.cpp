// The FLV repairs as the demuxer runs them: the AVC packet-type check of the
// first MiB at open, the same check over the tags delivery has just passed
// (continued window by window while it finds more), and the DataSize chain
// once the file has grown phantom streams. Each plan reopens the source in
// place. Runs on the demux owner's thread; the state they keep is the
// demuxer's (qx::RecoveryHost::flvRepairState).
#include "repair/FlvRepairs.hpp"

#include "io/IoSwitches.hpp"
#include "io/RecoveryRegistry.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <string>

namespace qxresil {

namespace {

// The open-time check is logged when it repairs or takes longer than this.
constexpr std::int64_t kSlowCheckUs = 2000;

double msSince(std::int64_t t0) { return static_cast<double>(platform::clock::uptimeMicros() - t0) / 1000.0; }

std::string avcText(const RecoveryPlan& plan) {
    return "FLV AVC 标签的 AVCPacketType 与体语法矛盾，候选恢复 " + plan.kind + "：" + plan.evidence;
}

bool isFlv(const qx::RecoveryHost& host) { return host.formatName() == "flv" || host.formatName() == "live_flv"; }

}  // namespace

bool tryFlvAvcSubtypeReopen(qx::RecoveryHost& host) {
    if (!host.formatContext() || !isFlv(host) || host.aborted()) return false;
    FlvRepairState& state = host.flvRepairState();
    const AbortTest abort = [&host] { return host.aborted(); };
    const std::int64_t t0 = platform::clock::uptimeMicros();
    RecoveryPlan plan;
    // The open file's own descriptor serves the read: no path, so a source
    // without local I/O is not read at all.
    const bool read = host.withFileReader(
        std::string(),
        [&](const qx::PositionalReader& reader, std::int64_t size) {
            plan = planFlvAvcSubtype(reader, size, kFlvFirstTag, kFlvAvcWindowBytes, state.avc, abort);
        },
        false);
    if (!read) return false;
    const std::int64_t elapsedUs = platform::clock::uptimeMicros() - t0;
    if (qx::qxDebugEnabled() && (!plan.empty() || elapsedUs > kSlowCheckUs))
        platform::log::printf("[Demux] FLV AVC 标签类型核对（前 1 MiB，%d 个标签）%.1fms: %s %s\n", state.avc.tagsWalked,
                              static_cast<double>(elapsedUs) / 1000.0, plan.empty() ? "无矛盾" : plan.kind.c_str(),
                              plan.evidence.c_str());
    if (plan.empty() || host.aborted()) return false;
    ++state.avcRepairs;
    if (!host.reopenInPlace(plan.patches, false, plan.kind, false, true)) return false;
    host.noteOpenRecovery(plan.kind, avcText(plan));
    return true;
}

bool attemptFlvAvcSubtypeRecovery(qx::RecoveryHost& host, std::int64_t pos) {
    FlvRepairState& state = host.flvRepairState();
    FlvAvcState& avc = state.avc;
    if (pos <= 12 || state.avcRepairs >= kFlvMaxAvcRepairs || pos <= avc.scannedTo || host.aborted()) return false;
    const std::int64_t from = avc.scannedTo;
    if (pos - from > (host.remoteVolume() ? kFlvAvcMaxGapRemote : kFlvAvcMaxGap)) {
        // Delivery jumped (a seek): the tags in between are not walked.
        avc.scannedTo = pos;
        return false;
    }
    // The walk goes on through the bytes delivered so far: the delivery
    // watch (FlvAvcWatch.hpp) takes over again from the next delivery.
    const std::int64_t front = host.deliveredFront();
    const std::int64_t to =
        front > pos && front - from <= (host.remoteVolume() ? kFlvAvcMaxGapRemote : kFlvAvcMaxGap) ? front : pos;
    const AbortTest abort = [&host] { return host.aborted(); };
    RecoveryPlan plan;
    host.withPatchedFileReader([&](const qx::PositionalReader& reader, std::int64_t size) {
        plan = planFlvAvcSubtype(reader, size, from, to - from, avc, abort);
        for (int w = 0; w < kFlvAvcContinuationWindows && !plan.empty() && avc.scannedTo < size && !host.aborted();
             ++w) {
            const std::int64_t at = avc.scannedTo;
            RecoveryPlan more = planFlvAvcSubtype(reader, size, at, kFlvAvcWindowBytes, avc, abort);
            if (avc.scannedTo <= at || more.empty()) break;
            plan.patches.insert(plan.patches.end(), more.patches.begin(), more.patches.end());
            plan.lastOffset = std::max(plan.lastOffset, more.lastOffset);
        }
    });
    if (plan.empty() || host.aborted()) return false;
    ++state.avcRepairs;
    const std::int64_t fromUs = host.byteToUsGuess(plan.firstOffset), untilUs = host.byteToUsGuess(plan.lastOffset);
    if (qx::qxDebugEnabled())
        platform::log::printf("[Demux] FLV AVC 标签类型矛盾（%lld–%lld）：%s → 原地重开\n", static_cast<long long>(from),
                              static_cast<long long>(pos), plan.evidence.c_str());
    if (!host.reopenInPlace(plan.patches, false, plan.kind, false, false)) return false;
    host.pushRecoveryEvent(avcText(plan), fromUs, untilUs, -1);
    return true;
}

bool attemptFlvStreamExplosionRecovery(qx::RecoveryHost& host) {
    const AVFormatContext* ctx = host.formatContext();
    if (!ctx || !isFlv(host) || host.aborted()) return false;
    const FlvRepairState& state = host.flvRepairState();
    const AbortTest abort = [&host] { return host.aborted(); };
    const std::int64_t t0 = platform::clock::uptimeMicros();
    RecoveryPlan plan;
    const bool read = host.withFileReader(
        std::string(),
        [&](const qx::PositionalReader& reader, std::int64_t size) { plan = planFlvDataSize(reader, size, abort); },
        false);
    if (qx::qxDebugEnabled())
        platform::log::printf("[Demux] FLV 流数 %u（打开时 %u）伪轨污染候选计划 %.1fms: %s %s\n", ctx->nb_streams,
                              static_cast<unsigned>(state.streamsAtOpen), msSince(t0),
                              plan.empty() ? "无" : plan.kind.c_str(), plan.evidence.c_str());
    if (!read || plan.empty() || host.aborted()) return false;
    const std::int64_t fromUs = host.byteToUsGuess(plan.firstOffset), untilUs = host.byteToUsGuess(plan.lastOffset);
    if (!host.reopenInPlace(plan.patches, false, plan.kind, true, false)) return false;
    host.pushRecoveryEvent("FLV 伪轨污染候选恢复 " + plan.kind + "：" + plan.evidence, fromUs, untilUs, -1);
    return true;
}

}  // namespace qxresil
