// The ASF family's per-packet payload check and one-shot object check of the
// read path, and its open-time geometry check.
#include "demux/AsfRecovery.hpp"

#include "demux/ContainerFormat.hpp"
#include "demux/ContainerStepHost.hpp"
#include "demux/LocalFileIO.hpp"
#include "demux/ReadTimeTriggers.hpp"
#include "demux/RepairCalls.hpp"
#include "io/AsfPayloadCount.hpp"
#include "io/PatchOverlay.hpp"
#include "io/PatchedReader.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>

namespace qx {

namespace {

// How far back the payload check reads again for packets the watch did not judge.
constexpr std::int64_t kAsfGapLimit = 64LL << 20, kAsfGapLimitRemote = 4LL << 20;
constexpr int kMaxAsfPacketSize = 65536;

}  // namespace

bool AsfRecovery::checkPayloadCounts(ContainerStepHost& host, const RepairCalls& calls, const AVPacket& pkt) {
    const AVFormatContext* const ctx = host.formatContext();
    LocalFileIO* const io = host.readSource();
    const bool local = io && io->fd() >= 0;
    if (!ctx || !host.containerFormat().asf || !host.resilient() || !local ||
        !asfPacketToJudge(pkt.pos, lastPacketPos, dataStart) || ctx->packet_size < 1 ||
        ctx->packet_size > kMaxAsfPacketSize || host.aborted())
        return false;
    const std::int64_t pos = pkt.pos, packetSize = ctx->packet_size;
    qxresil::AsfRepairState& asf = repairs;
    sampledMax = std::max(sampledMax, pos);
    std::int64_t m = -1;
    if (pos >= asf.payloadCheckedTo) {
        const std::int64_t limit = host.remoteVolume() ? kAsfGapLimitRemote : kAsfGapLimit;
        // The packet read last is judged again when the check stopped before it.
        std::int64_t from =
            asf.payloadCheckedTo == lastPacketPos
                ? asf.payloadCheckedTo
                : std::max(asfExpectedStart(lastPacketPos, packetSize, dataStart), asf.payloadCheckedTo);
        if (from < 0 || from > pos || pos - from > limit) from = pos;
        std::int64_t scanned = -1;
        // The packet watch judged the packets as they were delivered; the
        // file is read again only for a stretch it was not at.
        if (!qxresil::asfWatchJudgedPayloadCounts(asf.watch, io, io->overlayGeneration(), from, pos + packetSize - from,
                                                  m, scanned)) {
            // The header is read once for the patches in force, not for
            // every packet (it may be far larger than the packets read).
            const qxresil::SharedPatchOverlay overlay = io->patchOverlay();
            host.withStoredFileReader([&](const PositionalReader& stored, std::int64_t size) {
                const PositionalReader reader = qxresil::patchedReader(stored, overlay);
                const qxresil::AsfGeometry* geometry =
                    qxresil::cachedAsfGeometry(asf.header, reader, size, overlay ? overlay->list() : nullptr);
                if (!geometry) return;
                const qxresil::RecoveryPlan plan = qxresil::planAsfPayloadCount(
                    reader, size, *geometry, from, pos + packetSize - from, host.abortTest(), &scanned);
                if (!plan.patches.empty()) m = plan.firstOffset >= 0 ? plan.firstOffset : plan.patches.front().offset;
            });
        }
        asf.payloadCheckedTo = std::max(asf.payloadCheckedTo, scanned);
    }
    lastPacketPos = pos;
    maxPacketPos = std::max(maxPacketPos, pos);
    return m >= 0 && calls.ask(&RecoveryRegistry::attemptAsfPayloadCountRecovery, m);
}

bool AsfRecovery::oneShotCheck(ContainerStepHost& host, const RepairCalls& calls, const AVPacket& pkt) {
    return host.containerFormat().asf && calls.ask(&RecoveryRegistry::attemptAsfObjectRecovery, pkt.pos, false);
}

void AsfRecovery::runOpenChecks(ContainerStepHost& host, const RepairCalls& calls) {
    if (host.containerFormat().asf && host.recoveryActive())
        host.runOpenCheck("asf-geom", [&] { calls.ask(&RecoveryRegistry::tryAsfGeometryReopen); });
}

}  // namespace qx
