// The ASF repairs as the demuxer runs them: the open-time geometry check
// (packet size, then the payload counts and the object fragments of the first
// 64 packets, each plan reopening the source in place) and the read-time
// payload-count and object-fragment repairs, which install their patches and
// replay delivery. Runs on the demux owner's thread; the state they keep is
// the demuxer's (qx::RecoveryHost::asfRepairState).
#include "repair/AsfRepairs.hpp"

#include "io/AsfPayloadCount.hpp"
#include "io/RecoveryRegistry.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <string>

namespace qxresil {

namespace {

// The open-time checks read this many packets from the start.
constexpr std::int64_t kOpenPackets = 64;
// Read time: the payload-count repair reads this far from a mismatch and is
// called at most this often per open file.
constexpr std::int64_t kPayloadRepairSpan = 32LL << 20;
constexpr int kMaxPayloadCountCalls = 8;
// Read time: installed object repairs per open file; bytes pending before a
// scan; a distance past which the tracker starts afresh.
constexpr int kMaxObjectRepairs = 8;
constexpr std::int64_t kObjectScanBatch = 65535;
constexpr std::int64_t kObjectJumpDistance = 4LL << 20;
// A replay after an object repair starts this long before the object.
constexpr std::int64_t kObjectReplayLeadUs = 1000;

std::int64_t openPacketSize(const qx::RecoveryHost& host) {
    const AVFormatContext* ctx = host.formatContext();
    if (!ctx || ctx->packet_size < 1 || ctx->packet_size > static_cast<unsigned>(kAsfMaxPacketSize)) return -1;
    return static_cast<std::int64_t>(ctx->packet_size);
}

// The object-fragment scan over [start, start + span) and, while windows
// find repairs, up to 8 further windows of 1 MiB; the first window's offsets
// and evidence stand, the end offset grows.
RecoveryPlan scanObjectFragments(qx::RecoveryHost& host, const qx::PositionalReader& reader, std::int64_t size,
                                 std::int64_t start, std::int64_t span, AsfObjectTracker& tracker,
                                 std::int64_t& scannedTo, std::int64_t& earliestMs) {
    const std::function<bool()> stop = [&host] { return host.aborted(); };
    std::int64_t scanned = -1;
    RecoveryPlan plan = planAsfObjectFragments(reader, size, start, span, stop, tracker, &scanned, &earliestMs);
    scannedTo = std::max(scannedTo, scanned);
    for (int w = 0; w < kAsfObjectContinuationWindows && !plan.patches.empty() && scannedTo >= 0 &&
                    scannedTo < size && !host.aborted();
         ++w) {
        const std::int64_t from = scannedTo;
        std::int64_t windowEarliest = -1;
        scanned = -1;
        RecoveryPlan more =
            planAsfObjectFragments(reader, size, from, kAsfObjectWindowBytes, stop, tracker, &scanned, &windowEarliest);
        scannedTo = std::max(scannedTo, scanned);
        if (scanned <= from || more.patches.empty()) break;
        plan.patches.insert(plan.patches.end(), more.patches.begin(), more.patches.end());
        plan.lastOffset = std::max(plan.lastOffset, more.lastOffset);
        if (windowEarliest >= 0 && (earliestMs < 0 || windowEarliest < earliestMs)) earliestMs = windowEarliest;
    }
    return plan;
}

bool reopenAtOpen(qx::RecoveryHost& host, const RecoveryPlan& plan) {
    if ((plan.patches.empty() && !plan.stop) || host.aborted()) return false;
    if (!host.reopenInPlace(plan.patches, false, plan.kind, false, true)) return false;
    host.noteOpenRecovery(plan.kind, "ASF 几何修复 " + plan.kind + "：" + plan.evidence);
    return true;
}

}  // namespace

bool tryAsfGeometryReopen(qx::RecoveryHost& host) {
    if (host.aborted()) return false;
    const std::function<bool()> stop = [&host] { return host.aborted(); };
    AsfRepairState& state = host.asfRepairState();
    bool repaired = false;

    RecoveryPlan plan;
    host.withPatchedFileReader(
        [&](const qx::PositionalReader& reader, std::int64_t size) { plan = planAsfPacketSize(reader, size, stop); });
    repaired |= reopenAtOpen(host, plan);

    // The demultiplexer's packet size after any reopen above.
    const std::int64_t packet = openPacketSize(host);
    if (packet < 0 || host.aborted()) return repaired;
    plan = {};
    host.withPatchedFileReader([&](const qx::PositionalReader& reader, std::int64_t size) {
        std::int64_t scanned = -1;
        plan = planAsfPayloadCount(reader, size, 0, packet * kOpenPackets, stop, &scanned);
        state.payloadCheckedTo = std::max(state.payloadCheckedTo, scanned);
    });
    repaired |= reopenAtOpen(host, plan);

    if (host.aborted()) return repaired;
    plan = {};
    host.withPatchedFileReader([&](const qx::PositionalReader& reader, std::int64_t size) {
        std::int64_t earliest = -1;
        plan = scanObjectFragments(host, reader, size, 0, packet * kOpenPackets, state.tracker, state.objectCheckedTo,
                                   earliest);
    });
    repaired |= reopenAtOpen(host, plan);
    return repaired;
}

bool attemptAsfPayloadCountRecovery(qx::RecoveryHost& host, std::int64_t pos) {
    AsfRepairState& state = host.asfRepairState();
    if (++state.payloadCountCalls > kMaxPayloadCountCalls || pos < 0 || host.aborted()) return false;
    const std::function<bool()> stop = [&host] { return host.aborted(); };
    RecoveryPlan plan;
    host.withPatchedFileReader([&](const qx::PositionalReader& reader, std::int64_t size) {
        std::int64_t scanned = -1;
        plan = planAsfPayloadCount(reader, size, pos, kPayloadRepairSpan, stop, &scanned);
        state.payloadCheckedTo = std::max(state.payloadCheckedTo, scanned);
    });
    if (plan.patches.empty() || host.aborted() || !host.installPatches(plan.patches, true)) return false;
    if (host.replayFromRecoveryTarget(host.recoverySeekTargetUs(), "ASF payload 数量修复") != 2) return false;
    host.pushRecoveryEvent("ASF 读时修复 " + plan.kind + "：" + plan.evidence, host.byteToUsGuess(plan.firstOffset),
                           host.byteToUsGuess(plan.lastOffset), -1);
    return true;
}

bool attemptAsfObjectRecovery(qx::RecoveryHost& host, std::int64_t pos, bool atEof) {
    AsfRepairState& state = host.asfRepairState();
    if (host.formatName() != "asf" || state.objectRepairs >= kMaxObjectRepairs || pos < 0 || host.aborted())
        return false;
    const std::int64_t packet = openPacketSize(host);
    if (packet < 0) return false;
    const std::int64_t checkEnd = atEof ? pos : pos + packet;
    const std::int64_t from = std::max<std::int64_t>(state.objectCheckedTo, 0);
    if (state.objectCheckedTo >= checkEnd) return false;
    if (checkEnd - from > kObjectJumpDistance) {
        // Too far behind (a seek, a skipped stretch): start afresh here.
        state.objectCheckedTo = checkEnd;
        state.tracker = AsfObjectTracker{};
        return false;
    }
    if (!atEof && checkEnd - from <= kObjectScanBatch) return false;

    RecoveryPlan plan;
    std::int64_t earliestMs = -1;
    const bool ran = host.withPatchedLocalReader([&](const qx::PositionalReader& reader, std::int64_t size) {
        plan = scanObjectFragments(host, reader, size, from, checkEnd - from, state.tracker, state.objectCheckedTo,
                                   earliestMs);
    });
    if (!ran || plan.patches.empty() || host.aborted()) return false;
    ++state.objectRepairs;
    if (!host.installPatches(plan.patches, true)) return false;

    std::int64_t target = earliestMs >= 0 ? std::max<std::int64_t>(earliestMs * 1000 - kObjectReplayLeadUs, 0) : -1;
    const std::int64_t current = host.recoverySeekTargetUs();
    if (current >= 0 && (target < 0 || current <= target)) target = current;
    if (host.replayFromRecoveryTarget(target, "ASF 媒体对象修复") != 2) return false;
    host.pushRecoveryEvent("ASF 读时修复 " + plan.kind + "：" + plan.evidence, host.byteToUsGuess(plan.firstOffset),
                           host.byteToUsGuess(plan.lastOffset), -1);
    return true;
}

}  // namespace qxresil
