// readPacket: the one call through which the player core's demux thread pulls
// the next packet of the chosen streams. End of file is questioned before it
// is reported (DemuxerReadEof.cpp); every delivered packet passes the repair
// triggers, the discard records, the bookkeeping and the timeline shift.
#include "demux/Demuxer.hpp"

#include "io/IoSwitches.hpp"
#include "platform/Log.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstring>

namespace qx {

namespace {

// Discard records and audio fences stop marking packets this far past their time.
constexpr std::int64_t kDiscardWindowUs = 2000000;

bool allZero(const std::uint8_t* data, std::size_t size) {
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, 8);
        if (word) return false;
    }
    for (; i < size; ++i)
        if (data[i]) return false;
    return true;
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    return __builtin_add_overflow(a, b, &r) ? INT64_MAX : r;
}

// A timestamp that the shift would carry out of range becomes unknown rather
// than wrapping around.
void shiftTimestamp(std::int64_t& ts, std::int64_t origin) {
    if (ts == AV_NOPTS_VALUE) return;
    std::int64_t shifted;
    ts = __builtin_sub_overflow(ts, origin, &shifted) || shifted == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : shifted;
}

}  // namespace

int Demuxer::readPacket(AVPacket* pkt) {
    const OwnerCallGate::Scope owner(ownerGate_, "Demuxer::readPacket");
    enterOwnerCall();
    if (!ctx_) return AVERROR(EINVAL);
    delivery_.lastDiscarded = delivery_.lastZero = delivery_.lastGarbage = false;
    LocalFileIO* io = readSource();
    readFailure_.ioErrorMark = io ? io->readErrors() : 0;
    if (readFailure_.staleSource) {
        av_packet_unref(pkt);
        return AVERROR(ESTALE);
    }
    const std::int64_t readStart = ioPosition();

    // Matroska read watch: a read that wanders 16 MiB without a packet ends, so
    // the content map can jump over the noise.
    if (format_.matroska && resilient_ && io && !io->truncationWatch && io->cutRanges.empty() && !growthActive() &&
        content_.read.jumpCount == 0 && !content_.prepared() && !content_.notApplicable())
        io->truncationWatch = true;

    mkvContentMergeJob();

    int r;
    if (content_.read.pendingCutPos >= 0 && io) {
        io->cutHitPos = content_.read.pendingCutPos;
        content_.read.pendingCutPos = -1;
        content_.read.needKeyframe = true;
        r = AVERROR_EOF;
    } else {
        r = readFrameGrowthAware(pkt);
        // Frames an AVI chunk longer than its index entry gave the parser
        // past that entry: they would play bytes of other chunks (sound
        // stamped far past the end of the film).
        while (r >= 0 && format_.avi && readRecovery_.chunked.parsedPastChunk(*pkt)) {
            av_packet_unref(pkt);
            r = aborted() ? AVERROR_EXIT : readFrameGrowthAware(pkt);
        }
        if (r == AVERROR_INVALIDDATA && format_.mpegTs && io && resilient_ && io->growthMode() == 0 && ctx_->pb) {
            const std::int64_t p = ioPosition();
            if (p >= 0 && !TsPsRecovery::syncAt(*this, p)) {
                content_.read.tsNoiseSeen = true;
                io->cutHitPos = p;
                if (qxDebugEnabled())
                    platform::log::printf("[Demux] 内容地图（TS）：读错误处 @%lld 没有同步串（噪声区）→ 按读截断找下一孤岛\n",
                                          static_cast<long long>(p));
                r = AVERROR_EOF;
            }
        } else if (r >= 0 && format_.mp4 && !format_.fragmentedMp4 && io && resilient_ &&
                   pkt->stream_index == videoIndex_ && !content_.notApplicable() && !growthActive() &&
                   (content_.prepared() || mkvContentPrepare()) && content_.kind() == 3) {
            if (mp4PacketGarbage(pkt)) {
                delivery_.lastGarbage = true;
                if (content_.read.mp4NoiseFrom < 0 || pkt->pos >= content_.read.mp4NoiseFrom) {
                    ++content_.read.mp4NoiseRun;
                    if (content_.read.mp4NoiseRun >= 3 && pkt->pos >= 0 && io->growthMode() == 0) {
                        if (qxDebugEnabled())
                            platform::log::printf("[Demux] 内容地图（MP4）：连续 %d 个噪声视频包（@%lld）→ 按读截断找下一孤岛\n",
                                                  content_.read.mp4NoiseRun, static_cast<long long>(pkt->pos));
                        content_.read.mp4NoiseRun = 0;
                        io->cutHitPos = pkt->pos;
                        av_packet_unref(pkt);
                        r = AVERROR_EOF;
                    }
                }
            } else {
                content_.read.mp4NoiseRun = 0;
            }
        }
    }

    // Content-map jump over a cut or a noise stretch.
    if (io) {
        if (r >= 0) {
            io->bytesSincePacket = 0;
        } else if (r == AVERROR_EOF) {
            constexpr int kMaxJumpsPerRead = 4;
            for (int calls = 0; calls < kMaxJumpsPerRead && (io->cutHitPos >= 0 || io->truncationPos >= 0) &&
                                !aborted();
                 ++calls) {
                if (!mkvContentJumpAfterCut(pkt, r) || r != AVERROR_EOF) break;
            }
            if (r >= 0) io->bytesSincePacket = 0;
        }
    }

    if ((r == AVERROR_EOF || r == AVERROR_INVALIDDATA) && !growthActive()) annexB_.attempt(*this, pkt, r);

    if (r == AVERROR_EOF) {
        bool ended = false;
        r = endOfFileStages(pkt, r, ended);
        if (ended) return r;
    }
    if (r < 0) {
        bool ended = false;
        r = readErrorPath(pkt, r, readStart, ended);
        if (ended || r < 0) return r;
    }

    int out = 0;
    if (runReadTimeRepairTriggers(pkt, out)) return out;
    return deliver(pkt);
}

int Demuxer::deliver(AVPacket* pkt) {
    const int si = pkt->stream_index;
    const bool validStream = si >= 0 && static_cast<unsigned>(si) < ctx_->nb_streams;

    // The one packet a replay must drop.
    if (resumeDiscardArmed(delivery_.resumeDiscardPacket) && si == delivery_.resumeDiscardPacket.streamIndex) {
        if (pkt->pts == delivery_.resumeDiscardPacket.pts && pkt->dts == delivery_.resumeDiscardPacket.dts &&
            pkt->pos == delivery_.resumeDiscardPacket.pos && pkt->size == delivery_.resumeDiscardPacket.size) {
            pkt->flags |= AV_PKT_FLAG_DISCARD;
            delivery_.lastDiscarded = true;
            delivery_.resumeDiscardPacket = ResumeDiscardRecord{};
        } else if (pkt->pos > delivery_.resumeDiscardPacket.pos) {
            delivery_.resumeDiscardPacket = ResumeDiscardRecord{};
        }
    }

    if (format_.mp4 && si == videoIndex_) delivery_.lastVideoPacket = {pkt->pts, pkt->dts, pkt->pos, pkt->size, si};
    if (si == videoIndex_ && pkt->pos >= 0 && ctx_->iformat && std::strcmp(ctx_->iformat->name, "av1") == 0)
        annexB_.last = {pkt->pos, pkt->pts, pkt->dts, pkt->duration};

    if (ctx_->pb) delivery_.pos = ioPosition();

    if (pkt->size >= 1 && pkt->data) {
        delivery_.lastZero = allZero(pkt->data, static_cast<std::size_t>(pkt->size));
        if (!delivery_.lastZero) {
            std::int64_t end = delivery_.pos;
            if (pkt->pos >= 0) end = saturatingAdd(pkt->pos, pkt->size);
            if (end > delivery_.maxContentEnd) delivery_.maxContentEnd = end;
        }
    } else {
        delivery_.lastZero = false;
    }

    if (validStream) {
        const AVStream* st = ctx_->streams[si];
        const std::size_t slot = static_cast<std::size_t>(si);
        StreamDeliveryRecord& record = delivery_.streams.at(slot);
        StreamDeliveryMark& fence = record.fence;
        const bool video = st->codecpar && st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
        const bool audio = st->codecpar && st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
        // A stream that delivered before a replay is judged by its own record
        // alone: the common target would also drop its pictures that come
        // after the last one delivered in decode order but before the target
        // in presentation order (pictures that never reached the player).
        const bool videoFenced = video && fence.timed();
        const bool fenced = videoFenced || (audio && fence.us >= 0);
        const std::int64_t dtsUs =
            pkt->dts != AV_NOPTS_VALUE ? av_rescale_q(pkt->dts, st->time_base, AV_TIME_BASE_Q) : -1;
        if (videoFenced) {
            // Video after a replay: what this stream already delivered comes
            // again between the target and its last delivered packet. Pictures
            // arrive in decode order, not presentation order, so they are
            // recognised by decode time, or, where the container gives none,
            // by byte position (a stream's packets are stored in decode order).
            const std::int64_t fenceDts = fence.dtsUs;
            const std::int64_t fencePos = fence.pos;
            const std::int64_t ptsUs =
                pkt->pts != AV_NOPTS_VALUE ? av_rescale_q(pkt->pts, st->time_base, AV_TIME_BASE_Q) : -1;
            bool again;
            if (dtsUs >= 0 && fenceDts >= 0)
                again = dtsUs < fenceDts || (dtsUs == fenceDts && pkt->pos <= fencePos);
            else if (pkt->pos >= 0 && fencePos >= 0)
                again = pkt->pos <= fencePos;
            else
                again = ptsUs >= 0 && ptsUs <= fence.us;
            const std::int64_t fenceTime = fenceDts >= 0 ? fenceDts : fence.us;
            const std::int64_t decodeUs = dtsUs >= 0 ? dtsUs : ptsUs;
            if (again) {
                pkt->flags |= AV_PKT_FLAG_DISCARD;
                delivery_.lastDiscarded = true;
            } else if (decodeUs >= saturatingAdd(fenceTime, kDiscardWindowUs)) {
                fence.dtsUs = -1;
                fence.us = -1;
            }
        }
        record.last.dtsUs = dtsUs;
        const std::int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
        if (ts != AV_NOPTS_VALUE) {
            const std::int64_t us = av_rescale_q(ts, st->time_base, AV_TIME_BASE_Q);
            delivery_.lastUs = us;
            record.last.us = us;
            noteDeliveredForGrowth(slot, us);
            if (delivery_.resumeDiscardUs >= 0) {
                // A stream that delivered nothing before the replay has
                // nothing to deliver twice: its packets before the target
                // (an audio preroll at a negative time, say) reach the player.
                const bool deliveredBefore = fence.timed();
                if (us < delivery_.resumeDiscardUs && !fenced && deliveredBefore) {
                    pkt->flags |= AV_PKT_FLAG_DISCARD;
                    delivery_.lastDiscarded = true;
                } else if (us >= saturatingAdd(delivery_.resumeDiscardUs, kDiscardWindowUs)) {
                    delivery_.resumeDiscardUs = -1;
                }
            }
            if (audio && fence.us >= 0) {
                if (us < fence.us || (us == fence.us && pkt->pos <= fence.pos)) {
                    pkt->flags |= AV_PKT_FLAG_DISCARD;
                    delivery_.lastDiscarded = true;
                } else if (us >= saturatingAdd(fence.us, kDiscardWindowUs)) {
                    fence.us = -1;
                }
            }
        }
        record.last.pos = pkt->pos;

        if (timelineOriginUs_ != 0) {
            if (delivery_.originInStreamTb.size() <= slot) delivery_.originInStreamTb.resize(slot + 1, AV_NOPTS_VALUE);
            if (delivery_.originInStreamTb[slot] == AV_NOPTS_VALUE)
                delivery_.originInStreamTb[slot] = av_rescale_q(timelineOriginUs_, AV_TIME_BASE_Q, st->time_base);
            const std::int64_t origin = delivery_.originInStreamTb[slot];
            if (origin != AV_NOPTS_VALUE) {
                shiftTimestamp(pkt->pts, origin);
                shiftTimestamp(pkt->dts, origin);
            }
        }

        if (format_.mpegTs && si == videoIndex_ && (pkt->flags & AV_PKT_FLAG_KEY) && pkt->pts != AV_NOPTS_VALUE)
            readRecovery_.tsPs.noteKeyframePtsUs(av_rescale_q(pkt->pts, st->time_base, AV_TIME_BASE_Q));
    }

    if (format_.mpegTs && tsPcr_.publish(ctx_, format_.mpegTs, false)) {
        publishAltVideoCandidates();
        return 1;
    }
    if (altVideo_.countDiffers(static_cast<int>(ctx_->nb_streams)) ||
        (format_.mpegTsOrPs && altVideo_.signatureDiffers(streamCodecSig())))
        publishAltVideoCandidates();
    return 1;
}

}  // namespace qx
