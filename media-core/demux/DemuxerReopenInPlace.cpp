// Candidate reopen in place: a repair that changes what libavformat has
// already parsed opens the source again over the live patches plus its own,
// and the new context replaces the old one only when it still carries the
// streams the player uses and can seek back to where delivery stood. Until
// the swap nothing the player reads from has changed; a rejected candidate is
// closed and the old context, I/O and patch list are put back exactly.
#include "demux/Demuxer.hpp"

#include "demux/IoBuffer.hpp"
#include "io/IoSwitches.hpp"
#include "io/PatchOverlay.hpp"
#include "io/SourceInput.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <new>

namespace qx {

namespace {

// A candidate read through a trial source stops this long after the reopen began.
constexpr std::int64_t kProbeDeadlineUs = 500000;
// A candidate's duration counts as longer only beyond this margin.
constexpr std::int64_t kLongerDurationUs = 500000;

// libavformat polls this during blocking work, and a nonzero return makes it give up. The opaque
// pointer is the raw abort flag, so the flag must outlive every context it is installed on.
int interruptOnAbort(void* opaque) { return static_cast<const std::atomic<bool>*>(opaque)->load() ? 1 : 0; }

// The container's own duration wins; failing that, the longest stream duration, rescaled from its
// time base: 180000 ticks at 1/90000 give 2000000 µs. Missing or non-positive values are skipped,
// and -1 means nothing was declared.
std::int64_t candidateDurationUs(const AVFormatContext* ctx) {
    if (ctx->duration != AV_NOPTS_VALUE && ctx->duration > 0) return ctx->duration;
    std::int64_t longest = -1;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVStream* st = ctx->streams[i];
        if (st->duration == AV_NOPTS_VALUE || st->duration <= 0) continue;
        longest = std::max(longest, av_rescale_q(st->duration, st->time_base, AV_TIME_BASE_Q));
    }
    return longest;
}

double seconds(std::int64_t us) { return us < 0 ? -1.0 : static_cast<double>(us) / 1e6; }

// Both ranges are compared as half-open, so touching is not overlapping: for a packet at 1000, a
// patch ending at 1000 is clear of it and one ending at 1001 is not. An unusable patch counts as
// overlapping, because its range cannot be compared.
bool overlapsPacket(const qxresil::PatchList& patches, const ResumeDiscardRecord& packet) {
    for (const auto& p : patches) {
        if (!p.usable()) return true;
        if (p.offset < packet.pos + packet.size && p.end() > packet.pos) return true;
    }
    return false;
}

}  // namespace

// True means the swap was made, and pointers taken from the old context must no longer be used.
// False means the old context is still the open one, though the armed packet discard and any seek
// pushback may already have been dropped. A negative targetUs lets the method choose the resume
// time itself; if none is found, the candidate is accepted without a seek.
bool Demuxer::reopenInPlace(const qxresil::PatchList& patches, bool ignoreFlvPrevTag, const std::string& label,
                            bool selectedStreamsOnly, bool skipStreamComparison, std::int64_t targetUs,
                            bool probeWithDeadline, bool dropRedeliveredPacket) {
    delivery_.resumeDiscardPacket = ResumeDiscardRecord{};
    if (!ctx_ || !resilient_ || aborted()) return false;
    const std::int64_t t0 = platform::clock::uptimeMicros();
    dropSeekPushback();

    // After the seek the last video packet may be read a second time. It is remembered for
    // dropping only if no patch touches its bytes, since a patched packet may carry different
    // content from the one already delivered.
    ResumeDiscardRecord redelivered;
    if (probeWithDeadline && dropRedeliveredPacket && resumeDiscardArmed(delivery_.lastVideoPacket) &&
        !overlapsPacket(patches, delivery_.lastVideoPacket))
        redelivered = delivery_.lastVideoPacket;
    // This has to run while ctx_ is still the old context: the target is worked out from that
    // context's discard flags and the delivery records.
    if (targetUs < 0) targetUs = recoverySeekTargetUs();

    // What the swap or the rollback needs of the current context.
    AVFormatContext* const oldCtx = ctx_;
    AVIOContext* const oldAvio = source_.avio;
    const std::shared_ptr<LocalFileIO> oldIO = currentLocalIO();
    const unsigned oldCount = oldCtx->nb_streams;
    const int oldVideo = videoIndex_, oldAudio = audioIndex_, oldSubtitle = subtitleIndex_;
    const std::int64_t knownUs = durationUs_.load();
    const bool keptFlv = opened_.flvIgnorePrevTag, keptAnalysed = analysis_.done, keptRemote = source_.remoteVolume();
    const bool keptCached = analysis_.cached;
    const int keptAnalysisResult = analysis_.result;
    qxresil::PatchList oldList, newList;
    std::vector<StreamInfo> oldStreams;
    std::vector<std::int64_t> oldOrigin;
    std::vector<StreamDeliveryMark> kept;
    const std::int64_t oldOriginUs = timelineOriginUs_;
    // Every copy the rollback or the swap relies on is made before any member changes, so running
    // out of memory here is a plain refusal with nothing to undo.
    try {
        if (oldIO)
            if (const auto live = oldIO->overlay()) oldList = *live;
        // The live patches come first and the new ones after them; without an overlay the list
        // starts empty.
        newList = oldList;
        newList.insert(newList.end(), patches.begin(), patches.end());
        retired_.contexts.reserve(retired_.contexts.size() + 1);
        if (targetUs >= 0) kept = delivery_.streams.lastMarks();
        oldStreams = streams_;
        oldOrigin = delivery_.originInStreamTb;
    } catch (const std::bad_alloc&) {
        return false;
    }
    // A sanity bound: the candidate never reports a source far larger than the file.
    if (oldIO && !qxresil::patchesFitSource(patches, oldIO->size(), true)) return false;

    // From here every way out that is not the swap rolls back.
    std::unique_ptr<qxtrial::SourceInput> trial;
    bool swapped = false;
    // The order matters. closeInputOnly acts on the members, so it must run while they still name
    // the candidate, and the trial source goes only after the context that reads through it. The
    // saved tables are moved out, so this may run only once.
    auto rollback = [&] {
        if (swapped) return;
        closeInputOnly();  // the candidate with its I/O; oldIO stays open
        trial.reset();
        ctx_ = oldCtx;
        source_.avio = oldAvio;
        source_.setCurrent(oldIO);
        streams_ = std::move(oldStreams);
        delivery_.originInStreamTb = std::move(oldOrigin);
        timelineOriginUs_ = oldOriginUs;
        videoIndex_ = oldVideo;
        audioIndex_ = oldAudio;
        subtitleIndex_ = oldSubtitle;
        durationUs_.store(knownUs);
        analysis_.done = keptAnalysed;
        analysis_.cached = keptCached;
        analysis_.result = keptAnalysisResult;
        source_.setRemoteVolume(keptRemote);
        opened_.patches = std::move(oldList);
        opened_.flvIgnorePrevTag = keptFlv;
        publishAltVideoCandidates();
    };

    markAltVideoReopening();
    // With the members emptied, the open below fills them afresh, and closing a failed candidate
    // cannot reach the old context. The local oldIO keeps the old I/O alive meanwhile.
    source_.setCurrent(nullptr);
    ctx_ = nullptr;
    source_.avio = nullptr;
    opened_.patches = newList;
    opened_.flvIgnorePrevTag = keptFlv || ignoreFlvPrevTag;

    const std::int64_t deadline = probeWithDeadline ? platform::clock::uptimeMicros() + kProbeDeadlineUs : 0;
    int r = openInputOnce(path_, 0, 0, oldIO, probeWithDeadline ? &trial : nullptr, deadline);
    // The candidate is brought to the same stage as the old context: streams are analysed only if
    // they had been before.
    if (r == 0 && ctx_ && keptAnalysed) r = analyzeInputOnce(nullptr);

    const unsigned newCount = ctx_ ? ctx_->nb_streams : 0;
    std::string reason;
    bool accept = r == 0 && ctx_;
    if (accept && oldIO && !oldIO->sourceUnchanged()) accept = false;
    // Extra streams are acceptable, missing ones are not: three before and two now is refused.
    // With selectedStreamsOnly the count is ignored, and only the streams in use must still exist.
    if (accept && !selectedStreamsOnly && newCount < oldCount) accept = false;
    if (accept) {
        std::vector<int> compared;
        if (selectedStreamsOnly) {
            for (int i : {oldVideo, oldAudio, oldSubtitle})
                if (i >= 0) compared.push_back(i);
        } else {
            for (unsigned i = 0; i < oldCount; ++i) compared.push_back(static_cast<int>(i));
        }
        for (int i : compared) {
            // Presence is checked before the skip below, so even skipStreamComparison cannot
            // accept a candidate that lacks a needed index.
            if (static_cast<unsigned>(i) >= newCount) {
                reason = "已选流#" + std::to_string(i) + " 不在候选里";
                accept = false;
                break;
            }
            if (skipStreamComparison) continue;
            const AVStream* was = oldCtx->streams[i];
            const AVStream* now = ctx_->streams[i];
            const bool codecDiffers = was->codecpar->codec_type != now->codecpar->codec_type ||
                                      was->codecpar->codec_id != now->codecpar->codec_id;
            // Timestamps are counted in ticks of this base, so a different one would change what
            // stored tick values mean. The comparison is by value: 1/1000 equals 2/2000.
            if (av_cmp_q(was->time_base, now->time_base) != 0) {
                reason = "流#" + std::to_string(i) + " 时基不同";
                accept = false;
                break;
            }
            if (codecDiffers) {
                reason = "流#" + std::to_string(i) + " 类型/编码 " +
                         std::to_string(static_cast<int>(was->codecpar->codec_type)) + "/" +
                         avcodec_get_name(was->codecpar->codec_id) + " vs " +
                         std::to_string(static_cast<int>(now->codecpar->codec_type)) + "/" +
                         avcodec_get_name(now->codecpar->codec_id);
                accept = false;
                break;
            }
        }
    }
    int seekResult = -1;
    if (accept && targetUs >= 0) {
        // The target is also the upper limit, so the landing is asked for at or before it; landing
        // later would leave a hole in delivery.
        seekResult = avformat_seek_file(ctx_, -1, INT64_MIN, targetUs, targetUs, 0);
        if (seekResult < 0) {
            reason = "候选无法回到交付前沿";
            accept = false;
        }
    }
    // Opening, analysing and seeking take time, so the abort and the file's state are checked
    // again just before committing.
    if (accept && (aborted() || (oldIO && !oldIO->sourceUnchanged()))) accept = false;
    if (accept && trial && !trial->checkAlive()) accept = false;
    if (!accept) {
        if (qxDebugEnabled())
            platform::log::printf("[Demux] 原地重开（%s）候选不合格 r=%d streams=%u/%u %s：保留原上下文\n",
                                  label.c_str(), r, newCount, oldCount, reason.c_str());
        rollback();
        return false;
    }
    if (trial) {
        // The candidate read through the trial source; from here on it reads
        // through its own local I/O, from where the trial source stood.
        const std::int64_t position = trial->position();
        const std::shared_ptr<LocalFileIO> fresh = currentLocalIO();
        if (position < 0 || !fresh || !source_.avio) {
            rollback();
            return false;
        }
        // The AVIO buffer already holds bytes up to this offset. Its next refill must continue
        // from there, or the demuxer would be given bytes from the wrong place.
        fresh->position = position;
        source_.avio->opaque = fresh.get();
        source_.avio->read_packet = &LocalFileIO::avioRead;
        source_.avio->seek = &LocalFileIO::avioSeek;
        // The read, seek and interrupt hooks are all redirected before the trial source is
        // destroyed, so none is left pointing at it.
        ctx_->interrupt_callback.callback = interruptOnAbort;
        ctx_->interrupt_callback.opaque = source_.abortFlag().get();
        trial.reset();
    }

    // The swap: from here nothing is rolled back.
    swapped = true;
    {
        AVFormatContext* old = oldCtx;
        // The AVIO context is freed separately below, so it is unhooked first; neither a retired
        // context nor the close may touch it.
        old->pb = nullptr;
        if (retired_.enabled)
            retired_.contexts.push_back(old);  // room was reserved above
        else
            avformat_close_input(&old);
        AVIOContext* avio = oldAvio;
        DemuxSourceIO::freeAvioContext(avio);
        if (oldIO) oldIO->detach();
    }
    endOfStream_.store(false, std::memory_order_release);
    eof_.sampleRetries = 0;

    if (formatName_ != (ctx_->iformat ? ctx_->iformat->name : ""))
        storeFormatFlags();
    else if (LocalFileIO* io = readSource())
        io->sizeWaitsAtWriteFront = format_.matroska;
    // The rebuild may pick its own indexes, so the earlier choices are written back afterwards.
    // The signed comparison lets -1 through, which keeps "no such stream" as a choice too.
    rebuildStreamTable();
    // The player keeps the streams it chose.
    if (oldVideo < static_cast<int>(newCount)) videoIndex_ = oldVideo;
    if (oldAudio < static_cast<int>(newCount)) audioIndex_ = oldAudio;
    if (oldSubtitle < static_cast<int>(newCount)) subtitleIndex_ = oldSubtitle;
    const std::int64_t candidateUs = candidateDurationUs(ctx_);
    durationUs_.store(knownUs);
    // The known duration grows but does not shrink here: with 60.0 s known, 60.4 s is ignored and
    // 61.0 s is stored and left pending as a recovered time.
    if (candidateUs > 0 && candidateUs > knownUs + kLongerDurationUs) {
        durationUs_.store(candidateUs);
        pendingRecoveryTimeUs_ = candidateUs;
    }
    // Discard settings live on the context's streams, so the new context starts without them.
    if (discard_.video >= 0 || discard_.audio >= 0) applyStreamDiscard(discard_.video, discard_.audio);
    if (discard_.videoIsolated && videoIndex_ >= 0) ctx_->streams[videoIndex_]->discard = AVDISCARD_ALL;
    publishAltVideoCandidates();
    tsPcr_.publish(ctx_, format_.mpegTs, true);

    delivery_.pos = -1;
    // Only a seek makes the input deliver old packets again. With a target of 10 s and a landing
    // at 8 s, these records let the read path drop the two seconds the player already has.
    if (seekResult >= 0) {
        delivery_.resumeDiscardUs = targetUs;
        delivery_.resumeDiscardPacket = redelivered;
        delivery_.streams.fenceAt(kept);
    }
    if (qxDebugEnabled()) {
        const int shown = videoIndex_ >= 0 ? videoIndex_ : 0;
        std::int64_t streamUs = -1;
        if (static_cast<unsigned>(shown) < ctx_->nb_streams) {
            const AVStream* st = ctx_->streams[shown];
            if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
                streamUs = av_rescale_q(st->duration, st->time_base, AV_TIME_BASE_Q);
        }
        platform::log::printf(
            "[Demux] 原地重开（%s）成功 %.1fms，回 seek %.2fs → %d；时长 ctx=%.2fs 流=%.2fs（原 %.2fs）\n", label.c_str(),
            static_cast<double>(platform::clock::uptimeMicros() - t0) / 1000.0, seconds(targetUs), seekResult,
            seconds(candidateUs), seconds(streamUs), seconds(knownUs));
    }
    return true;
}

}  // namespace qx
