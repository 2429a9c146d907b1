// The ASF repairs as the demuxer runs them: the open-time geometry check
// (packet size, then the payload counts and the object fragments of the first
// 64 packets, each plan reopening the source in place) and the read-time
// payload-count and object-fragment repairs, which install their patches and
// replay delivery. The read-time repairs act on what the packet watch
// (AsfPacketWatch.hpp) found in the delivered bytes and read the file again
// only for a contradiction or a stretch the watch was not at. Runs on the
// demux owner's thread; the state they keep is the demuxer's
// (qx::RecoveryHost::asfRepairState).
#include "repair/AsfRepairs.hpp"

#include "io/AsfPayloadCount.hpp"
#include "io/AsfPackets.hpp"
#include "io/IoSwitches.hpp"
#include "io/RecoveryRegistry.hpp"
#include "io/TsLaneState.hpp"
#include "platform/Clock.hpp"
#include "repair/AsfPacketWatch.hpp"
#include "platform/Log.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cstring>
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
constexpr int kMaxObjectRepairs = kAsfMaxObjectRepairs;
constexpr std::int64_t kObjectScanBatch = 65535;
constexpr std::int64_t kObjectJumpDistance = 4LL << 20;
// A replay after an object repair starts this long before the object.
constexpr std::int64_t kObjectReplayLeadUs = 1000;
// The open-time checks are logged when they repair or take longer than this.
constexpr std::int64_t kSlowCheckUs = 2000;

// The leads of the notes and events; the plan's kind and evidence follow.
constexpr const char* kPacketSizeLead = "ASF 包长字段与 Data 范围矛盾，候选恢复 ";
constexpr const char* kPayloadCountLead = "ASF 包内 payload 数量与长度链矛盾，候选恢复 ";
constexpr const char* kPayloadCountOpenLead = "ASF 包内 payload 数量与长度链矛盾（打开时抽样），候选恢复 ";
constexpr const char* kObjectLead = "ASF 媒体对象的大小副本 / 片段偏移与其余片段矛盾，候选恢复 ";
constexpr const char* kObjectOpenLead = "ASF 媒体对象的大小副本 / 片段偏移与其余片段矛盾（打开时核对），候选恢复 ";

std::int64_t usSince(std::int64_t t0) { return platform::clock::uptimeMicros() - t0; }
double ms(std::int64_t us) { return static_cast<double>(us) / 1000.0; }
std::string planText(const char* lead, const RecoveryPlan& plan) { return lead + plan.kind + "：" + plan.evidence; }

std::int64_t openPacketSize(const qx::RecoveryHost& host) {
    const AVFormatContext* ctx = host.formatContext();
    if (!ctx || ctx->packet_size < 1 || ctx->packet_size > static_cast<unsigned>(kAsfMaxPacketSize)) return -1;
    return static_cast<std::int64_t>(ctx->packet_size);
}

// The object-fragment scan over [start, start + span) and, while windows
// find repairs, up to 8 further windows of 1 MiB; the first window's offsets
// and evidence stand, the end offset grows.
void continueObjectScan(qx::RecoveryHost& host, const qx::PositionalReader& reader, std::int64_t size,
                        const AsfGeometry& geometry, AsfObjectTracker& tracker, RecoveryPlan& plan,
                        std::int64_t& scannedTo, std::int64_t& earliestMs);

RecoveryPlan scanObjectFragments(qx::RecoveryHost& host, const qx::PositionalReader& reader, std::int64_t size,
                                 const AsfGeometry& geometry, std::int64_t start, std::int64_t span,
                                 AsfObjectTracker& tracker, std::int64_t& scannedTo, std::int64_t& earliestMs) {
    const std::function<bool()> stop = [&host] { return host.aborted(); };
    std::int64_t scanned = -1;
    RecoveryPlan plan =
        planAsfObjectFragments(reader, size, geometry, start, span, stop, tracker, &scanned, &earliestMs);
    scannedTo = std::max(scannedTo, scanned);
    continueObjectScan(host, reader, size, geometry, tracker, plan, scannedTo, earliestMs);
    return plan;
}

// While the plan holds repairs: up to 8 further windows of 1 MiB from
// scannedTo, each appending its repairs, until one finds none.
void continueObjectScan(qx::RecoveryHost& host, const qx::PositionalReader& reader, std::int64_t size,
                        const AsfGeometry& geometry, AsfObjectTracker& tracker, RecoveryPlan& plan,
                        std::int64_t& scannedTo, std::int64_t& earliestMs) {
    const std::function<bool()> stop = [&host] { return host.aborted(); };
    std::int64_t scanned = -1;
    for (int w = 0; w < kAsfObjectContinuationWindows && !plan.patches.empty() && scannedTo >= 0 &&
                    scannedTo < size && !host.aborted();
         ++w) {
        const std::int64_t from = scannedTo;
        std::int64_t windowEarliest = -1;
        scanned = -1;
        RecoveryPlan more = planAsfObjectFragments(reader, size, geometry, from, kAsfObjectWindowBytes, stop, tracker,
                                                   &scanned, &windowEarliest);
        scannedTo = std::max(scannedTo, scanned);
        if (scanned <= from || more.patches.empty()) break;
        plan.patches.insert(plan.patches.end(), more.patches.begin(), more.patches.end());
        plan.lastOffset = std::max(plan.lastOffset, more.lastOffset);
        if (windowEarliest >= 0 && (earliestMs < 0 || windowEarliest < earliestMs)) earliestMs = windowEarliest;
    }
}

bool reopenAtOpen(qx::RecoveryHost& host, const RecoveryPlan& plan, const char* lead) {
    if ((plan.patches.empty() && !plan.stop) || host.aborted()) return false;
    if (!host.reopenInPlace(plan.patches, false, plan.kind, false, true)) return false;
    host.noteOpenRecovery(plan.kind, planText(lead, plan));
    return true;
}

}  // namespace

bool tryAsfGeometryReopen(qx::RecoveryHost& host) {
    if (host.aborted()) return false;
    const std::function<bool()> stop = [&host] { return host.aborted(); };
    AsfRepairState& state = host.asfRepairState();
    bool repaired = false;

    RecoveryPlan plan;
    std::int64_t t0 = platform::clock::uptimeMicros();
    host.withPatchedFileReader(
        [&](const qx::PositionalReader& reader, std::int64_t size) { plan = planAsfPacketSize(reader, size, stop); });
    std::int64_t elapsed = usSince(t0);
    if (qx::qxDebugEnabled() && (!plan.empty() || elapsed > kSlowCheckUs))
        platform::log::printf("[Demux] ASF 包几何 %.2fms: %s %s\n", ms(elapsed), plan.empty() ? "一致" : plan.kind.c_str(),
                              plan.evidence.c_str());
    repaired |= reopenAtOpen(host, plan, kPacketSizeLead);

    // The demultiplexer's packet size after any reopen above.
    const std::int64_t packet = openPacketSize(host);
    AsfPacketWatch& watch = state.watch;
    // From here on a new source or overlay is a repair's, not another attempt of the open.
    watch.opening = false;
    if (packet < 0 || host.aborted()) return repaired;
    // The packet watch followed the open's deliveries from the first packet:
    // where it judged the opening packets, they are not read again.
    const OverlayStamp stamp = host.overlayStamp();
    std::int64_t mismatch = -1, judgedTo = -1;
    if (watch.packetSize == packet &&
        asfWatchJudgedPayloadCounts(watch, stamp.source, stamp.generation, 0, packet * kOpenPackets, mismatch,
                                    judgedTo) &&
        mismatch < 0) {
        state.payloadCheckedTo = std::max(state.payloadCheckedTo, judgedTo);
    } else {
        plan = {};
        host.withPatchedFileReader([&](const qx::PositionalReader& reader, std::int64_t size) {
            std::int64_t scanned = -1;
            plan = planAsfPayloadCount(reader, size, 0, packet * kOpenPackets, stop, &scanned);
            state.payloadCheckedTo = std::max(state.payloadCheckedTo, scanned);
        });
        if (qx::qxDebugEnabled() && !plan.empty())
            platform::log::printf("[Demux] ASF 打开时 payload 数量抽样: %s %s\n", plan.kind.c_str(),
                                  plan.evidence.c_str());
        repaired |= reopenAtOpen(host, plan, kPayloadCountOpenLead);
    }

    if (host.aborted()) return repaired;
    plan = {};
    t0 = platform::clock::uptimeMicros();
    host.withPatchedFileReader([&](const qx::PositionalReader& reader, std::int64_t size) {
        std::int64_t earliest = -1;
        AsfGeometry geometry;
        if (!readAsfGeometry(reader, size, geometry)) return;
        // The read-time checks judge the packets delivered from here on (an
        // armed watch on the same grid keeps its run).
        armAsfPacketWatch(state, geometry, size);
        const std::int64_t dataStart = geometry.dataOffset + kAsfDataHeaderSize;
        const std::int64_t openEnd = dataStart + packet * kOpenPackets;
        // The watch fed the tracker while the open delivered and found repairs
        // among the opening packets (repairs only further on are the read-time
        // check's, as they would be without the watch).
        const bool openingRepair =
            std::any_of(watch.objects.patches.begin(), watch.objects.patches.end(),
                        [&](const Patch& p) { return p.offset < openEnd; });
        if (openingRepair) {
            plan = finishAsfObjectPlan(std::move(watch.objects), state.tracker, watch.prerollMs, &earliest);
            watch.objects = {};
            watch.objectsFrom = -1;
            continueObjectScan(host, reader, size, geometry, state.tracker, plan, state.objectCheckedTo, earliest);
            return;
        }
        // The opening packets the tracker was not fed yet (all of them unless
        // the watch followed the open).
        const std::int64_t from = std::max(state.objectCheckedTo, dataStart);
        if (from < openEnd)
            plan = scanObjectFragments(host, reader, size, geometry, from, openEnd - from, state.tracker,
                                       state.objectCheckedTo, earliest);
    });
    elapsed = usSince(t0);
    if (qx::qxDebugEnabled() && (!plan.empty() || elapsed > kSlowCheckUs))
        platform::log::printf("[Demux] ASF 打开时媒体对象片段核对（到 %lld）%.1fms: %s %s\n",
                              static_cast<long long>(state.objectCheckedTo), ms(elapsed),
                              plan.empty() ? "无矛盾" : plan.kind.c_str(), plan.evidence.c_str());
    if (plan.patches.empty() || host.aborted()) return repaired;
    ++state.objectRepairs;
    repaired |= reopenAtOpen(host, plan, kObjectOpenLead);
    return repaired;
}

bool attemptAsfPayloadCountRecovery(qx::RecoveryHost& host, std::int64_t pos) {
    AsfRepairState& state = host.asfRepairState();
    if (++state.payloadCountCalls > kMaxPayloadCountCalls || pos < 0 || host.aborted()) return false;
    const std::function<bool()> stop = [&host] { return host.aborted(); };
    RecoveryPlan plan;
    std::int64_t scanned = -1;
    const std::int64_t t0 = platform::clock::uptimeMicros();
    host.withPatchedFileReader([&](const qx::PositionalReader& reader, std::int64_t size) {
        plan = planAsfPayloadCount(reader, size, pos, kPayloadRepairSpan, stop, &scanned);
        state.payloadCheckedTo = std::max(state.payloadCheckedTo, scanned);
    });
    if (qx::qxDebugEnabled())
        platform::log::printf("[Demux] ASF payload 数量裁决（从 %lld 起，扫到 %lld）%.1fms: %s %s\n",
                              static_cast<long long>(pos), static_cast<long long>(scanned), ms(usSince(t0)),
                              plan.empty() ? "无" : plan.kind.c_str(), plan.evidence.c_str());
    if (plan.patches.empty() || host.aborted() || !host.installPatches(plan.patches, true)) return false;
    if (host.replayFromRecoveryTarget(host.recoverySeekTargetUs(),
                                      "ASF 补丁 " + std::to_string(plan.patches.size()) + " 处已装入") != 2)
        return false;
    host.pushRecoveryEvent(planText(kPayloadCountLead, plan), host.byteToUsGuess(plan.firstOffset),
                           host.byteToUsGuess(plan.lastOffset), -1);
    return true;
}

void watchAsfDelivery(qx::RecoveryHost& host, std::int64_t offset, const std::uint8_t* data, std::int64_t length) {
    AsfRepairState& s = host.asfRepairState();
    if (s.watch.packetSize == 0) {
        // The open's first delivery, before the format is known: the header
        // comes with it, so the watch can follow the packets from the first.
        if (offset != 0 || !host.formatName().empty() || !data || length < 16 ||
            std::memcmp(data, kAsfHeaderGuid.data(), kAsfHeaderGuid.size()) != 0)
            return;
        const qx::ReadSourceView view = host.captureReadSourceView();
        if (!view.usable() || !armAsfPacketWatchAtOpen(s, data, length, view.size)) return;
    }
    const OverlayStamp stamp = host.overlayStamp();
    watchAsfPackets(s, stamp.source, stamp.generation, offset, data, length);
}

bool attemptAsfObjectRecovery(qx::RecoveryHost& host, std::int64_t pos, bool atEof) {
    AsfRepairState& state = host.asfRepairState();
    if (state.objectRepairs >= kMaxObjectRepairs || pos < 0) return false;
    const std::int64_t packet = openPacketSize(host);
    if (packet < 0) return false;
    AsfPacketWatch& watch = state.watch;
    // Steady playback (asked for every packet read): the packet watch fed the
    // tracker past this packet and holds no repair.
    const bool watched = watch.objects.patches.empty();
    const std::int64_t checkEnd = atEof ? pos : pos + packet;
    if (watched && state.objectCheckedTo >= checkEnd) return false;
    if (host.formatName() != "asf" || host.aborted()) return false;
    // At the end of the file: every packet of the Data Object was fed (an
    // index may follow it).
    if (watched && atEof && watch.packetSize != 0 && state.objectCheckedTo >= watch.dataEnd) return false;
    const std::int64_t from = std::max<std::int64_t>(state.objectCheckedTo, 0);
    if (watched && checkEnd - from > kObjectJumpDistance) {
        // Too far behind (a seek, a skipped stretch): start afresh here.
        state.objectCheckedTo = checkEnd;
        state.tracker = AsfObjectTracker{};
        watch.objects = {};
        watch.objectsFrom = -1;
        return false;
    }
    if (watched && !atEof && checkEnd - from <= kObjectScanBatch) return false;

    RecoveryPlan plan;
    std::int64_t earliestMs = -1, scanFrom = from;
    const std::int64_t t0 = platform::clock::uptimeMicros();
    // The file reader on the reading thread copies the packets from the read
    // slots that just fetched them for delivery instead of reading them again
    // through the reader thread; the header is read once per overlay.
    const qxresil::OverlayStamp stamp = host.overlayStamp();
    if (!watched) {
        // The watch's verdicts stand for the packets up to the checked-to
        // offset; the windows after them are read.
        scanFrom = watch.objectsFrom >= 0 ? watch.objectsFrom : from;
        plan = finishAsfObjectPlan(std::move(watch.objects), state.tracker, watch.prerollMs, &earliestMs);
        watch.objects = {};
        watch.objectsFrom = -1;
    }
    const bool ran = host.withPatchedFileReader([&](const qx::PositionalReader& reader, std::int64_t size) {
        const AsfGeometry* geometry =
            cachedAsfGeometry(state.objectHeader, reader, size, stamp.source, stamp.generation);
        if (!geometry) return;
        if (!watched) {
            continueObjectScan(host, reader, size, *geometry, state.tracker, plan, state.objectCheckedTo,
                               earliestMs);
            return;
        }
        // Bytes the watch was not at: up to the packet it is gathering, so
        // it goes on feeding the tracker from there.
        const bool following = watch.next >= 0 && watch.source == stamp.source &&
                               watch.generation == stamp.generation && !atEof;
        const std::int64_t to =
            following ? std::clamp(watch.next, checkEnd, std::max(checkEnd, from + kObjectJumpDistance)) : checkEnd;
        watch.objectsFrom = -1;
        plan = scanObjectFragments(host, reader, size, *geometry, from, to - from, state.tracker,
                                   state.objectCheckedTo, earliestMs);
    });
    if ((!ran && watched) || plan.patches.empty() || host.aborted()) return false;
    ++state.objectRepairs;
    if (!host.installPatches(plan.patches, true)) return false;

    std::int64_t target = earliestMs >= 0 ? std::max<std::int64_t>(earliestMs * 1000 - kObjectReplayLeadUs, 0) : -1;
    const std::int64_t current = host.recoverySeekTargetUs();
    if (current >= 0 && (target < 0 || current <= target)) target = current;
    const std::string reason = "ASF 媒体对象补丁 " + std::to_string(plan.patches.size()) + " 处已装入（" +
                               std::to_string(scanFrom) + "–" + std::to_string(state.objectCheckedTo) + "）" +
                               std::to_string(usSince(t0) / 1000) + "ms：" + plan.evidence;
    if (host.replayFromRecoveryTarget(target, reason) != 2) return false;
    host.pushRecoveryEvent(planText(kObjectLead, plan), host.byteToUsGuess(plan.firstOffset),
                           host.byteToUsGuess(plan.lastOffset), -1);
    return true;
}

}  // namespace qxresil
