// The player core's timeline-preview glue: whether a file gets previews at
// all, the thumbnailer made lazily for the current open generation with what
// the preparation learned, the background sweep started 2 s after a
// successful open, the window's hover, cancel and suspend calls passed on,
// and the thumbnailer's updates turned into playerCoreDidUpdateTimelinePreview.
//
// Threads: main thread, except the two probes, which the thumbnail worker
// calls: they read only atomics of the core through a weak reference.
#include "core/session/PlayerCoreInner.hpp"
#include "demux/LocalFileIO.hpp"

#include "thumbnails/QXTimelineThumbnailer.hpp"

#include "platform/Clock.hpp"
#include "platform/Env.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"

#include <chrono>
#include <cstdlib>

namespace qx {

namespace {

// Limits the background sweep only. A file of 8 s gets no sweep, yet hovering over its timeline
// still makes a thumbnailer, since ensureThumbnailerForGeneration does not look at the duration.
constexpr double kMinSweepDurationSeconds = 10.0;
constexpr auto kSweepStartDelay = std::chrono::seconds(2);
constexpr std::int64_t kStarveQuietUs = 3'000'000;
constexpr std::int64_t kHoverHoldsIndexPrefetchUs = 2'000'000;

// QX_THUMBS: absent or non-zero on, 0 off; read once.
bool thumbnailsSwitchOn() {
    // The static is initialised once, even with several callers, so later changes to the
    // environment have no effect. atoi gives 0 for text without a leading number, so "off" also
    // switches previews off.
    static const bool on = [] {
        const auto v = platform::env::value("QX_THUMBS");
        return !v || std::atoi(v->c_str()) != 0;
    }();
    return on;
}

}  // namespace

bool PlayerCoreInner::timelinePreviewEligible() const {
    return thumbnailsSwitchOn() && !previewMode_ && !audioOnlySession_.load() && currentFilePath_.has_value();
}

void PlayerCoreInner::scheduleTimelineThumbnails() {
    platform::checkOnMainThread(__func__);
    if (media_.doviMapping && thumbnailsSwitchOn() && !previewMode_)
        platform::log::debugCore(qxLogId_, "[Thumb] Dolby Vision：缩略图走 GPU 转换核（逐图 RPU 重建）");
    if (!timelinePreviewEligible() || duration_ < kMinSweepDurationSeconds) return;
    // The generation is captured now and compared when the delay ends. If generation 7 is stopped
    // within the 2 s, the counter has moved on and the block returns without starting a sweep for
    // the wrong file.
    const std::int64_t generation = openGeneration();
    std::weak_ptr<PlayerCoreInner> weak = weak_from_this();
    platform::postToMainAfter(kSweepStartDelay, [weak, generation] {
        auto self = weak.lock();
        if (!self || self->openGeneration() != generation) return;
        if (auto thumbnailer = self->ensureThumbnailerForGeneration(generation)) thumbnailer->startSweep();
    });
}

// Returns null for an outdated generation or an ineligible file, so callers test the result. An
// existing thumbnailer is returned without comparing its generation, which means
// shutdownThumbnailer has to run between two opens.
std::shared_ptr<QXTimelineThumbnailer> PlayerCoreInner::ensureThumbnailerForGeneration(std::int64_t generation) {
    platform::checkOnMainThread(__func__);
    if (generation != openGeneration() || !timelinePreviewEligible()) return nullptr;
    if (thumbnailer_) return thumbnailer_;
    std::weak_ptr<PlayerCoreInner> weak = weak_from_this();
    // Tells the worker whether background work may go on. It says no while the UI has suspended
    // it, while a first picture, seek, scrub or catch-up is pending, and once the core is gone or
    // has moved to another generation.
    auto idleProbe = [weak, generation] {
        auto self = weak.lock();
        if (!self || self->openGeneration() != generation) return false;
        const DecodeSignals& d = self->signals_.decode;
        if (self->thumbSuspendedByUI_.load() || d.firstFramePending.load() || d.seekPending.load() ||
            d.seekFramePending.load() || self->demux_.scrubHintPending() || d.catchUpTargetUs.load() >= 0)
            return false;
        // Playback must also have gone more than 3 s without a starved tick: after one at 10.0 s
        // the answer is still no at 12.5 s and yes at 13.1 s.
        return platform::clock::uptimeMicros() - self->presentStarveWallUs_.load() > kStarveQuietUs;
    };
    // The narrower question: only a first picture, a seek or a catch-up counts as busy, not
    // suspension, scrubbing or starvation. A stale generation answers true here and false in
    // idleProbe, so both hold the worker back.
    auto seekBusyProbe = [weak, generation] {
        auto self = weak.lock();
        if (!self || self->openGeneration() != generation) return true;
        const DecodeSignals& d = self->signals_.decode;
        if (d.firstFramePending.load() || d.seekPending.load() || d.seekFramePending.load()) return true;
        return d.catchUpTargetUs.load() >= 0;
    };
    auto onUpdate = [weak, generation] {
        auto self = weak.lock();
        if (!self || self->openGeneration() != generation) return;
        self->tellDelegate([](QXPlayerCoreDelegate& d, QXPlayerCore& core) { d.playerCoreDidUpdateTimelinePreview(core); });
    };
    QXThumbnailerSource source;
    source.path = *currentFilePath_;
    // Seconds to microseconds, with the fraction cut off: 12.5 becomes 12500000.
    source.durationUs = static_cast<std::int64_t>(duration_ * 1e6);
    source.timelineOriginUs = media_.timelineOriginUs;
    source.remoteVolume = demux_.services().remoteVolume();
    if (const auto io = demux_.services().currentLocalIO()) source.patches = io->patchOverlay();
    // The parameters may be absent; the colour fields then keep the defaults of
    // QXThumbnailerSource.
    if (const AVCodecParameters* par = prepared().thumbVideoPar.get()) {
        source.colorPrimaries = par->color_primaries;
        source.colorTrc = par->color_trc;
        source.colorSpace = par->color_space;
        source.colorRange = par->color_range;
        source.videoParams = par;
    }
    source.videoStreamIndex = prepared().videoStreamIndex;
    source.videoStreamId = prepared().thumbVideoStreamId;
    source.doviIPT = prepared().output.doviIPT;
    thumbnailer_ = std::make_shared<QXTimelineThumbnailer>(source, std::move(idleProbe), std::move(seekBusyProbe),
                                                           std::move(onUpdate));
    thumbnailer_->setQxLogId(qxLogId_);
    return thumbnailer_;
}

void PlayerCoreInner::shutdownThumbnailer() {
    if (!thumbnailer_) return;
    // Shut down explicitly, because ensureThumbnailerForGeneration hands out shared pointers and
    // dropping this one need not destroy the object.
    thumbnailer_->shutdown();
    thumbnailer_.reset();
}

void PlayerCoreInner::noteThumbnailerInteraction() {
    if (thumbnailer_) thumbnailer_->noteInteraction();
}

void PlayerCoreInner::requestTimelinePreviewAt(double seconds) {
    platform::checkOnMainThread(__func__);
    using S = QXPlayerState;
    // Written as !(seconds >= 0) so that NaN is turned away together with negative times.
    if (state_ == S::QXPlayerStateIdle || state_ == S::QXPlayerStateOpening || state_ == S::QXPlayerStateFailed ||
        !(seconds >= 0))
        return;
    // Each hover asks for a hold of 2 s from now, so index prefetch keeps out of the way while the
    // pointer moves: hovers at 10.0 s and 11.0 s ask for 12.0 s and then 13.0 s.
    demux_.holdIndexPrefetchUntil(platform::clock::uptimeMicros() + kHoverHoldsIndexPrefetchUs);
    demux_.services().deferIndexPrefetch();
    if (auto thumbnailer = ensureThumbnailerForGeneration(openGeneration())) thumbnailer->requestPreviewAt(seconds);
}

void PlayerCoreInner::cancelTimelinePreview() {
    platform::checkOnMainThread(__func__);
    if (thumbnailer_) thumbnailer_->cancelPreviewRequest();
}

// Never makes a thumbnailer. Without one it returns null and leaves isExact unwritten, so the
// caller should set a value beforehand.
std::shared_ptr<const QXTimelinePreviewImage> PlayerCoreInner::timelinePreviewImageAt(double seconds, bool* isExact) {
    if (!thumbnailer_) return nullptr;
    return thumbnailer_->previewImageAt(seconds, isExact);
}

std::shared_ptr<const QXThumbDustSnapshot> PlayerCoreInner::timelineDustSnapshot() {
    return thumbnailer_ ? thumbnailer_->dustSnapshot() : nullptr;
}

// Only sets a flag, which the worker sees at its next idleProbe call. Hover requests do not check
// it, and the exchange lets repeated calls with the same value pass without a log line.
void PlayerCoreInner::setTimelinePreviewSuspended(bool suspended) {
    platform::checkOnMainThread(__func__);
    const bool was = thumbSuspendedByUI_.exchange(suspended);
    if (was != suspended)
        platform::log::debugCore(qxLogId_, "[Thumb] %s", suspended ? "后台扫描让路（窗口非 key）" : "后台扫描恢复（窗口转 key）");
}

}  // namespace qx
