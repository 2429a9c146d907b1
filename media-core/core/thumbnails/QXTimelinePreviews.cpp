// The thumbnails role: whether a file gets previews at all, the thumbnailer
// made lazily for the current open generation with what the open learned,
// the background sweep started 2 s after a successful open, the window's
// hover, cancel and suspend calls passed on, and the thumbnailer's updates
// turned into playerCoreDidUpdateTimelinePreview.
//
// Threads: main thread, except the two probes, which the thumbnail worker
// calls: they hold the core weakly and read only what the Host and the
// session's facts publish for any thread (the open generation) and the
// suspension flag.
#include "BrimloPlayerZovudArod/QXTimelinePreviews.hpp"
#include "core/facts/SessionFacts.hpp"

#include "thumbnails/QXTimelineThumbnailer.hpp"

#include "platform/Clock.hpp"
#include "platform/Env.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/MainThreadCheck.hpp"

#include <chrono>
#include <cstdlib>

namespace {

constexpr double kMinSweepDurationSeconds = 10.0;
constexpr auto kSweepStartDelay = std::chrono::seconds(2);
constexpr std::int64_t kStarveQuietUs = 3'000'000;
constexpr std::int64_t kHoverHoldsIndexPrefetchUs = 2'000'000;

// QX_THUMBS: absent or non-zero on, 0 off; read once.
bool thumbnailsSwitchOn() {
    static const bool on = [] {
        const auto v = platform::env::value("QX_THUMBS");
        return !v || std::atoi(v->c_str()) != 0;
    }();
    return on;
}

}  // namespace

QXTimelinePreviews::~QXTimelinePreviews() = default;

void QXTimelinePreviews::bind(Links links) { links_ = std::move(links); }

bool QXTimelinePreviews::eligible() const {
    if (!thumbnailsSwitchOn() || links_.previewMode) return false;
    return !links_.facts->audioOnly() && links_.facts->currentPath().has_value();
}

void QXTimelinePreviews::scheduleSweepForOpen() {
    platform::checkOnMainThread(__func__);
    const qx::SessionFacts& facts = *links_.facts;
    if (facts.media().doviMapping && thumbnailsSwitchOn() && !links_.previewMode)
        platform::log::debugCore(links_.logId, "[Thumb] Dolby Vision：缩略图走 GPU 转换核（逐图 RPU 重建）");
    if (!eligible() || facts.duration() < kMinSweepDurationSeconds) return;
    const std::int64_t generation = links_.facts->openGeneration();
    platform::postToMainAfter(kSweepStartDelay, [lifetime = links_.lifetime, self = this, generation] {
        const auto alive = lifetime.lock();
        if (!alive || self->links_.facts->openGeneration() != generation) return;
        if (auto thumbnailer = self->ensureThumbnailer(generation)) thumbnailer->startSweep();
    });
}

std::shared_ptr<QXTimelineThumbnailer> QXTimelinePreviews::ensureThumbnailer(std::int64_t generation) {
    platform::checkOnMainThread(__func__);
    Host* host = links_.host;
    const qx::SessionFacts* facts = links_.facts;
    if (generation != facts->openGeneration() || !eligible()) return nullptr;
    if (thumbnailer_) return thumbnailer_;
    // The role lives as long as the core: a probe that finds the core alive may read both.
    auto idleProbe = [lifetime = links_.lifetime, self = this, generation] {
        const auto alive = lifetime.lock();
        if (!alive) return false;
        const Host& h = *self->links_.host;
        if (self->links_.facts->openGeneration() != generation) return false;
        if (self->suspendedByUI_.load() || h.previewSeekBusy() || h.previewScrubPending()) return false;
        return platform::clock::uptimeMicros() - h.previewLastStarveUs() > kStarveQuietUs;
    };
    auto seekBusyProbe = [lifetime = links_.lifetime, host, facts, generation] {
        const auto alive = lifetime.lock();
        if (!alive || facts->openGeneration() != generation) return true;
        return host->previewSeekBusy();
    };
    auto onUpdate = [lifetime = links_.lifetime, host, facts, generation] {
        const auto alive = lifetime.lock();
        if (!alive || facts->openGeneration() != generation) return;
        host->announceTimelinePreviewUpdate();
    };
    QXThumbnailerSource source;
    host->describePreviewSource(source);
    thumbnailer_ = std::make_shared<QXTimelineThumbnailer>(source, std::move(idleProbe), std::move(seekBusyProbe),
                                                           std::move(onUpdate));
    thumbnailer_->setQxLogId(links_.logId);
    return thumbnailer_;
}

void QXTimelinePreviews::shutdown() {
    platform::checkOnMainThread(__func__);
    if (!thumbnailer_) return;
    thumbnailer_->shutdown();
    thumbnailer_.reset();
}

void QXTimelinePreviews::noteInteraction() {
    platform::checkOnMainThread(__func__);
    if (thumbnailer_) thumbnailer_->noteInteraction();
}

void QXTimelinePreviews::requestTimelinePreviewAt(double seconds) {
    platform::checkOnMainThread(__func__);
    using S = QXPlayerState;
    const S state = links_.facts->state();
    if (state == S::QXPlayerStateIdle || state == S::QXPlayerStateOpening || state == S::QXPlayerStateFailed ||
        !(seconds >= 0))
        return;
    links_.host->holdIndexPrefetchForPreviewUntil(platform::clock::uptimeMicros() + kHoverHoldsIndexPrefetchUs);
    if (auto thumbnailer = ensureThumbnailer(links_.facts->openGeneration())) thumbnailer->requestPreviewAt(seconds);
}

void QXTimelinePreviews::cancelTimelinePreview() {
    platform::checkOnMainThread(__func__);
    if (thumbnailer_) thumbnailer_->cancelPreviewRequest();
}

std::shared_ptr<const QXTimelinePreviewImage> QXTimelinePreviews::timelinePreviewImageAt(double seconds,
                                                                                         bool* isExact) {
    platform::checkOnMainThread(__func__);
    if (!thumbnailer_) return nullptr;
    return thumbnailer_->previewImageAt(seconds, isExact);
}

std::shared_ptr<const QXThumbDustSnapshot> QXTimelinePreviews::timelineDustSnapshot() {
    platform::checkOnMainThread(__func__);
    return thumbnailer_ ? thumbnailer_->dustSnapshot() : nullptr;
}

void QXTimelinePreviews::setTimelinePreviewSuspended(bool suspended) {
    platform::checkOnMainThread(__func__);
    const bool was = suspendedByUI_.exchange(suspended);
    if (was != suspended)
        platform::log::debugCore(links_.logId, "[Thumb] %s",
                                 suspended ? "后台扫描让路（窗口非 key）" : "后台扫描恢复（窗口转 key）");
}
