// The player core's subtitle operations: which source feeds the subtitle
// renderer (an embedded text track, an external file, or the generated
// captions track; one at a time), feeding it, the subtitle size, and the
// overlay drawn over the picture. Every source change bumps subLoadGen_, so an
// external load that finishes afterwards has no effect.
//
// Threads: main thread, except the file read (a global queue, touching no core
// state). The embedded track's cues are fed on the demux thread by the
// subtitle feed (SubtitleFeed.hpp), which asks for a refresh after each.
#include "core/session/PlayerCoreInner.hpp"

#include "output/SubtitleFileRead.hpp"
#include "output/SubtitleTextConversion.hpp"

#include "platform/Bundle.hpp"
#include "platform/GpuDevice.hpp"
#include "platform/LocalizedFormat.hpp"
#include "platform/Log.hpp"

#include <cmath>
#include <filesystem>

namespace qx {

namespace {

// Bounds for setSubtitleScale, as factors of the renderer's font size: a request of 5.0 becomes
// 3.0 and one of 0.1 becomes 0.25.
constexpr double kSubtitleScaleMin = 0.25, kSubtitleScaleMax = 3.0;

}  // namespace

// Without a picture renderer no subtitle renderer is made, which is why the other methods here
// test subtitleRenderer_ before using it.
void PlayerCoreInner::makeSubtitleRenderer() {
    if (!renderer_) return;
    subtitleRenderer_ = QXSubtitleRenderer::create(platform::gpu::Device::shared(), qxLogId_);
    // The callbacks are stored in objects the core holds, so they capture a weak reference; a
    // strong one would form a cycle and keep the core alive.
    std::weak_ptr<PlayerCoreInner> weak = weak_from_this();
    subtitleRenderer_->setPublishCallback([weak] {
        auto self = weak.lock();
        // The flag is shared with requestSubtitleRefresh. Whichever side sets it first posts the
        // redraw, and further notices return here until that block has run, so a burst of
        // published textures costs one redraw.
        if (!self || self->subtitleRefreshPending_.exchange(true)) return;
        platform::postToMain([weak] {
            if (auto core = weak.lock()) {
                // Lowered before the redraw, not after it: a texture published while the redraw
                // runs can then post another one instead of being swallowed by a flag that is
                // still up.
                core->subtitleRefreshPending_.store(false);
                core->refreshSubtitleDisplay();
            }
        });
    });
    subtitles_.attach(subtitleRenderer_, [weak] {
        if (auto self = weak.lock()) self->requestSubtitleRefresh();
    });
}

void PlayerCoreInner::clearSubtitleOverlay() {
    if (renderer_) renderer_->setSubtitleTexture(nullptr);
}

// Brings the renderer's overlay in line with the cues at ptsUs, in the picture renderer's pixel
// size. It only sets or clears the texture; drawing is left to the caller, as
// refreshSubtitleDisplay does right after.
void PlayerCoreInner::updateSubtitleTextureForTime(std::int64_t ptsUs) {
    if (!subtitleRenderer_ || !renderer_) return;
    if (!subtitleRenderer_->hasSubtitles()) {
        if (renderer_->hasSubtitleTexture()) renderer_->setSubtitleTexture(nullptr);
        return;
    }
    // The size the renderer draws at, handed over first if nothing has yet.
    if (lastViewportPx_.width <= 0 || lastViewportPx_.height <= 0) applyViewportPixelSize();
    const QXSize viewport = lastViewportPx_;
    // Still no usable size: the overlay is left as it was, since a texture cannot be laid out for
    // an empty viewport.
    if (viewport.width <= 0 || viewport.height <= 0) return;
    auto texture = subtitleRenderer_->textureForTime(ptsUs, static_cast<int>(viewport.width),
                                                     static_cast<int>(viewport.height));
    if (texture) {
        const PixelRect rect = subtitleRenderer_->textureRect();
        // The position comes from the subtitle renderer, the width and height from the texture
        // itself. Both are read before the texture is moved away below; after the move the pointer
        // is empty.
        renderer_->setSubtitleRect({rect.x, rect.y, static_cast<double>(texture->width()),
                                    static_cast<double>(texture->height())});
        renderer_->setSubtitleTexture(std::move(texture));
    } else if (renderer_->hasSubtitleTexture()) {
        renderer_->setSubtitleTexture(nullptr);
    }
}

// Draws the last presented picture again with a fresh overlay, so that a subtitle change shows
// while no new pictures arrive. During playback, without a renderer, or before a first picture it
// does nothing, so callers may use it in any state.
void PlayerCoreInner::refreshSubtitleDisplay() {
    platform::checkOnMainThread(__func__);
    if (state_ == QXPlayerState::QXPlayerStatePlaying || !renderer_) return;
    const PresentedFrameRecord& last = presenter().lastFrame();
    if (!last.buffer) return;
    applyViewportPixelSize();
    // Held across both the overlay update and the draw, so no other holder of the lock can change
    // the overlay between them.
    platform::MutexLock lock(renderMtx_);
    // Samples at the time of the picture on screen, not at position_, so text and picture match.
    updateSubtitleTextureForTime(last.ptsUs);
    renderer_->renderPixelBuffer(last.buffer);
}

void PlayerCoreInner::forceNextSubtitleSample() {
    if (subtitleRenderer_) subtitleRenderer_->forceNextSample();
}

// Raising the counter as well as emptying the track matters: an external load still under way
// would otherwise pass its generation check and fill the track again.
void PlayerCoreInner::resetSubtitleRendererTrack() {
    subLoadGen_.fetch_add(1);
    if (subtitleRenderer_) subtitleRenderer_->resetTrack();
    clearSubtitleOverlay();
}

void PlayerCoreInner::requestSubtitleRefresh() {
    if (subtitleRefreshPending_.exchange(true)) return;
    std::weak_ptr<PlayerCoreInner> weak = weak_from_this();
    platform::postToMain([weak] {
        if (auto self = weak.lock()) {
            self->subtitleRefreshPending_.store(false);
            self->refreshSubtitleDisplay();
        }
    });
}

// --- external files ------------------------------------------------------------------------

bool PlayerCoreInner::loadSubtitleFile(const std::string& path, bool silent, std::function<void(bool)> completion) {
    platform::checkOnMainThread(__func__);
    if (!subtitleRenderer_) {
        // The completion is queued even on this early failure, so a caller never has it run inside
        // its own call.
        if (completion) platform::mainQueue()->async([completion = std::move(completion)] { completion(false); });
        return false;
    }
    // fetch_add returns the old value, hence the + 1: from 4 the counter goes to 5 and this
    // request is 5. A later track change makes it 6, and the request then no longer matches.
    const std::int64_t request = subLoadGen_.fetch_add(1) + 1;
    subtitleRenderer_->invalidatePendingLoads();
    std::weak_ptr<PlayerCoreInner> weak = weak_from_this();
    const std::uint32_t logId = qxLogId_;
    platform::globalQueue(silent ? platform::Qos::utility : platform::Qos::userInitiated)
        ->async([weak, path, silent, request, logId, completion = std::move(completion)]() mutable {
            // Runs off the main thread, so it works only on captured copies, the log id among
            // them. A failure is just logged here; the outcome, good or bad, travels to the main
            // thread with the file.
            SubtitleFileText file = readSubtitleFile(path);
            const std::string name = std::filesystem::path(path).filename().string();
            switch (file.failure) {
            case SubtitleLoadFailure::none: break;
            case SubtitleLoadFailure::tooLarge:
                platform::log::printf("[c%u][Sub] 外挂字幕 %s 过大 (%.1f MB), 拒绝加载", logId, name.c_str(),
                                      static_cast<double>(file.size) / 1048576.0);
                break;
            default:
                platform::log::printf("[c%u][Sub] 外挂字幕 %s 无法加载 (%s)", logId, name.c_str(),
                                      subtitleLoadReasonKey(file.failure));
                break;
            }
            platform::postToMain([weak, file = std::move(file), path, silent, request,
                                  completion = std::move(completion)]() mutable {
                auto self = weak.lock();
                if (!self) {
                    if (completion) completion(false);
                    return;
                }
                self->continueSubtitleLoad(std::move(file), path, silent, request, std::move(completion));
            });
        });
    // True means that the read was queued. Whether the subtitles loaded is known only from the
    // completion.
    return true;
}

void PlayerCoreInner::continueSubtitleLoad(SubtitleFileText file, const std::string& path, bool silent,
                                           std::int64_t request, std::function<void(bool)> completion) {
    // A failed read is handled before the generation check because failSubtitleLoad makes that
    // check itself: the completion is told in either case, the delegate only for the current
    // request.
    if (file.failure != SubtitleLoadFailure::none) {
        failSubtitleLoad(path, file.failure, silent, request, completion);
        return;
    }
    if (subLoadGen_.load() != request || !subtitleRenderer_) {
        platform::log::debugCore(qxLogId_, "[Sub] 外挂字幕请求已被取代");
        if (completion) completion(false);
        return;
    }
    std::weak_ptr<PlayerCoreInner> weak = weak_from_this();
    // The completion is copied into the callback. The generation is compared once more inside it,
    // since the source may have changed after the text was handed over.
    subtitleRenderer_->loadSubtitleText(std::move(file.text), [weak, path, silent, request, completion](bool ok) {
        auto self = weak.lock();
        if (!self || self->subLoadGen_.load() != request) {
            if (completion) completion(false);
            return;
        }
        if (!ok) {
            // The file was readable but the renderer took no cues from it, which is reported as
            // noEvents.
            self->failSubtitleLoad(path, SubtitleLoadFailure::noEvents, silent, request, completion);
            return;
        }
        // The embedded feed is stopped only now that the text has loaded, so a failed load leaves
        // the chosen embedded track in place. The published index of -1 stands for no embedded
        // track.
        self->subtitles_.deactivate();
        self->currentSubtitleTrackPub_ = -1;
        self->demux_.markStreamDiscardDirty();
        self->refreshSubtitleDisplay();
        if (completion) completion(true);
    });
}

void PlayerCoreInner::failSubtitleLoad(const std::string& path, SubtitleLoadFailure failure, bool silent,
                                       std::int64_t request, const std::function<void(bool)>& completion) {
    // The completion goes first. If it starts another load, the counter no longer equals request
    // and the check below drops this error.
    if (completion) completion(false);
    if (silent || subLoadGen_.load() != request) return;
    const std::string name = std::filesystem::path(path).filename().string();
    const std::string text = platform::formatLocalized(platform::localizedString("subtitle.load.failed"), name,
                                                       platform::localizedString(subtitleLoadReasonKey(failure)));
    const platform::Error error = makeEngineError("BrimloPlayer", -30, text, "subtitle", "subtitleLoad", false);
    tellDelegate([&error](QXPlayerCoreDelegate& d, QXPlayerCore& core) { d.playerCoreDidFailWithError(core, error); });
}

// A file read cannot be interrupted here; it runs on, finds its number outdated in
// continueSubtitleLoad and completes with false, without a delegate error.
void PlayerCoreInner::cancelPendingSubtitleLoad() {
    platform::checkOnMainThread(__func__);
    subLoadGen_.fetch_add(1);
    if (subtitleRenderer_) subtitleRenderer_->invalidatePendingLoads();
}

// --- embedded tracks ---------------------------------------------------------------------------

void PlayerCoreInner::selectSubtitleTrackAtIndex(std::int64_t index) {
    platform::checkOnMainThread(__func__);
    if (!signals_.running.load()) return;
    subLoadGen_.fetch_add(1);
    // From here on appendGeneratedSubtitleEvent ignores events, so late captions cannot mix with
    // the embedded track's cues.
    generatedSubtitleActive_.store(false);
    if (index < 0) {
        // The feed is stopped before the track is emptied; the other way round, a cue fed from the
        // demux thread in between would land in the emptied track.
        subtitles_.deactivate();
        currentSubtitleTrackPub_ = -1;
        // Marked after each change of the published track in this file, so the demuxer works out
        // again which streams to discard.
        demux_.markStreamDiscardDirty();
        if (subtitleRenderer_) subtitleRenderer_->resetTrack();
        clearSubtitleOverlay();
        refreshSubtitleDisplay();
        platform::log::debugCore(qxLogId_, "[Sub] 字幕关闭");
        return;
    }
    const PerTrackMaps& maps = prepared().trackMaps;
    const auto meta = maps.subTrackMeta.find(static_cast<int>(index));
    if (meta == maps.subTrackMeta.end()) return;
    const auto header = maps.subTrackPrivate.find(static_cast<int>(index));
    static const std::vector<std::uint8_t> kNoHeader;
    // A track without stored private data passes an empty header. If the switch is refused, the
    // published index and the overlay stay unchanged.
    if (!subtitles_.switchTrack(
            subtitleSessionForTrack(static_cast<int>(index), meta->second.codecId, meta->second.timeBase),
            header != maps.subTrackPrivate.end() ? header->second : kNoHeader))
        return;
    clearSubtitleOverlay();
    currentSubtitleTrackPub_ = index;
    demux_.markStreamDiscardDirty();
    platform::log::debugCore(qxLogId_, "[Sub] 切换到内嵌字幕流 #%lld", static_cast<long long>(index));
    // The cues around the playhead are read again.
    if (state_ != QXPlayerState::QXPlayerStateEnded) seekTo(position_, true);
}

void PlayerCoreInner::setSubtitleScale(double scale) {
    platform::checkOnMainThread(__func__);
    // NaN has to be caught here because every comparison with it is false, so it would pass
    // through clamp. Infinities are refused too, instead of being clamped to a bound.
    if (!std::isfinite(scale)) return;
    scale = std::clamp(scale, kSubtitleScaleMin, kSubtitleScaleMax);
    // Compared after clamping, so moving on from 3.0 to 4.0 is no change and costs no redraw.
    if (std::fabs(scale - subtitleScale_) < 0.001) return;
    subtitleScale_ = scale;
    if (subtitleRenderer_) subtitleRenderer_->setFontScale(scale);
    refreshSubtitleDisplay();
    platform::log::debugCore(qxLogId_, "[Sub] 字幕缩放 %.2f", scale);
}

// --- the generated captions track ---------------------------------------------------------------

void PlayerCoreInner::beginGeneratedSubtitleTrack(const std::string& header) {
    platform::checkOnMainThread(__func__);
    if (!signals_.running.load() || !subtitleRenderer_) return;
    subLoadGen_.fetch_add(1);
    subtitles_.deactivate();
    currentSubtitleTrackPub_ = -1;
    demux_.markStreamDiscardDirty();
    subtitleRenderer_->invalidatePendingLoads();
    subtitleRenderer_->resetTrack();
    // The header's characters are handed over as codec private data, and only after resetTrack, so
    // they belong to the new, empty track.
    if (!header.empty()) subtitleRenderer_->setCodecPrivate({header.begin(), header.end()});
    clearSubtitleOverlay();
    // Raised last: when the flag goes up, the track has already been emptied and given its header,
    // and events may be appended.
    generatedSubtitleActive_.store(true);
    refreshSubtitleDisplay();
    platform::log::debugCore(qxLogId_, "[Sub] 生成字幕轨开始");
}

void PlayerCoreInner::appendGeneratedSubtitleEvent(const std::string& event, std::int64_t startUs,
                                                   std::int64_t durationUs) {
    if (!generatedSubtitleActive_.load() || !subtitleRenderer_) return;
    subtitleRenderer_->processChunk(event.data(), event.size(), startUs, durationUs);
    // Goes through the coalesced request, so several events appended before the main thread gets
    // round to it share one redraw.
    requestSubtitleRefresh();
}

void PlayerCoreInner::endGeneratedSubtitleTrack() {
    // The exchange makes a second call harmless. It also protects an embedded track chosen
    // meanwhile: selectSubtitleTrackAtIndex has lowered the flag, so its cues are not wiped here.
    if (!generatedSubtitleActive_.exchange(false) || !subtitleRenderer_) return;
    subtitleRenderer_->resetTrack();
    clearSubtitleOverlay();
    refreshSubtitleDisplay();
    platform::log::debugCore(qxLogId_, "[Sub] 生成字幕轨结束");
}

}  // namespace qx
