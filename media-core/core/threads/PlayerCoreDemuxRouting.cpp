// The coordinator's routing of the packets the demux pump read: every packet
// goes to the queue of its stream (video, the session's audio) or to the
// subtitle code (the active embedded track), after the video-isolation notice
// and, for video, the seek's landing capture. A failed read leaves its
// evidence here and, after a long streak, one read warning for the delegate.
// The pump notes the byte position and the video packets' marks itself.
#include "core/session/PlayerCoreInner.hpp"

#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include <algorithm>

namespace qx {

void PlayerCoreInner::routeDemuxedPacket(AVPacket* pkt, std::int64_t seekGeneration) {
    demux_.owner().check(__func__);
    noteVideoIsolationOnce();
    const int index = pkt->stream_index;
    if (index == demux_.routing().videoIndex) {
        demux_.captureLanding(pkt, seekGeneration, audio_.landingTrim());
        const bool discard = demux_.demuxer().lastPacketDiscarded();
        const bool zero = demux_.demuxer().lastPacketZero();
        // Zero-filled packets are left out of the coverage: their stretch counts as a hole.
        if (!discard) noteVideoContentPacket(pkt, seekGeneration, zero);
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
    const std::int64_t generation = openGeneration();
    std::weak_ptr<PlayerCoreInner> weak = weak_from_this();
    platform::postToMain([weak, generation] {
        auto self = weak.lock();
        if (!self || !self->generationCurrent(generation) || self->videoTrackGivenUp_.load()) return;
        self->resilientNoteTrack(damage::kVideoTrack, damage::kMissing, damage::kEstablished, 0,
                                 self->duration_ > 0.5 ? static_cast<std::int64_t>(self->duration_ * 1e6) : 500'000);
        self->resilientLog("视频轨在容器层解包失败且无唯一候选，已隔离：只播放音频");
    });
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

// A damaged spot the demuxer stepped over: counted and logged (the first few of a session).
void PlayerCoreInner::resilientNoteDemuxSkipAtPos(std::int64_t pos, int err) {
    demux_.countSkipNote();
    if (!platform::log::debugEnabled() || damage_.logLines() > DamageEvidence::kStrictLogQuota) return;
    char text[64] = {};
    av_strerror(err, text, sizeof text);
    resilientLog(platform::log::format("读取错误「%s」@%lld：立即越过损坏区继续解复用（不退避）", text,
                                       static_cast<long long>(pos)));
}

}  // namespace qx
