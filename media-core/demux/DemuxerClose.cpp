// Construction, destruction and the closing family of the demuxer.
#include "demux/Demuxer.hpp"

#include "io/IoSwitches.hpp"
#include "platform/Log.hpp"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

namespace qx {

// Tears the demuxer down at three depths. The full close stops the background work first, then
// frees the contexts, detaches the local I/O and returns the session fields to their empty state.
// The input-only close frees the current context and leaves the stream indexes, duration and
// retired contexts alone. The recovery reset frees no context but clears what earlier recoveries
// left behind. All three drop the held-back seek packets through one helper, and the destructor
// runs the full close.
Demuxer::Demuxer() = default;

Demuxer::~Demuxer() { close(); }

void Demuxer::close() {
    const OwnerCallGate::Scope owner(ownerGate_, "Demuxer::close");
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
                    static_cast<unsigned long long>(plan_.counters.reads.load()),
                    static_cast<double>(plan_.counters.bytes.load()) / 1024.0,
                    static_cast<double>(plan_.counters.micros.load()) / 1000.0,
                    static_cast<unsigned long long>(plan_.laneCounters.reads.load()),
                    static_cast<double>(plan_.laneCounters.bytes.load()) / 1024.0,
                    static_cast<double>(plan_.laneCounters.micros.load()) / 1000.0);
        }
        avformat_close_input(&ctx_);
    }
    dropSeekPushback();
    for (AVFormatContext*& retired : retired_.contexts) avformat_close_input(&retired);
    retired_.contexts.clear();
    // Detached only after the current and the retired contexts are closed, so no context is closed
    // after its I/O has gone.
    detachLocalIO();

    ctx_ = nullptr;
    videoIndex_ = audioIndex_ = subtitleIndex_ = -1;
    timelineOriginUs_ = 0;
    endOfStream_ = false;
    durationUs_.store(0);
    formatName_.clear();
    clearAnalysisCache();
    format_ = ContainerFormat{};
    streams_.clear();
    doviJoiner_.reset();
    delivery_.originInStreamTb.clear();
    publishAltVideoCandidates();
    tsPcr_.publish(ctx_, format_.mpegTs, true);
}

// Takes no owner scope and stops no worker or scan job, unlike close(); a caller that needs those
// stopped must do it itself.
void Demuxer::closeInputOnly() {
    dropSeekPushback();
    doviJoiner_.reset();
    if (ctx_) avformat_close_input(&ctx_);
    detachLocalIO();
    ctx_ = nullptr;
    clearAnalysisCache();
}

void Demuxer::releaseRetiredContexts() {
    const OwnerCallGate::Scope owner(ownerGate_, "Demuxer::releaseRetiredContexts");
    // Stays off until resetRecoverySessionState() turns it on again.
    retired_.enabled = false;
    for (AVFormatContext*& retired : retired_.contexts) avformat_close_input(&retired);
    retired_.contexts.clear();
}

void Demuxer::dropSeekPushback() {
    readFailure_.heldErrorPos = -1;
    doviJoiner_.clear();
    // The reference matters: av_packet_free() nulls the slot it is given, so no dangling pointer
    // remains before the clear.
    for (AVPacket*& packet : seekPushback_) av_packet_free(&packet);
    seekPushback_.clear();
}

void Demuxer::resetRecoverySessionState() {
    dropSeekPushback();
    resyncAvio_ = false;
    opened_.patches.clear();
    opened_.neutralProbe = false;
    opened_.neutralProbeName.clear();
    clearAnalysisCache();
    opened_.flvIgnorePrevTag = false;
    opened_.recoveryKind.clear();
    pendingRecoveryTimeUs_ = -1;
    retired_.enabled = true;
    resetReadPathState();
    resetSeekSessionState();
    // The queue and its pending flag change under the same lock, so another holder of the lock
    // cannot see one reset without the other.
    platform::MutexLock lock(eventsMutex_);
    events_.clear();
    eventsPending_.store(false, std::memory_order_release);
}

}  // namespace qx
