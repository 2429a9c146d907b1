// The demux thread's side of a seek: it takes the request from the mailbox,
// drains the queues again (a producer blocked on a full queue may have landed
// a stale record meanwhile), repositions the demuxer and then releases the
// decode thread for the new generation. The first video packet after a
// successful seek records the landing keyframe for the coarse landing and,
// for coarse seeks with sound, where the audio starts.
//
// Threads: everything here runs on the session's demux thread, except
// settleFailedSeekInPlace, which it posts to the main thread.
#include "core/session/PlayerCoreInner.hpp"

#include "platform/Env.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

namespace qx {
namespace {
// TODO(damage map): the demuxer's "no content after the target" recovery
// target (the start of the stretch before a gap the target fell into).
std::int64_t takeSeekRecoveryTargetUs(Demuxer&) { return -1; }
}  // namespace

bool PlayerCoreInner::serveSeekRequest(std::int64_t openGeneration, std::int64_t& c,
                                       QXSeekRequestMailbox::Request* served) {
    demux_.owner().check(__func__);
    for (;;) {
        const std::optional<QXSeekRequestMailbox::Request> request = demux_.mailbox().take();
        if (!request) return false;
        // TODO(audio track switching): apply a pending audio track switch.
        drainSessionQueuesForSeek();
        if (demux_.requestWaiting()) continue;  // a newer request replaced it meanwhile
        const std::int64_t g = request->gen;
        if (g != signals_.seekGeneration.load()) {
            // Not the seek of the current generation: nothing to reposition for
            // until the request of the current one arrives.
            demux_.waitForRequest(DemuxPump::Wake::requestOnly);
            return false;
        }
        // A coarse seek has no catch-up target; its audio may start at the landing keyframe.
        const bool coarse = signals_.decode.catchUpTargetUs.load() < 0;
        std::weak_ptr<PlayerCoreInner> weak = weak_from_this();
        // A seek into a file with missing stretches may search a while for
        // content: the main thread looks shortly after and shows the search.
        if (demux_.demuxer().contentMap() && demux_.demuxer().contentSearchStartUs() == 0)
            platform::postToMain([weak, openGeneration] {
                auto self = weak.lock();
                if (self && self->generationCurrent(openGeneration))
                    self->scheduleContentSearchCheckAfterMs(kContentSearchFirstCheckMs);
            });
        const int r = demux_.demuxer().seekToUs(
            request->targetUs, request->forward, request->originUs,
            [this] { return demux_.requestWaiting() || !signals_.running.load(); }, request->alignToleranceUs);
        if (demux_.demuxer().contentScanJobPending())
            platform::postToMain([weak, openGeneration] {
                auto self = weak.lock();
                if (self && self->generationCurrent(openGeneration)) self->startMkvContentScanIfPending();
            });
        if (r < 0) {
            platform::log::debugCore(qxLogId_, "[Demux] seek 失败 ret=%d → 就地恢复", r);
            platform::postToMain([weak, openGeneration, g] {
                if (auto self = weak.lock()) self->settleFailedSeekInPlace(openGeneration, g);
            });
        } else {
            const std::int64_t w = takeSeekRecoveryTargetUs(demux_.demuxer());
            if (w >= 0 && w < request->targetUs) {
                platform::log::debugCore(qxLogId_, "[Demux] seek 目标 %.2fs 之后没有内容：落点改为前一段 %.2fs（重发精确 seek）",
                                         static_cast<double>(request->targetUs) / 1e6, static_cast<double>(w) / 1e6);
                platform::postToMain([weak, openGeneration, w, target = request->targetUs] {
                    auto self = weak.lock();
                    if (!self || !self->generationCurrent(openGeneration) || self->demux_.requestWaiting()) return;
                    self->seekTo(static_cast<double>(w) / 1e6, true);
                    self->notifySkippedMissingFrom(w, target, true);
                });
            }
        }
        if (demux_.requestWaiting()) continue;  // served next
        signals_.decode.flushPending.store(true);
        signals_.decode.seekDemuxDoneGen.store(g);
        demux_.clearAtEof();
        wakeDecodeThread();
        c = g;
        damage_.setCoverageStartUs(request->targetUs);  // the video coverage of g counts from here
        static const bool noLandingTrim = platform::env::present("QX_NO_LANDTRIM");
        demux_.armLandingCapture(g, r >= 0, r >= 0 && coarse && demux_.routing().audioActive && !noLandingTrim);
        if (served) *served = *request;
        return true;
    }
}

void PlayerCoreInner::settleFailedSeekInPlace(std::int64_t openGeneration, std::int64_t seekGeneration) {
    if (!generationCurrent(openGeneration) || signals_.seekGeneration.load() != seekGeneration) return;
    video_.setSeekDisplayTargetUs(-1);
    signals_.decode.catchUpTargetUs.store(-1);
    audio_.trimTarget().clear();
    signals_.decode.seekFramePending.store(false);
    signals_.decode.seekPending.store(false);
    signals_.decode.seekFlashDone.store(true);
    seekSettleGen_.store(seekGeneration);
    // No landing will come: a paused link has nothing left to show.
    if (state_ == QXPlayerState::QXPlayerStatePaused && displayLink_) displayLink_->setPaused(true);
    wakeDecodeThread();
}

}  // namespace qx
