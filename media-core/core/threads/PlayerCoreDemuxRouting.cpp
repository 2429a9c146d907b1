// The demux thread's packet routing and read-error handling: every packet it
// reads goes to the queue of its stream (video, the session's audio) or to the
// subtitle code (the active embedded track), after the per-packet notes (byte
// position, the video isolation notice, the first-packet line, the reorder
// check). A failed read leaves its evidence here and, after a long streak,
// one read warning for the delegate.
//
// The entry points of the damage records, the broken-reorder probe and the
// subtitle renderer are at the end of this file,
// each doing the least sound thing until its feature exists.
#include "core/session/PlayerCoreInner.hpp"

#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>

namespace qx {
namespace {
// Video packets in a row with equal presentation and decode times after
// which the stream's reordering is suspect (B-frames without composition offsets).
constexpr int kBrokenReorderStreak = 48;
// The first video packet of a generation is logged when its time lies here (µs).
constexpr std::int64_t kFirstPacketLogMinUs = 1, kFirstPacketLogMaxUs = 3000009;
// An isolated video track is marked missing over at least this span.
constexpr std::int64_t kMinTrackSpanUs = 500000;
// Resilience classes of a track note.
constexpr int kTrackVideo = 0, kClassMissing = 3, kConfidenceEstablished = 2;
}  // namespace

void PlayerCoreInner::routeDemuxedPacket(AVPacket* pkt, std::int64_t seekGeneration) {
    demux_.owner().assertCurrent();
    if (pkt->pos >= 0) demux_.noteDemuxedPos(pkt->pos);
    noteVideoIsolationOnce();
    const int index = pkt->stream_index;
    if (index == demux_.routing().videoIndex) {
        noteSeekLandingPacket(pkt, seekGeneration);
        const AVStream* st = demux_.demuxer().formatContext()->streams[index];
        if (demux_.marks().firstPacketLoggedGen != seekGeneration && pkt->pts != AV_NOPTS_VALUE) {
            demux_.marks().firstPacketLoggedGen = seekGeneration;
            const std::int64_t us = av_rescale_q(pkt->pts, st->time_base, AVRational{1, 1000000});
            if (us >= kFirstPacketLogMinUs && us <= kFirstPacketLogMaxUs)
                platform::log::debugCore(qxLogId_, "[Demux] 首包 pts=%.2fs", static_cast<double>(us) / 1e6);
        }
        checkBrokenReorder(pkt);
        const bool discard = demux_.demuxer().lastPacketDiscarded();
        const bool zero = demux_.demuxer().lastPacketZero();
        if (!discard)
            noteVideoContentPacket(pkt, seekGeneration, coverageOpenStartUs_.load(),
                                   zero || demux_.demuxer().lastPacketGarbage());
        PacketPtr clone(av_packet_clone(pkt));
        if (!clone) return;
        const bool hadPackets = video_.packets().size() > 0;
        TaggedPacket record = TaggedPacket::media(std::move(clone), seekGeneration, discard, zero ? 1 : 0);
        // Blocks while the queue is full; a stop closes it and the record is freed here.
        if (video_.packets().push(record)) demux_.countVideoPacket();
        if (hadPackets)
            video_.notifyWithoutLock();
        else
            wakeDecodeThread();
    } else if (index == demux_.routing().audioIndex && demux_.routing().audioActive) {
        PacketPtr clone(av_packet_clone(pkt));
        if (!clone) return;
        // A replayed packet is decoded (the decoder needs its state) but not heard.
        TaggedPacket record =
            TaggedPacket::media(std::move(clone), seekGeneration, demux_.demuxer().lastPacketDiscarded());
        audio_.packets().push(record);
    } else if (index >= 0) {
        platform::MutexLock lock(subSwitchMtx_);
        if (subtitle_.active && index == subtitle_.streamIndex) decodeSubtitlePacket(pkt);
    }
}

void PlayerCoreInner::noteVideoIsolationOnce() {
    if (demux_.marks().isolationNoticeSent || demux_.routing().videoIndex < 0 || !demux_.demuxer().videoIsolated())
        return;
    demux_.marks().isolationNoticeSent = true;
    const std::int64_t durationUs = std::max(demux_.demuxer().durationUs(), kMinTrackSpanUs);
    const std::int64_t generation = openGeneration();
    std::weak_ptr<PlayerCoreInner> weak = weak_from_this();
    platform::postToMain([weak, generation, durationUs] {
        auto self = weak.lock();
        if (!self || !self->generationCurrent(generation) || self->videoTrackGivenUp_.load()) return;
        self->resilientNoteTrack(kTrackVideo, kClassMissing, kConfidenceEstablished, 0, durationUs);
        self->resilientLog("视频轨在容器层解包失败且无唯一候选，已隔离：只播放音频");
    });
}

void PlayerCoreInner::checkBrokenReorder(const AVPacket* pkt) {
    if (demux_.marks().reorderDecided || pkt->pts == AV_NOPTS_VALUE || pkt->dts == AV_NOPTS_VALUE) return;
    if (pkt->pts != pkt->dts) {
        demux_.marks().reorderDecided = true;  // composition offsets exist: the order is sound
        return;
    }
    if (++demux_.marks().reorderStreak < kBrokenReorderStreak) return;
    demux_.marks().reorderDecided = true;
    scheduleBrokenReorderProbe();
}

void PlayerCoreInner::applyReadErrorVerdict(const DemuxReadErrorVerdict& verdict, int err,
                                            std::int64_t openGeneration) {
    if (verdict.contentEvidence) demux_.noteEndTruncationEvidence();
    if (verdict.action == DemuxReadErrorVerdict::Action::noteSkip)
        resilientNoteDemuxSkipAtPos(demux_.demuxer().failedReadEnd(), err);
    if (verdict.reportWarning) {
        std::weak_ptr<PlayerCoreInner> weak = weak_from_this();
        platform::postToMain([weak, err, openGeneration] {
            if (auto self = weak.lock(); self && self->generationCurrent(openGeneration))
                self->failWithFFmpegError(err, "error.op.read");
        });
    }
}

void PlayerCoreInner::decodeSubtitlePacket(const AVPacket* pkt) {
    const bool capBefore = subtitle_.capExceeded;
    const std::optional<SubtitleCue> cue = feedSubtitlePacket(subtitle_, pkt);
    if (subtitle_.capExceeded && !capBefore)
        platform::log::printf("[c%u][Sub] 内嵌字幕已送入 %lld KB / %lld 条, 超出上限: 停止追加以保护内存", qxLogId_,
                              static_cast<long long>(subtitle_.cueBytes / 1024),
                              static_cast<long long>(subtitle_.cueCount));
    if (cue) handSubtitleCueToRenderer(*cue);
}

std::int64_t PlayerCoreInner::subtitleCuesFed() {
    platform::MutexLock lock(subSwitchMtx_);
    return subtitle_.cueCount;
}

// --- entry points of features to come --------------------------------------------------------

// TODO(damage map): note the video coverage of every content packet.
void PlayerCoreInner::noteVideoContentPacket(const AVPacket*, std::int64_t, std::int64_t, bool) {}

// Without a verdict on the suspicion the file plays as it is (no reopen).
// TODO(broken reorder probe): tell a broken reorder from a legitimate one.
void PlayerCoreInner::scheduleBrokenReorderProbe() {
    platform::log::debugCore(qxLogId_, "[Core] %d 个视频包 PTS 与 DTS 相同, 重排可疑", kBrokenReorderStreak);
}

// A damaged spot the demuxer stepped over: counted and logged.
// TODO(damage map): record the spot.
void PlayerCoreInner::resilientNoteDemuxSkipAtPos(std::int64_t pos, int err) {
    demux_.countSkipNote();
    platform::log::debugCore(qxLogId_, "[Resilient] 越过损坏处 @%lld (%d)", static_cast<long long>(pos), err);
}

}  // namespace qx
