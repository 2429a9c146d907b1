// Opening: accepted at once on the main thread, prepared on the open queue,
// completed on the main thread when the open generation is still current.
#include "core/session/PlayerCoreInner.hpp"

#include "core/policies/TransportClamps.hpp"
#include "decode/QXVideoDecoderLaunch.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"


namespace qx {

bool PlayerCoreInner::openMediaAtURL(const platform::Url& url, double startAt, platform::Error* error) {
    platform::checkOnMainThread(__func__);
    if (releasing_) return false;
    // Anything but a file URL is refused before the current session is touched.
    if (!url.isFileURL()) return platform::fail(error, urlError());
    requestedStartSeconds_ = sanitizeStartSeconds(startAt);
    return openFileAtPath(url.path(), error);
}

bool PlayerCoreInner::openFileAtPath(const std::string& path, platform::Error*) {
    platform::checkOnMainThread(__func__);
    // A core being released takes no new session (a delegate may try from the
    // release's idle callback).
    if (releasing_) return false;
    const std::int64_t t0 = platform::clock::uptimeMicros();
    // Any warm-up still running stops: this open needs the decoder now.
    videoDecoderOpenBegun().store(true, std::memory_order_release);
    // Taken before the stop: a delegate that opens from the stop's idle
    // callback consumes its own start, not this one.
    const double requestedStart = requestedStartSeconds_;
    requestedStartSeconds_ = 0;
    // No interpolation, no SDR boost, no transform of the last file's picture.
    picture_.resetForOpen();

    // The stop raises the open generation once; more means a delegate opened
    // from the stop's idle callback and may already have a session starting.
    // This open supersedes it, so that session ends here too (without a second
    // idle callback) before this open takes its generation.
    const std::int64_t generationBeforeStop = openGeneration();
    stop();
    const bool openedFromIdleCallback = openGeneration() != generationBeforeStop + 1;

    pendingStartSeconds_ = requestedStart;
    facts_.setAudioOnly(false);
    if (interpolation_) interpolation_->clearDecodedResolutionLimited();

    ensureDisplayLink();
    // The delegate hears opening before this call returns. It may stop or open
    // again from that callback; then the newer request has raised the open
    // generation and this one ends here.
    const std::int64_t generationBefore = openGeneration();
    setState(QXPlayerState::QXPlayerStateOpening);
    if (openGeneration() != generationBefore || facts_.state() != QXPlayerState::QXPlayerStateOpening) return true;

    if (openedFromIdleCallback) {
        stopSession(false, false);
        ensureDisplayLink();
    }
    std::int64_t generation = 0;
    {
        platform::MutexLock lock(lifecycleMtx_);
        generation = signals_.openGeneration.fetch_add(1, std::memory_order_acq_rel) + 1;
    }

    speculativeFirstFrameRevoked_.store(false);
    signals_.videoAltRetryRequested.store(false);
    signals_.videoAltPendingLogged.store(false);
    // A reopen of this very file decides what it does; any other open starts over.
    const ReopenDecisions::OpenChoice choice = reopen_.decideForOpen(path);
    facts_.setCurrentPath(path);
    facts_.movePosition(pendingStartSeconds_);
    facts_.setDuration(0);
    facts_.editMedia().timelineOriginUs = 0;
    // Playback's state (the tick's, the clock's and the end's) starts over
    // here, on the main thread, before the preparation is queued and so
    // before any thread of the new session can report to it.
    output_.forgetViewport();
    playback_.resetForOpen();

    if (pendingExcludedVideoPath_ == path) sessionExcludedVideo_ = pendingExcludedVideo_;
    else sessionExcludedVideo_.clear();
    pendingExcludedVideo_.clear();
    pendingExcludedVideoPath_.clear();

    OpenPreparation::Work work;
    work.generation = generation;
    work.request.path = path;
    work.request.excludedVideo.assign(sessionExcludedVideo_.begin(), sessionExcludedVideo_.end());
    work.request.startSeconds = pendingStartSeconds_;
    work.request.forceSoftware = choice.forceSoftware;
    work.request.restampFrameTimes = choice.restampFrameTimes;
    auto self = shared_from_this();
    work.current = [self](std::int64_t g) { return self->generationCurrent(g); };
    work.prepare = [self, generation, t0] {
        const int code = self->open_.prepare(generation);
        platform::log::debugCore(self->qxLogId_, "[Core] 准备耗时 %.1f ms (代码 %d)",
                                 static_cast<double>(platform::clock::uptimeMicros() - t0) / 1000.0, code);
        return code;
    };
    work.complete = [self, path](int code) { self->finishMediaOpen(code, path); };
    open_.start(std::move(work));
    return true;
}

}  // namespace qx
