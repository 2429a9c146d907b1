// The transport and program stream family's read-time triggers (the program
// stream pack chain walk and the PES length repair it asks, the transport
// stream repair, the MPEG-1/2 sequence header check) and the transport
// stream's key-frame interval estimate; the one-shot ADTS and PES header
// checks, and the open's checks.
#include "demux/TsPsRecovery.hpp"

#include "demux/ContainerFormat.hpp"
#include "demux/ContainerStepHost.hpp"
#include "demux/LocalFileIO.hpp"
#include "demux/RepairCalls.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cstdint>

namespace qx {

namespace {

// The PES length repairs a program stream's walk asks at most (one more is asked).
constexpr int kMaxPsRepairs = 15;

bool localSource(const ContainerStepHost& host) {
    const LocalFileIO* io = host.readSource();
    return io && io->fd() >= 0;
}

}  // namespace

void TsPsRecovery::noteKeyframePtsUs(std::int64_t ptsUs) {
    std::int64_t d;
    if (lastKeyUs != INT64_MIN && !__builtin_sub_overflow(ptsUs, lastKeyUs, &d) && d > 0 && d <= kMaxKeyIntervalUs)
        keyIntervalUs = keyIntervalUs <= 0 ? d : keyIntervalUs + (d - keyIntervalUs) / 4;
    lastKeyUs = ptsUs;
}

bool TsPsRecovery::askPesLength(const RepairCalls& calls, std::int64_t pesOffset) {
    if (!calls.active()) return false;
    ++pesAttempts;
    const bool repaired = calls.ask(&RecoveryRegistry::attemptPsPesRecovery, pesOffset);
    if (repaired) ++pesRepairs;
    return repaired;
}

bool TsPsRecovery::walkPackChain(ContainerStepHost& host, const RepairCalls& calls, const AVPacket& pkt) {
    if (!host.containerFormat().mpegPs || !host.resilient() || !localSource(host) ||
        pkt.stream_index != host.videoIndex() || pkt.pos < 0 || pesAttempts > kMaxPsRepairs || host.aborted())
        return false;
    const AVFormatContext* const ctx = host.formatContext();
    const std::int64_t pos = pkt.pos;
    const std::int64_t from = lastPacketPos >= 0 && lastPacketPos < pos ? lastPacketPos : pos;
    // A picture spans several PES packets: the walk goes on through what
    // libavformat has taken, so a broken length inside this very packet
    // is found before the packet is delivered.
    const std::int64_t taken = ctx && ctx->pb ? avio_tell(ctx->pb) : -1;
    const std::int64_t to = std::max(pos, taken);
    // The window is taken anew when the bytes under it changed.
    keepWindowFor(host.overlayStamp());
    std::int64_t q = -1;
    host.withPatchedLocalReader([&](const PositionalReader& reader, std::int64_t size) {
        q = scanPackChain(reader, from, to, size, packScratch);
    });
    lastPacketPos = pos;
    // A repair may lay patches over the bytes the walk's window holds.
    if (q >= 0) packScratch.windowStart = -1;
    if (q >= 0 && askPesLength(calls, q)) {
        lastPacketPos = -1;
        return true;
    }
    return false;
}

bool TsPsRecovery::checkTransport(ContainerStepHost& host, const RepairCalls& calls, const AVPacket& pkt) {
    const int videoIndex = host.videoIndex();
    if (!host.containerFormat().mpegTs || !host.resilient() || !localSource(host) || pkt.pos < 0 ||
        lanes.hdrRepairCount >= qxresil::kTsHdrMaxRepairs || host.aborted() ||
        !(videoIndex < 0 || pkt.stream_index == videoIndex))
        return false;
    // A packet whose headers the delivery watch has judged needs nothing of
    // the repair (which declines it at once): it is not asked.
    if (lanes.headersWatchedTo(pkt.pos)) return false;
    return calls.ask(&RecoveryRegistry::attemptTsTransportRecovery, pkt.pos, false);
}

void TsPsRecovery::checkMpeg2Sequence(ContainerStepHost& host, const RepairCalls& calls, AVPacket& pkt) {
    const ContainerFormat& format = host.containerFormat();
    if (!(format.mpegPs || format.mpegVideo) || !host.resilient() || mpeg2Seq.done ||
        pkt.stream_index != host.videoIndex() || pkt.size <= 11 || !pkt.data || host.aborted())
        return;
    const AVFormatContext* const ctx = host.formatContext();
    const AVStream* st = ctx && pkt.stream_index >= 0 && static_cast<unsigned>(pkt.stream_index) < ctx->nb_streams
                             ? ctx->streams[pkt.stream_index]
                             : nullptr;
    const bool mpeg12 =
        st && st->codecpar &&
        (st->codecpar->codec_id == AV_CODEC_ID_MPEG1VIDEO || st->codecpar->codec_id == AV_CODEC_ID_MPEG2VIDEO);
    if (noteMpeg2VideoPacket(mpeg2Seq, pkt.data, static_cast<std::size_t>(pkt.size), mpeg12))
        calls.ask(&RecoveryRegistry::attemptMpeg2SeqHeaderFix, pkt);
}

bool TsPsRecovery::oneShotCheck(ContainerStepHost& host, const RepairCalls& calls, const AVPacket& pkt) {
    // Both checks judge the selected video stream's packets (any packet without one).
    if (!host.containerFormat().mpegTs || (host.videoIndex() >= 0 && pkt.stream_index != host.videoIndex()))
        return false;
    // A repair whose delivery watch has judged everything delivered, or that
    // has no ADTS audio to follow, declines the packet at once: it is not asked.
    const LocalFileIO* io = host.readSource();
    const std::int64_t front = io ? io->position : -1;
    return (!lanes.adtsWatchCurrent(front) && !lanes.adtsLaneIdle() &&
            calls.ask(&RecoveryRegistry::attemptTsAdtsRecovery, pkt.pos, false)) ||
           (!(pkt.pos >= 0 && lanes.pesJudgedPast(pkt.pos, front)) &&
            calls.ask(&RecoveryRegistry::attemptTsPesHeaderRecovery, pkt.pos, false));
}

void TsPsRecovery::runAnalysedStreamChecks(const RepairCalls& calls, const LabelledCheckRun& run) {
    run("ts-pmt", [&] { calls.ask(&RecoveryRegistry::tryTsPmtReopen, true); });
    run("ts-hdr", [&] { calls.ask(&RecoveryRegistry::tryTsTransportReopen, true); });
}

void TsPsRecovery::runOpenChecks(ContainerStepHost& host, const RepairCalls& calls, bool analyze) {
    // A check may reopen the file: each condition is read again at its check.
    const ContainerFormat& format = host.containerFormat();
    if (analyze && format.mpegTs)
        runAnalysedStreamChecks(
            calls, [&host](const char* label, const std::function<void()>& check) { host.runOpenCheck(label, check); });
    if (format.mpegTs && !analyze && host.recoveryActive()) {
        host.runOpenCheck("ts-psi", [&] { calls.ask(&RecoveryRegistry::ensureTsRecoveryPids); });
        host.runOpenCheck("ts-hdr", [&] { calls.ask(&RecoveryRegistry::tryTsTransportReopen, false); });
    }
    if (format.mpegTs && host.recoveryActive())
        host.runOpenCheck("ts-adts", [&] { calls.ask(&RecoveryRegistry::tryTsAdtsReopen); });
    if (format.mpegTs && host.recoveryActive())
        host.runOpenCheck("ts-pes", [&] { calls.ask(&RecoveryRegistry::tryTsPesHeaderReopen); });
}

}  // namespace qx
