// Construction, destruction and the closing family of the demuxer.
#include "demux/Demuxer.hpp"

#include "io/IoSwitches.hpp"
#include "platform/Log.hpp"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

namespace qx {

Demuxer::Demuxer() = default;

Demuxer::~Demuxer() { close(); }

void Demuxer::close() {
    // A composition-offset trial still running must never patch a closed session.
    readRecovery_.mp4.repairs.cttsTrial.cancel();
    source_.endOpeningSource();
    workers_.stop(true);
    mkvContentCancelJob();

    if (ctx_) {
        if (qxDebugEnabled()) {
            const IoStats s = ioStats();
            platform::log::printf("[DemuxIO] 会话累计: reads=%llu bytes=%.1fMB io=%.0fms jumps=%llu\n",
                                  static_cast<unsigned long long>(s.readCount),
                                  static_cast<double>(s.byteCount) / (1024.0 * 1024.0),
                                  static_cast<double>(s.ioMicros) / 1000.0,
                                  static_cast<unsigned long long>(s.jumpCount));
            planLog("[DemuxPlan] 会话累计 规划器 reads=%llu %.1fKB io=%.1fms｜车道 reads=%llu %.1fKB io=%.1fms",
                    static_cast<unsigned long long>(planCounters_.reads.load()),
                    static_cast<double>(planCounters_.bytes.load()) / 1024.0,
                    static_cast<double>(planCounters_.micros.load()) / 1000.0,
                    static_cast<unsigned long long>(laneCounters_.reads.load()),
                    static_cast<double>(laneCounters_.bytes.load()) / 1024.0,
                    static_cast<double>(laneCounters_.micros.load()) / 1000.0);
        }
        avformat_close_input(&ctx_);
    }
    dropSeekPushback();
    for (AVFormatContext*& retired : retiredContexts_) avformat_close_input(&retired);
    retiredContexts_.clear();
    detachLocalIO();

    ctx_ = nullptr;
    videoIndex_ = audioIndex_ = subtitleIndex_ = -1;
    timelineOriginUs_ = 0;
    endOfStream_ = false;
    durationUs_.store(0);
    formatName_.clear();
    clearAnalysisCache();
    isMp4_ = isFragmentedMp4_ = isMpegTs_ = isMpegTsOrPs_ = isMpegPs_ = isMatroska_ = isTsOrMatroska_ = isFlv_ =
        isAvi_ = isAsf_ = isRawAudio_ = isRawAac_ = false;
    streams_.clear();
    doviJoiner_.reset();
    originInStreamTb_.clear();
    publishAltVideoCandidates();
    publishTsPcrIdentities(true);
}

void Demuxer::closeInputOnly() {
    dropSeekPushback();
    doviJoiner_.reset();
    if (ctx_) avformat_close_input(&ctx_);
    detachLocalIO();
    ctx_ = nullptr;
    clearAnalysisCache();
}

void Demuxer::releaseRetiredContexts() {
    retireContexts_ = false;
    for (AVFormatContext*& retired : retiredContexts_) avformat_close_input(&retired);
    retiredContexts_.clear();
}

void Demuxer::dropSeekPushback() {
    heldErrorPos_ = -1;
    doviJoiner_.clear();
    for (AVPacket*& packet : seekPushback_) av_packet_free(&packet);
    seekPushback_.clear();
}

void Demuxer::resetRecoverySessionState() {
    dropSeekPushback();
    resyncAvio_ = false;
    openPatches_.clear();
    neutralProbe_ = false;
    neutralProbeName_.clear();
    clearAnalysisCache();
    flvIgnorePrevTag_ = false;
    openRecoveryKind_.clear();
    pendingRecoveryTimeUs_ = -1;
    retireContexts_ = true;
    resetReadPathState();
    resetSeekSessionState();
    platform::MutexLock lock(eventsMutex_);
    events_.clear();
    eventsPending_.store(false, std::memory_order_release);
}

}  // namespace qx
