// The demux pump's side of a seek: it takes the request from the mailbox,
// drains the queues again (a producer blocked on a full queue may have landed
// a stale record meanwhile), repositions the demuxer and then releases the
// decode thread for the new generation. The first video packet after a
// successful seek records the landing keyframe for the coarse landing and,
// for coarse seeks with sound, where the audio starts. A seek the demuxer
// cannot make, and one whose target holds no content, go to the coordinator
// as notices.
//
// Threads: the demux thread, except drainQueuesForSeek (the main thread's
// seek calls it too).
#include "core/threads/DemuxPump.hpp"

#include "core/status/ContentScans.hpp"
#include "core/threads/VideoPipeline.hpp"
#include "demux/Demuxer.hpp"
#include "platform/Env.hpp"
#include "platform/Log.hpp"

namespace qx {

void DemuxPump::drainQueuesForSeek(VideoPipeline& video, BoundedQueue<TaggedPacket>& audioPackets,
                                   const std::function<void()>& drainMotionFrames) {
    // Each takeAll empties under the queue's lock and wakes a blocked producer;
    // the records are released here, outside it. A producer that was blocked
    // lands a stale record, which its consumer drops by generation.
    { auto stale = video.packets().takeAll(); }
    { auto stale = audioPackets.takeAll(); }
    video.frames().bumpGeneration();  // ends a frame push blocked on a full queue
    { auto stale = video.frames().takeAll(); }
    if (drainMotionFrames) drainMotionFrames();
}

void DemuxPump::applyPendingAudioSwitch() {
    if (audioActivationPending_.exchange(false) && !routing_.audioActive) {
        routing_.audioActive = true;
        streamDiscardDirty_.store(true);
    }
    const std::int32_t t = pendingAudioTrack_.load();
    if (t < 0) return;
    const bool known = session_.audioTrackTimeBases && session_.audioTrackTimeBases->count(t) > 0;
    if (known && t != routing_.audioIndex) {
        routing_.audioIndex = t;
        audioIndexPub_.store(t);
        streamDiscardDirty_.store(true);
        if (session_.publishAudioTrack) session_.publishAudioTrack(t);
        if (session_.audioRebuildTrack) session_.audioRebuildTrack->store(t);
        // The evidence of the former track says nothing about this one.
        if (session_.damage->clearTrack(damage::kAudioTrack)) session_.damage->invalidate();
        platform::log::debugCore(logId_, "[Track] 音轨已切换为 流#%d", t);
        const std::int64_t openGeneration = session_.openGeneration;
        notify([openGeneration, t](DemuxPumpClient& client) { client.audioTrackSwitched(openGeneration, t); });
    }
    // Served (or nothing to switch): unless the main thread asked again meanwhile.
    std::int32_t expected = t;
    pendingAudioTrack_.compare_exchange_strong(expected, -2);
}

bool DemuxPump::serveSeekRequest(std::int64_t& c, QXSeekRequestMailbox::Request& served) {
    owner_.check("DemuxPump::serveSeekRequest");
    const std::int64_t openGeneration = session_.openGeneration;
    for (;;) {
        const std::optional<QXSeekRequestMailbox::Request> request = mailbox_.take();
        if (!request) return false;
        applyPendingAudioSwitch();
        drainQueuesForSeek(*session_.video, *session_.audioPackets, session_.drainMotionFrames);
        if (requestWaiting()) continue;  // a newer request replaced it meanwhile
        const std::int64_t g = request->gen;
        if (g != signals_.seekGeneration.load()) {
            // Not the seek of the current generation: nothing to reposition for
            // until the request of the current one arrives.
            waitForRequest(Wake::requestOnly);
            return false;
        }
        // A coarse seek has no catch-up target; its audio may start at the landing keyframe.
        const bool coarse = signals_.decode.catchUpTargetUs.load() < 0;
        // A seek into a file with missing stretches may search a while for
        // content: the main thread looks shortly after and shows the search.
        if (demuxer_->contentMap() && demuxer_->contentSearchStartUs() == 0)
            notify([openGeneration](DemuxPumpClient& client) { client.seekMaySearchForContent(openGeneration); });
        const int r = demuxer_->seekToUs(
            request->targetUs, request->forward, request->originUs,
            [this] { return requestWaiting() || !signals_.running.load(); }, request->alignToleranceUs);
        if (demuxer_->contentScanJobPending())
            notify([openGeneration](DemuxPumpClient& client) { client.contentScanReady(openGeneration); });
        if (r < 0) {
            platform::log::debugCore(logId_, "[Demux] seek 失败 ret=%d → 就地恢复", r);
            notify([openGeneration, g](DemuxPumpClient& client) { client.seekFailed(openGeneration, g); });
        } else {
            // The demuxer went back to the last stretch before a gap with
            // nothing after it: the player lands there, telling what it skipped.
            const std::int64_t w = demuxer_->takeSeekNoContentLandingUs();
            if (w >= 0 && w < request->targetUs) {
                platform::log::debugCore(logId_, "[Demux] seek 目标 %.2fs 之后没有内容：落点改为前一段 %.2fs（重发精确 seek）",
                                         static_cast<double>(request->targetUs) / 1e6, static_cast<double>(w) / 1e6);
                notify([openGeneration, w, target = request->targetUs](DemuxPumpClient& client) {
                    client.seekTargetHoldsNoContent(openGeneration, w, target);
                });
            }
        }
        if (requestWaiting()) continue;  // served next
        signals_.decode.flushPending.store(true);
        signals_.decode.seekDemuxDoneGen.store(g);
        clearAtEof();
        session_.video->wake();
        c = g;
        session_.damage->setCoverageStartUs(request->targetUs);  // the video coverage of g counts from here
        static const bool noLandingTrim = platform::env::present("QX_NO_LANDTRIM");
        armLandingCapture(g, r >= 0, r >= 0 && coarse && routing_.audioActive && !noLandingTrim);
        served = *request;
        return true;
    }
}

}  // namespace qx
