// The session's pipeline threads: their start (under lifecycleMtx_, by the
// session start), the wake-ups a stop sends before it joins them, the joins in
// the fixed order demux → decode → audio, and the decode loop's entry. The
// audio pipeline's session start is in PlayerCoreAudioThread.cpp.
#include "core/session/PlayerCoreInner.hpp"

#include "platform/Bundle.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"

#include <algorithm>
#include <vector>

namespace qx {

void PlayerCoreInner::wakePipelineWaiters() {
    demux_.wake();
    wakeDecodeThread();
    // A decode thread waiting in the interpolation ring, or for a mode
    // change to be committed, sees the stop.
    if (frameGenerator_) frameGenerator_->wakeWaiters();
    if (interpolation_) interpolation_->wake();
}

void PlayerCoreInner::startPipelineThreadsLocked(std::int64_t openGeneration, bool audioOnly) {
    signals_.paused.store(false);
    signals_.running.store(true);
    video_.resetForSession(damage_.dryRun());
    if (frameGenerator_) {
        QXFrameGeneratorMediaInfo media;
        media.videoFps = prepared().media.videoFps;
        media.frameIntervalUs = prepared().media.frameIntervalUs;
        media.videoWidth = prepared().media.width;
        media.videoHeight = prepared().media.height;
        // A Dolby Vision configuration that cannot be played never reaches
        // a session (the open refuses it): no dynamic HDR here is unsafe.
        media.dynamicHDRUnsafe = false;
        media.dynamicHDRRequiresMetadata = prepared().output.doviMapping;
        media.interlaced = prepared().videoParCopy && prepared().videoParCopy->field_order > AV_FIELD_PROGRESSIVE;
        interpolationDynamicHDRUnsafe_.store(media.dynamicHDRUnsafe);
        interpolationInterlaced_.store(media.interlaced);
        frameGenerator_->resetForNewMediaWithInfo(media);
    }
    // The decode thread arranges the queues for the requested mode before
    // the first picture; pictures the generator queues wake the main thread
    // as the decode thread's own do.
    if (interpolation_)
        interpolation_->startSession(
            prepared().media.width, prepared().media.height, prepared().media.videoFps,
            [&video = video_] { video.wakeMainForQueuedPicture(); },
            platform::localizedString(interpolation_->requestedMode() == 1 ? "memc.status.waitingCompatibleFrames"
                                                                           : "memc.status.off"));
    auto self = shared_from_this();
    // What the decode thread needs of the open, taken while the demuxer is still this thread's.
    const bool withVideo = !audioOnly && video_.decoder();
    VideoPipeline::SessionStart videoStart = withVideo ? videoSessionStart(self) : VideoPipeline::SessionStart{};
    // The demux thread does not run yet: its routing is still the session start's.
    if (prepared().audioActive && audio_.decoder())
        audio_.start(audioSessionStart(self, demux_.routing().audioIndex, demux_.routing().audioActive));
    DemuxPump::SessionStart demuxStart;
    demuxStart.openGeneration = openGeneration;
    demuxStart.client = this;
    demuxStart.video = &video_;
    demuxStart.audioPackets = &audio_.packets();
    demuxStart.audioOnly = &facts_.audioOnlyValue();
    demuxStart.damage = &damage_;
    demuxStart.subtitles = &subtitles_;
    demuxStart.audioLandingTrim = &audio_.landingTrim();
    demuxStart.audioTrackTimeBases = &prepared().trackMaps.audioTrackTimeBases;
    demuxStart.audioRebuildTrack = &audio_.shared().audioRebuildTrack;
    demuxStart.publishAudioTrack = [&services = audioServices_](int track) { services.setSelectedTrack(track); };
    if (interpolation_)
        demuxStart.drainMotionFrames = [handoff = interpolation_.get()] { handoff->drainMotionFramesForSeek(); };
    demuxStart.timesRestamped = prepared().restampFrameTimes;
    demuxStart.keepAlive = self;
    demux_.start(std::move(demuxStart));
    if (withVideo) video_.start(std::move(videoStart));
}

void PlayerCoreInner::joinPipelineThreadsLocked() {
    // Order matters: the demux thread feeds both others and may be blocked
    // pushing into their queues; it ends first.
    const std::int64_t t0 = platform::clock::uptimeMicros();
    demux_.stop();
    const std::int64_t t1 = platform::clock::uptimeMicros();
    video_.stop();
    const std::int64_t t2 = platform::clock::uptimeMicros();
    audio_.stop();
    // The generator's engine and handed-back frames go with the decode
    // thread; the motion-frame queue with the session.
    if (interpolation_) interpolation_->endSession();
    const std::int64_t t3 = platform::clock::uptimeMicros();
    platform::log::debugCore(qxLogId_, "[Core] 线程汇合: demux %.1f ms, decode %.1f ms, audio %.1f ms",
                             static_cast<double>(t1 - t0) / 1000.0, static_cast<double>(t2 - t1) / 1000.0,
                             static_cast<double>(t3 - t2) / 1000.0);
}

}  // namespace qx
