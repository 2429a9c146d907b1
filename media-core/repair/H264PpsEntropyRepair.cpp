#include "repair/H264PpsEntropyRepair.hpp"

#include "io/AbandonableRun.hpp"
#include "io/IoSwitches.hpp"
#include "io/RecoveryRegistry.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"
#include "repair/H264TrialDecode.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace qxresil {

namespace {

// The session's file as stored holds inBandByte at offset (the packet byte is
// the file byte, not one of an earlier patch or of a reader's copy).
bool fileHoldsByte(qx::RecoveryHost& host, std::int64_t offset, std::uint8_t expected) {
    bool same = false;
    host.withPatchedFileReader([&](const qx::PositionalReader& reader, std::int64_t) {
        std::uint8_t byte = 0;
        same = reader(offset, &byte, 1) == 1 && byte == expected;
    });
    return same;
}

// The packet's stream is an H.264 video stream with an avcC record.
const AVCodecParameters* h264Parameters(qx::RecoveryHost& host, const AVPacket& packet) {
    AVFormatContext* ctx = host.formatContext();
    if (!ctx || packet.stream_index < 0 || static_cast<unsigned>(packet.stream_index) >= ctx->nb_streams) return nullptr;
    const AVCodecParameters* par = ctx->streams[packet.stream_index]->codecpar;
    if (!par || par->codec_type != AVMEDIA_TYPE_VIDEO || par->codec_id != AV_CODEC_ID_H264) return nullptr;
    if (!par->extradata || par->extradata_size < 7 || par->extradata[0] != 1) return nullptr;
    return par;
}

// The candidate of a packet that passes the preconditions and whose byte is
// still the file's.
std::optional<PpsEntropyCandidate> candidateOf(qx::RecoveryHost& host, const AVPacket& packet) {
    if (!host.formatContext() || !packet.data || packet.size < 8 || packet.pos < 0) return std::nullopt;
    const AVCodecParameters* par = h264Parameters(host, packet);
    if (!par) return std::nullopt;
    auto candidate = findPpsEntropyCandidate(par->extradata, static_cast<std::size_t>(par->extradata_size),
                                             packet.data, static_cast<std::size_t>(packet.size), packet.pos);
    if (!candidate || !fileHoldsByte(host, candidate->offset, candidate->inBandByte)) return std::nullopt;
    return candidate;
}

// Lays the avcC byte over the file and into the packet in hand. The install
// drops libavformat's buffer: it may still hold the stored byte (a small file
// sits in it whole), and a seek back into it would show that byte again.
bool installCandidate(qx::RecoveryHost& host, AVPacket& packet, const PpsEntropyCandidate& candidate) {
    if (av_packet_make_writable(&packet) < 0) return false;
    const std::int64_t at = candidate.offset - packet.pos;
    if (at < 0 || at >= packet.size) return false;
    if (!host.installPatches({Patch{candidate.offset, {candidate.avccByte}}}, true)) return false;
    packet.data[at] = candidate.avccByte;
    return true;
}

PpsTrial runTrials(const std::string& path, const PpsEntropyCandidate& candidate, const std::atomic<bool>& abandoned) {
    PpsTrial t;
    t.storedRan = qx::qxH264TrialDecode(path, -1, 0, t.storedFrames, t.storedBadFrames, t.storedRefused, abandoned,
                                        t.storedVerdict);
    if (t.storedRan && !abandoned.load(std::memory_order_acquire))
        t.candidateRan = qx::qxH264TrialDecode(path, candidate.offset, candidate.avccByte, t.candidateFrames,
                                               t.candidateBadFrames, t.candidateRefused, abandoned, t.candidateVerdict);
    return t;
}

}  // namespace

bool ppsDecisionCovers(const PpsEntropyDecision& decided, const PpsEntropyCandidate& candidate) {
    // Another picture parameter set, or another byte of it, was never tried.
    return decided.decided && candidate.ppsId == decided.ppsId && candidate.inBandByte == decided.inBandByte &&
           candidate.avccByte == decided.avccByte;
}

bool ppsCandidateWins(const PpsTrial& t) {
    if (!t.candidateRan) return false;
    if (t.storedFrames >= 4 && t.storedBadFrames == 0 && t.storedRefused == 0) return false;  // stored decodes well
    if (t.candidateBadFrames > 0 || t.candidateRefused > 0) return false;
    return t.candidateFrames >= 7;
}

bool attemptH264PpsEntropyFix(qx::RecoveryHost& host, AVPacket& packet) {
    const auto candidate = candidateOf(host, packet);
    if (!candidate) return false;

    const std::int64_t t0 = platform::clock::uptimeMicros();
    std::function<PpsTrial(const std::atomic<bool>&)> job = [path = host.path(),
                                                            c = *candidate](const std::atomic<bool>& abandoned) {
        return runTrials(path, c, abandoned);
    };
    PpsTrial trial;
    // The trials count against the process-wide worker quota; at the cap they are not run.
    if (!qx::qxRunAbandonable<PpsTrial>("qx.pps-trial", nullptr, host.sourceGoneTest(), std::move(job), &trial))
        return false;
    if (qx::qxDebugEnabled())
        platform::log::printf(
            "[Demux] H.264 带内 PPS 与 avcC 副本只差 entropy 位：私有试解 %.1fms 原始 %d 帧/%d 坏/%d 错 (%s)，候选 %d "
            "帧/%d 坏/%d 错 (%s)\n",
            static_cast<double>(platform::clock::uptimeMicros() - t0) / 1000.0, trial.storedFrames,
            trial.storedBadFrames, trial.storedRefused, trial.storedVerdict.c_str(), trial.candidateFrames,
            trial.candidateBadFrames, trial.candidateRefused, trial.candidateVerdict.c_str());
    if (!ppsCandidateWins(trial) || !installCandidate(host, packet, *candidate)) return false;
    host.mp4RepairState().ppsEntropy = {true, candidate->ppsId, candidate->inBandByte, candidate->avccByte};
    host.pushRecoveryEvent("H.264 首个带内 PPS 的熵编码位与 avcC 副本矛盾，私有试解裁决后改回（原始前 8 包 " +
                               std::to_string(trial.storedBadFrames) + " 坏帧 / " +
                               std::to_string(trial.storedRefused) + " 错误，候选全干净）",
                           0, -1, -1);
    return true;
}

bool reapplyH264PpsEntropyFix(qx::RecoveryHost& host, AVPacket& packet) {
    const PpsEntropyDecision& decided = host.mp4RepairState().ppsEntropy;
    const auto candidate = candidateOf(host, packet);
    if (!candidate || !ppsDecisionCovers(decided, *candidate) || !installCandidate(host, packet, *candidate))
        return false;
    if (qx::qxDebugEnabled())
        platform::log::printf("[Demux] H.264 带内 PPS 副本 @%lld 与已裁决的 entropy 位相同：同样改回\n",
                              static_cast<long long>(candidate->offset));
    return true;
}

}  // namespace qxresil
