// seekToUs: moves the open source to a time so that the next readPacket starts
// at a picture the decoder can begin with. libavformat's seek does the landing;
// around it the read path forgets the old position, the forward floor and the
// nudge shape the target, and the families' own steps verify MP4 sync samples
// (Mp4Recovery::verifySeekLanding), walk MPEG streams back to a keyframe
// (TsPsRecovery::keyframeWalk), probe a transport stream for noise at its
// first seek and bisect for a time inside one of its islands
// (TsPsRecovery::syncedAroundTarget, islandBisect) through ContainerStepHost.
#include "demux/Demuxer.hpp"

#include "demux/ContentScanJob.hpp"
#include "io/IoSwitches.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace qx {

namespace {
constexpr std::int64_t kForwardFloorMarginUs = 20000;
}  // namespace

bool Demuxer::readRepairHeld() const { return platform::clock::uptimeMicros() < readRepairHoldUntilUs_; }

std::int64_t Demuxer::deliveredFront() const {
    const LocalFileIO* io = readSource();
    return io ? io->position : -1;
}

void Demuxer::resetSeekSessionState() {
    content_.tsRap.quickProbed = false;
    content_.tsRap.retired = false;
    readRecovery_.mp4.resetSeekSession();
    readRepairHoldUntilUs_ = 0;
}

// The container families' seek steps read ahead as the next reads would deliver.
int Demuxer::readAsDelivered(AVPacket* pkt) {
    return joiningConfigured() ? readFrameDoviJoined(pkt) : av_read_frame(ctx_, pkt);
}

void Demuxer::runContainerStep(const std::function<void(ContainerStepHost&)>& step) {
    const OwnerCallGate::Scope owner(ownerGate_, "Demuxer::runContainerStep");
    enterOwnerCall();
    if (step) step(*this);
}

int Demuxer::rawSeekToAbsUs(std::int64_t absUs, int streamIndex, bool forward) {
    const OwnerCallGate::Scope owner(ownerGate_, "Demuxer::rawSeekToAbsUs");
    dropSeekPushback();
    if (!ctx_ || streamIndex < 0 || streamIndex >= static_cast<int>(ctx_->nb_streams)) return AVERROR(EINVAL);
    // Inside a known transport-stream island the byte position of the time is
    // found by bisection: a time seek would estimate it from the whole file's
    // bit rate, which the missing stretches make wrong.
    if (content_.kind() == kContentTs && content_.map() && !content_.map()->islands.empty() && streamIndex == videoIndex_) {
        const std::int64_t ticks = std::max<std::int64_t>(absUs, 0) * 1000 / std::max<std::int64_t>(content_.map()->timecodeScale, 1);
        const std::int32_t at = content_.map()->islandAtTime(ticks);
        if (at >= 0) {
            const qxresil::MkvContentIsland island = content_.map()->islands[static_cast<std::size_t>(at)];
            const std::int64_t c =
                TsPsRecovery::islandBisect(*this, absUs, island.startPos, island.endPos, streamIndex);
            if (c >= 0) {
                dropSeekPushback();
                const int r = av_seek_frame(ctx_, streamIndex, c, AVSEEK_FLAG_BYTE);
                if (qxDebugEnabled())
                    platform::log::printf("[Demux] 内容地图：TS 孤岛内二分 %.2fs → 字节 %lld（%d）\n",
                                          (absUs - timelineOriginUs_) / 1e6, static_cast<long long>(c), r);
                if (r >= 0) return r;
            }
        }
    }
    const AVStream* st = ctx_->streams[streamIndex];
    const std::int64_t b = av_rescale_q(absUs, AV_TIME_BASE_Q, st->time_base);
    if (forward) {
        const int r = avformat_seek_file(ctx_, streamIndex, b, b, INT64_MAX, 0);
        if (r >= 0) return r;
        if (qxDebugEnabled())
            platform::log::printf("[Demux] 前向 seek 失败 ret=%d target=%.2fs → 回落后向\n", r,
                                  (absUs - timelineOriginUs_) / 1e6);
    }
    return avformat_seek_file(ctx_, streamIndex, INT64_MIN, b, b, 0);
}

int Demuxer::seekToUs(std::int64_t targetUs, bool forward, std::int64_t forwardFloorUs,
                      const std::function<bool()>& cancel, std::int64_t nudgeUs) {
    const OwnerCallGate::Scope owner(ownerGate_, "Demuxer::seekToUs");
    enterOwnerCall();
    if (!ctx_) return AVERROR(EINVAL);
    const std::int64_t startUs = platform::clock::uptimeMicros();
    LocalFileIO* io = readSource();
    const IoStats ioBefore = io ? io->stats() : IoStats{};

    resyncAvio_ = false;
    readRepairHoldUntilUs_ = startUs + kReadRepairHoldUs;

    if (forward && forwardFloorUs >= 0 && targetUs < forwardFloorUs + kForwardFloorMarginUs) {
        const std::int64_t raised = forwardFloorUs + kForwardFloorMarginUs;
        if (qxDebugEnabled())
            platform::log::printf("[Demux] 前向进度下界生效 %.2fs → %.2fs\n", targetUs / 1e6, raised / 1e6);
        targetUs = raised;
    }

    // Every read-path state that refers to the old position ends here.
    endOfStream_.store(false, std::memory_order_release);
    delivery_.pos = -1;
    delivery_.lastVideoPacket = ResumeDiscardRecord{};
    delivery_.resumeDiscardPacket = ResumeDiscardRecord{};
    delivery_.resumeDiscardUs = -1;
    delivery_.streams.forgetDelivered();
    source_.forgetDelivered();
    if (delivery_.lastUs >= 0) delivery_.lastUs = targetUs + timelineOriginUs_;

    workers_.stopIndexPrefetch();
    preemptScrubTasks();

    std::int64_t T = targetUs + timelineOriginUs_;
    if (nudgeUs >= 1 && !forward && !format_.mpegTsOrPs) {
        const bool namedContainer = formatName_.find("mov,mp4") != std::string::npos ||
                                    formatName_.find("matroska") != std::string::npos ||
                                    formatName_.find("webm") != std::string::npos;
        const bool noDelay = videoIndex_ < 0 || ctx_->streams[videoIndex_]->codecpar->video_delay < 1;
        if (namedContainer || noDelay) T += nudgeUs;
    }
    const int S = videoIndex_ >= 0 ? videoIndex_ : (audioIndex_ >= 0 ? audioIndex_ : 0);

    if (io) io->bytesSincePacket = 0;
    content_.read.pendingCutPos = -1;
    content_.read.mp4NoiseFrom = -1;
    content_.read.mp4NoiseRun = 0;
    // No damaged run, chain walk, carried transport bytes or index cursor spans a seek.
    readRecovery_.tsPs.seekReset();
    readRecovery_.mp4.endRun();
    readRecovery_.chunked.seekReset();
    annexB_.allowAgain();

    if (format_.mpegTs && !content_.tsRap.quickProbed && io && resilient_ && !growthActive() && !source_.aborted()) {
        content_.tsRap.quickProbed = true;
        if (!TsPsRecovery::syncedAroundTarget(*this, T - timelineOriginUs_, durationUs_.load()))
            content_.read.tsNoiseSeen = true;
    }

    content_.noContentLandingUs = -1;
    bool snapped = false;
    if ((format_.matroska && !format_.mpegTsOrPs) || format_.mpegTs || (format_.mp4 && !format_.fragmentedMp4)) {
        snapped = mkvContentSnapSeek(T, cancel);
        if (snapped) forward = false;
    }

    int result = rawSeekToAbsUs(T, S, forward);
    if (result >= 0) {
        contentMapLandingChecks(T, forward);
        // A target the map knew nothing of, in a stretch with nothing after it.
        if (!snapped && landBeforeTrailingGap(T, cancel)) T = content_.noContentLandingUs + timelineOriginUs_;
        if (format_.mp4 && !format_.fragmentedMp4 && videoIndex_ >= 0 && resilient_)
            readRecovery_.mp4.verifySeekLanding(*this, T, S, forward, result);
        if (format_.mpegTsOrPs && videoIndex_ >= 0 && content_.read.pendingCutPos == -1) {
            result = readRecovery_.tsPs.keyframeWalk(*this, T, S, forward, cancel, nudgeUs, result);
            endOfStream_.store(false, std::memory_order_release);
        }
    }

    // An abort surfaces as such, whatever libavformat made of the failed reads.
    if (result < 0 && source_.aborted()) result = AVERROR_EXIT;
    if (qxDebugEnabled()) {
        platform::log::printf("[Demux] seekToUs(%.2fs) ret=%d\n", targetUs / 1e6, result);
        if (io) {
            const IoStats after = io->stats();
            platform::log::printf("[DemuxIO] seek: %.0fms (io=%.0fms) reads=%llu bytes=%.0fKB jumps=%llu\n",
                                  (platform::clock::uptimeMicros() - startUs) / 1e3,
                                  (after.ioMicros - ioBefore.ioMicros) / 1e3,
                                  static_cast<unsigned long long>(after.readCount - ioBefore.readCount),
                                  (after.byteCount - ioBefore.byteCount) / 1024.0,
                                  static_cast<unsigned long long>(after.jumpCount - ioBefore.jumpCount));
        }
    }
    return result;
}

}  // namespace qx
