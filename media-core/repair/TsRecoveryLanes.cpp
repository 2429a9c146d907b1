/*
 * Keeps the recovery PID map, the packet geometry and one window buffer in the host's
 * TsRecoveryLaneState, and decides from them whether a lane's plan may go ahead.
 * ensureTsRecoveryPids fills the map once with an early-stopping scan that reads through the
 * shared head window. When a plan turns up, validateTsRecoveryCandidate first has
 * completeTsPsiScan confirm a provisional map with a full scan; then, if the strict walker made
 * the map, it derives the plan again and checks the bytes to be replaced. The geometry and window
 * caches are keyed by the overlay stamp, so they are refilled once the stamp shows other bytes.
 */
#include "repair/TsRecoveryLanes.hpp"

#include "io/IoSwitches.hpp"
#include "io/ReadUpTo.hpp"
#include "io/RecoveryRegistry.hpp"
#include "io/TsLaneState.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"
#include "repair/TsPsiWalker.hpp"
#include "repair/TsQuickPsiScan.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace qxresil {

namespace {

void closeLanes(TsRecoveryLaneState& s) {
    s.videoPids.clear();
    s.audioPids.clear();
    s.hasVideo = false;
    s.psiValid = false;
    s.psiMap = TsPsiMap{};
    s.adtsPid = -1;
    s.adtsPidResolved = true;
}

bool reject(TsRecoveryLaneState& s, RecoveryPlan& plan) {
    s.clearCarry();
    plan = RecoveryPlan{};
    return false;
}

const char* scanLabel(bool full, bool valid, bool provisional) {
    if (full) return valid ? "补完" : "补完（不可信）";
    if (!valid) return "不可信";
    return provisional ? "早停" : "读满";
}

}  // namespace

void scanTsRecoveryPids(qx::RecoveryHost& host, const qx::PositionalReader& reader, std::int64_t size,
                        const AbortTest* abort, bool full) {
    TsRecoveryLaneState& s = host.tsLaneState();
    try {
        std::int64_t scanned = 0;
        // The strict walker needs a source that is not on a remote volume. The choice is kept in
        // psiWalkerLane, which later decides whether a plan must be derived again.
        const bool strict = host.overlayStamp().source && !host.remoteVolume();
        s.psiWalkerLane = strict;
        if (strict) {
            s.psiMap = tsScanPsi(reader, size, std::min(size, kTsPsiWalkBytes), abort, &scanned, !full);
            s.videoPids = s.psiMap.videoPids;
            s.hasVideo = s.psiMap.hasVideo;
            s.audioPids = s.psiMap.audioPids;
            s.psiValid = s.psiMap.pmtValid;
        } else {
            TsQuickPsi quick = tsQuickPsiScan(reader, size, abort, full);
            // The quick scan makes no TsPsiMap, so one left by an earlier strict scan is emptied
            // rather than kept beside PIDs it did not supply.
            s.psiMap = TsPsiMap{};
            s.videoPids = std::move(quick.videoPids);
            s.audioPids = std::move(quick.audioPids);
            s.psiValid = quick.valid;
            s.hasVideo = s.psiValid && !s.videoPids.empty();
            scanned = quick.scannedBytes;
        }
        // Less than the file's first 8 MiB was read, so the map still needs completing. The quick
        // scan counts whole packets: a file of 1,000,000 bytes with 188-byte packets gives at most
        // 999,972 scanned, and stays provisional even when read to its end.
        s.psiProvisional = !full && s.psiValid && scanned < std::min(size, kTsPsiWalkBytes);
        if (qx::qxDebugEnabled())
            platform::log::printf("[Demux] TS PSI %s@%lldKiB\n", scanLabel(full, s.psiValid, s.psiProvisional),
                                  static_cast<long long>(scanned / 1024));
    } catch (const std::bad_alloc&) {
        closeLanes(s);
        // closeLanes marks the ADTS PID as resolved; after a failed allocation it goes back to
        // unresolved.
        s.adtsPidResolved = false;
        s.psiProvisional = false;
    }
}

bool ensureTsRecoveryPids(qx::RecoveryHost& host) {
    TsRecoveryLaneState& s = host.tsLaneState();
    // Without a source nothing is marked as ensured, so a later call that has one still runs the
    // scan.
    if (s.pidsEnsured || !host.overlayStamp().source) return s.psiValid;
    const AbortTest abort = [&host] { return host.aborted(); };
    host.withPatchedFileReader([&](const qx::PositionalReader& reader, std::int64_t size) {
        // The scan stops early in most files: what it reads lies in the head
        // the open-time checks read next, so it reads that head once for them.
        TsLaneSource head = tsOpenHeadSource(host, reader, size, nullptr);
        const qx::PositionalReader fromHead = [&head, &reader](std::int64_t offset, std::uint8_t* buffer,
                                                                std::uint64_t length) -> std::int64_t {
            const std::int64_t end = head.windowStart + head.windowLength;
            if (head.window && offset >= head.windowStart && offset < end) {
                // With the window ending at 1,114,112, a read of 200 bytes at 1,114,000 takes 112
                // bytes from memory and asks the file for the other 88.
                const auto n = static_cast<std::int64_t>(std::min<std::uint64_t>(length, end - offset));
                std::memcpy(buffer, head.window + (offset - head.windowStart), static_cast<std::size_t>(n));
                if (n == static_cast<std::int64_t>(length)) return n;
                // The rest of a read across the window's end comes from the file.
                const std::int64_t more = reader(end, buffer + n, length - static_cast<std::uint64_t>(n));
                // An error or end of file after the window's part must not discard the bytes
                // already copied, so their count is returned.
                return more > 0 ? n + more : n;
            }
            return reader(offset, buffer, length);
        };
        scanTsRecoveryPids(host, fromHead, size, &abort, false);
    });
    s.pidsEnsured = true;
    return s.psiValid;
}

bool completeTsPsiScan(qx::RecoveryHost& host, TsRecoveryLane lane, std::int32_t pid) {
    TsRecoveryLaneState& s = host.tsLaneState();
    if (!s.psiProvisional) return true;
    // Copied before the full scan overwrites the state, as the comparison below needs the
    // provisional answer.
    const auto video = s.videoPids;
    const auto audio = s.audioPids;
    const AbortTest abort = [&host] { return host.aborted(); };
    bool scanned = false;
    const bool ran = host.withPatchedFileReader([&](const qx::PositionalReader& reader, std::int64_t size) {
        scanTsRecoveryPids(host, reader, size, &abort, true);
        scanned = true;
    });
    // Cleared whatever the outcome, so the next candidate does not start the full scan again.
    s.psiProvisional = false;
    // The callback may not have run, and a scan cut off by an abort proves nothing even if its
    // PIDs match; neither counts as agreement.
    const bool agreed = ran && scanned && !host.aborted() && s.psiValid && s.videoPids == video && s.audioPids == audio;
    if (qx::qxDebugEnabled())
        platform::log::printf("[DemuxPlan] 候选触发 ts-psi %s\n",
                              agreed           ? "与临时结论一致"
                              : ran && scanned ? "与临时结论不符：拒绝候选、车道关闭"
                                               : "补完未完成（中止/源已变）：拒绝候选、车道关闭");
    if (!agreed) {
        closeLanes(s);
        return false;
    }
    if (lane == TsRecoveryLane::adts) {
        const auto found = s.audioPids.find(pid);
        return found != s.audioPids.end() && found->second == 0x0F;
    }
    return s.hasVideo;
}

bool validateTsRecoveryCandidate(qx::RecoveryHost& host, RecoveryPlan& plan, TsRecoveryLane lane,
                                 std::int64_t examinedEnd, std::int32_t pid, std::int64_t* outValue) {
    TsRecoveryLaneState& s = host.tsLaneState();
    if (!completeTsPsiScan(host, lane, pid)) return reject(s, plan);
    // Without the strict walker there is no TsPsiMap to compare a window against: the plan passes
    // unchanged, and neither outValue nor the carry is touched.
    if (!s.psiWalkerLane) return true;
    const qx::ReadSourceView view = host.captureReadSourceView();
    if (!view.read || !view.alive || view.size < 1) return reject(s, plan);
    const AbortTest aborted = [&host] { return host.aborted(); };
    TsRevalidation r = tsRevalidateTsPlan(view.read, view.size, view.alive, aborted, s.psiMap, plan, lane, examinedEnd,
                                          pid, s.revalidations, &platform::clock::uptimeMicros);
    // The order matters: empty() catches a null transaction before it is dereferenced, and the
    // re-read of the replaced bytes comes last, closest to the plan's use.
    if (r.empty() || !r.transaction->alive() || !tsPriorBytesHold(r)) return reject(s, plan);
    plan.patches = std::move(r.plan.patches);
    plan.kind = std::move(r.plan.kind);
    plan.evidence = std::move(r.plan.evidence);
    plan.ignoreFlvPrevTag = r.plan.ignoreFlvPrevTag;
    plan.firstOffset = r.plan.firstOffset;
    plan.lastOffset = r.plan.lastOffset;
    if (outValue) *outValue = r.outValue;
    s.clearCarry();
    return true;
}

TsGeometry tsLaneGeometry(qx::RecoveryHost& host, const qx::PositionalReader& reader, std::int64_t size) {
    TsRecoveryLaneState::GeometryCache& cache = host.tsLaneState().geometryCache;
    const OverlayStamp stamp = host.overlayStamp();
    if (cache.valid && cache.stamp.sameBytes(stamp)) return cache.geometry;
    cache.geometry = tsDetectGeometry(reader, 0, size);
    cache.stamp = stamp;
    // A failed detection or a missing source is not cached, so the next call detects again.
    cache.valid = stamp.source && cache.geometry.packetSize > 0;
    return cache.geometry;
}

TsLaneSource tsLaneSource(qx::RecoveryHost& host, const qx::PositionalReader& reader, std::int64_t size,
                          std::int64_t from, std::int64_t to, std::int64_t hintEnd, TsGeometry* geometry) {
    TsRecoveryLaneState& s = host.tsLaneState();
    const TsGeometry g = tsLaneGeometry(host, reader, size);
    if (geometry) *geometry = g;
    TsLaneSource source;
    source.reader = reader;
    source.scratch = &s.scratch;
    const OverlayStamp stamp = host.overlayStamp();
    if (!stamp.source || from >= to || from < 0 || g.packetSize <= 0) return source;
    TsRecoveryLaneState::WindowCache& w = s.windowCache;
    // A window cut short by the end of the file or an abort has a smaller length, so a range
    // beyond what was read does not count as covered.
    const bool covers = w.stamp.sameBytes(stamp) && w.start >= 0 && from >= w.start && to <= w.start + w.length;
    if (!covers) {
        // With from 1000, to 5000, hintEnd 9000 and size 8000, the window ends at 8000 and length
        // is 7000. The hint can widen the window but not end it before to.
        const std::int64_t length = std::max<std::int64_t>(std::max(to, std::min(hintEnd, size)) - from, 0);
        if (w.capacity > kTsLaneKeepBuffer && length < w.capacity / 4) {
            w.bytes.reset();
            w.capacity = 0;
        }
        // The old bytes are not kept: a larger buffer is made afresh (with a
        // quarter to spare, as the windows' lengths vary) rather than grown,
        // and never zero-filled (the read fills what is served).
        if (length > w.capacity) {
            // Freed before the new block is taken, so the two buffers are not held together;
            // capacity drops to 0 with it, so it does not describe a buffer that is gone.
            w.bytes.reset();
            w.capacity = 0;
            w.bytes = takeTsWindowBlock(length + length / 4);
            if (w.bytes) w.capacity = w.bytes.get_deleter().capacity;
        }
        // The window is read through the given reader: it shows the patches
        // installed so far and stops at an abort.
        w.start = from;
        // If no block was obtained the length is 0 and the entry covers no range, so the next
        // request tries again.
        w.length = w.bytes ? static_cast<std::int64_t>(readUpTo(reader, from, w.bytes.get(),
                                                                 static_cast<std::size_t>(length)))
                           : 0;
        w.stamp = stamp;
    }
    if (!w.bytes) return source;
    source.window = w.bytes.get();
    source.windowStart = w.start;
    source.windowLength = w.length;
    return source;
}

TsLaneSource tsOpenHeadSource(qx::RecoveryHost& host, const qx::PositionalReader& reader, std::int64_t size,
                              TsGeometry* geometry) {
    const std::int64_t head = std::min(size, kTsOpenHeadBytes);
    return tsLaneSource(host, reader, size, 0, head, head, geometry);
}

}  // namespace qxresil
