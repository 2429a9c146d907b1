// The tracks role's subtitles: which source feeds the subtitle renderer (an
// embedded text track, an external file, or the generated captions track; one
// at a time), feeding it and the subtitle size. Every source change bumps
// subLoadGen_, so an external load that finishes afterwards has no effect.
// The overlay drawn over the picture is the session's (Session).
//
// Threads: main thread, except the file read (a global queue, touching no core
// state). The embedded track's cues are fed on the demux thread by the
// subtitle feed (SubtitleFeed.hpp), which asks for a refresh after each.
#include "core/tracks/Tracks.hpp"

#include "core/facts/SessionFacts.hpp"
#include "core/tracks/SubtitleFeed.hpp"
#include "core/tracks/TrackLists.hpp"
#include "output/QXSubtitleRenderer.hpp"
#include "output/SubtitleTextConversion.hpp"

#include "platform/Bundle.hpp"
#include "platform/DispatchQueue.hpp"
#include "platform/GpuDevice.hpp"
#include "platform/LocalizedFormat.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/MainThreadCheck.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace qx {

namespace {

// Bounds that setSubtitleScale clamps to; 1.0 is the size a new Tracks starts with.
constexpr double kSubtitleScaleMin = 0.25, kSubtitleScaleMax = 3.0;

}  // namespace

void Tracks::bindSession(std::weak_ptr<Session> alive, bool makeRenderer) {
    platform::checkOnMainThread(__func__);
    alive_ = std::move(alive);
    // Without a renderer subtitleRenderer_ stays null for good, which is why the other methods
    // test it before use.
    if (!makeRenderer) return;
    subtitleRenderer_ = QXSubtitleRenderer::create(platform::gpu::Device::shared(), links_.logId);
    // The renderer and the feed both keep this callback. Holding the session weakly means they do
    // not prolong its life, and a refresh that arrives after its end does nothing.
    std::weak_ptr<Session> weak = alive_;
    const auto refresh = [weak] {
        if (auto session = weak.lock()) session->requestSubtitleRefresh();
    };
    subtitleRenderer_->setPublishCallback(refresh);
    links_.subtitles->attach(subtitleRenderer_, refresh);
}

void Tracks::forceNextSubtitleSample() {
    if (subtitleRenderer_) subtitleRenderer_->forceNextSample();
}

// Has no main-thread check because a refused session start runs it on the open queue. The
// published track index is main-thread state and is left alone here; resetForStop clears that one.
void Tracks::resetSubtitleSession() {
    // The seen cues and the caps belong to the track being closed, and so do
    // the renderer's track and the overlay.
    generatedSubtitleActive_.store(false);
    // An external load still under way now carries an old request number and will not be applied.
    subLoadGen_.fetch_add(1);
    if (subtitleRenderer_) subtitleRenderer_->resetTrack();
    links_.session->clearSubtitleOverlay();
    links_.subtitles->clear();
}

// --- external files ------------------------------------------------------------------------

bool Tracks::loadSubtitleFile(const std::string& path, bool silent, std::function<void(bool)> completion) {
    // Loading runs in stages: the file is read on a global queue, continueSubtitleLoad hands the
    // text to the renderer on the main thread, and the renderer's callback makes the file the
    // current source. A return of true only means that the read was queued; the outcome reaches
    // completion.
    platform::checkOnMainThread(__func__);
    if (!subtitleRenderer_) {
        // Posted rather than called directly, so the caller's completion does not run inside its
        // own call to this method.
        if (completion) platform::mainQueue()->async([completion = std::move(completion)] { completion(false); });
        return false;
    }
    // fetch_add returns the old value, so the added 1 makes request equal to the new generation:
    // from 4, both become 5. Any later source change moves the counter to 6 or more and outdates
    // request 5.
    const std::int64_t request = subLoadGen_.fetch_add(1) + 1;
    subtitleRenderer_->invalidatePendingLoads();
    std::weak_ptr<Session> alive = alive_;
    Tracks* self = this;  // lives as long as the session it belongs to
    // Copied so that the block on the global queue can log without touching self, which may be
    // gone by then.
    const std::uint32_t logId = links_.logId;
    platform::globalQueue(silent ? platform::Qos::utility : platform::Qos::userInitiated)
        ->async([alive, self, path, silent, request, logId, completion = std::move(completion)]() mutable {
            SubtitleFileText file = readSubtitleFile(path);
            const std::string name = std::filesystem::path(path).filename().string();
            switch (file.failure) {
            case SubtitleLoadFailure::none: break;
            case SubtitleLoadFailure::tooLarge:
                // The size is shown in units of 1048576 bytes: 5242880 prints as 5.0 MB.
                platform::log::printf("[c%u][Sub] 外挂字幕 %s 过大 (%.1f MB), 拒绝加载", logId, name.c_str(),
                                      static_cast<double>(file.size) / 1048576.0);
                break;
            default:
                platform::log::printf("[c%u][Sub] 外挂字幕 %s 无法加载 (%s)", logId, name.c_str(),
                                      subtitleLoadReasonKey(file.failure));
                break;
            }
            // A failed read is posted as well, since completion and the failure message belong on
            // the main thread.
            platform::postToMain([alive, self, file = std::move(file), path, silent, request,
                                  completion = std::move(completion)]() mutable {
                // The locked pointer keeps the session, and with it self, alive until the
                // continuation returns; self must not be used before this check.
                const auto session = alive.lock();
                if (!session) {
                    if (completion) completion(false);
                    return;
                }
                self->continueSubtitleLoad(std::move(file), path, silent, request, std::move(completion));
            });
        });
    return true;
}

void Tracks::continueSubtitleLoad(SubtitleFileText file, const std::string& path, bool silent, std::int64_t request,
                                  std::function<void(bool)> completion) {
    // Failure comes before the generation test because failSubtitleLoad makes that test itself: an
    // outdated request still gets its completion but shows no message.
    if (file.failure != SubtitleLoadFailure::none) {
        failSubtitleLoad(path, file.failure, silent, request, completion);
        return;
    }
    if (subLoadGen_.load() != request || !subtitleRenderer_) {
        platform::log::debugCore(links_.logId, "[Sub] 外挂字幕请求已被取代");
        if (completion) completion(false);
        return;
    }
    std::weak_ptr<Session> alive = alive_;
    Tracks* self = this;
    subtitleRenderer_->loadSubtitleText(
        std::move(file.text), [alive, self, path, silent, request, completion](bool ok) {
            // Both conditions are checked again because the session may have ended, or another
            // source may have been chosen, while the renderer worked on the text.
            const auto session = alive.lock();
            if (!session || self->subLoadGen_.load() != request) {
                if (completion) completion(false);
                return;
            }
            if (!ok) {
                self->failSubtitleLoad(path, SubtitleLoadFailure::noEvents, silent, request, completion);
                return;
            }
            // The embedded track is given up only now that the file has loaded, so a file that
            // fails leaves the feed and the published index as they were.
            self->links_.subtitles->deactivate();
            self->currentSubtitleTrackPub_ = -1;
            session->subtitleStreamsChanged();
            // Shows the new subtitles over a paused picture, where no next frame would bring them.
            session->refreshSubtitleDisplay();
            if (completion) completion(true);
        });
}

void Tracks::failSubtitleLoad(const std::string& path, SubtitleLoadFailure failure, bool silent, std::int64_t request,
                              const std::function<void(bool)>& completion) {
    // Completion hears false even for silent or outdated requests. It runs before the generation
    // test, so if it starts another load, the counter moves on and this failure's message is
    // dropped.
    if (completion) completion(false);
    if (silent || subLoadGen_.load() != request) return;
    const std::string name = std::filesystem::path(path).filename().string();
    const std::string text = platform::formatLocalized(platform::localizedString("subtitle.load.failed"), name,
                                                       platform::localizedString(subtitleLoadReasonKey(failure)));
    links_.session->subtitleLoadFailed(text);
}

void Tracks::cancelPendingSubtitleLoad() {
    platform::checkOnMainThread(__func__);
    // A file still being read meets the new generation in continueSubtitleLoad, and its completion
    // then gets false. Subtitles that have already loaded stay.
    subLoadGen_.fetch_add(1);
    if (subtitleRenderer_) subtitleRenderer_->invalidatePendingLoads();
}

// --- embedded tracks ---------------------------------------------------------------------------

void Tracks::selectSubtitleTrackAtIndex(std::int64_t index) {
    platform::checkOnMainThread(__func__);
    Session& session = *links_.session;
    if (!session.tracksSessionRunning()) return;
    // Bumped for switching off as well as for choosing a track, so an external file that finishes
    // later cannot replace the user's choice.
    subLoadGen_.fetch_add(1);
    generatedSubtitleActive_.store(false);
    SubtitleFeed& subtitles = *links_.subtitles;
    if (index < 0) {
        // The feed stops before the renderer's track is reset, because cues arrive on the demux
        // thread and could otherwise land in the emptied track.
        subtitles.deactivate();
        currentSubtitleTrackPub_ = -1;
        session.subtitleStreamsChanged();
        if (subtitleRenderer_) subtitleRenderer_->resetTrack();
        session.clearSubtitleOverlay();
        session.refreshSubtitleDisplay();
        platform::log::debugCore(links_.logId, "[Sub] 字幕关闭");
        return;
    }
    const PerTrackMaps& maps = *links_.trackMaps;
    const auto meta = maps.subTrackMeta.find(static_cast<int>(index));
    // Only the text subtitle tracks recorded by buildTrackSnapshot can be chosen.
    if (meta == maps.subTrackMeta.end()) return;
    const auto header = maps.subTrackPrivate.find(static_cast<int>(index));
    // An empty vector of the same type lets the conditional below yield a reference, so a header
    // of up to 1 MiB is not copied just to be passed on.
    static const std::vector<std::uint8_t> kNoHeader;
    // When the feed refuses the switch, the overlay and the published index keep their state, and
    // no seek is made.
    if (!subtitles.switchTrack(
            subtitleSessionForTrack(static_cast<int>(index), meta->second.codecId, meta->second.timeBase),
            header != maps.subTrackPrivate.end() ? header->second : kNoHeader))
        return;
    session.clearSubtitleOverlay();
    currentSubtitleTrackPub_ = index;
    session.subtitleStreamsChanged();
    platform::log::debugCore(links_.logId, "[Sub] 切换到内嵌字幕流 #%lld", static_cast<long long>(index));
    // The cues around the playhead are read again.
    if (!links_.facts->ended()) session.reseekWherePlaybackStands();
}

void Tracks::setSubtitleScale(double scale) {
    platform::checkOnMainThread(__func__);
    // NaN has no order, so std::clamp could not bring it into range; infinities are ignored too
    // rather than taken as the limits.
    if (!std::isfinite(scale)) return;
    scale = std::clamp(scale, kSubtitleScaleMin, kSubtitleScaleMax);
    // Compared after clamping: at 3.0, a request for 5.0 becomes 3.0 and costs no redraw. Steps
    // under 0.001 are dropped as well.
    if (std::fabs(scale - subtitleScale_) < 0.001) return;
    subtitleScale_ = scale;
    if (subtitleRenderer_) subtitleRenderer_->setFontScale(scale);
    links_.session->refreshSubtitleDisplay();
    platform::log::debugCore(links_.logId, "[Sub] 字幕缩放 %.2f", scale);
}

double Tracks::subtitleScale() const {
    platform::checkOnMainThread(__func__);
    return subtitleScale_;
}

// --- the generated captions track ---------------------------------------------------------------

void Tracks::beginGeneratedSubtitleTrackWithHeader(const std::string& header) {
    platform::checkOnMainThread(__func__);
    Session& session = *links_.session;
    // Returns without a report; a caller can tell from generatedSubtitleActive whether the track
    // began.
    if (!session.tracksSessionRunning() || !subtitleRenderer_) return;
    subLoadGen_.fetch_add(1);
    // As when switching subtitles off, the embedded feed stops before the renderer's track is
    // emptied, so that its cues do not mix with the generated ones.
    links_.subtitles->deactivate();
    currentSubtitleTrackPub_ = -1;
    session.subtitleStreamsChanged();
    subtitleRenderer_->invalidatePendingLoads();
    subtitleRenderer_->resetTrack();
    // Set after resetTrack so that the header belongs to the new track, and before any event can
    // be appended. An empty header is not passed on.
    if (!header.empty()) subtitleRenderer_->setCodecPrivate({header.begin(), header.end()});
    session.clearSubtitleOverlay();
    generatedSubtitleActive_.store(true);
    session.refreshSubtitleDisplay();
    platform::log::debugCore(links_.logId, "[Sub] 生成字幕轨开始");
}

void Tracks::appendGeneratedSubtitleEvent(const std::string& event, std::int64_t startUs, std::int64_t durationUs) {
    platform::checkOnMainThread(__func__);
    // Events that come before a begin, or after the track has ended or been replaced by an
    // embedded one, are dropped.
    if (!generatedSubtitleActive_.load() || !subtitleRenderer_) return;
    subtitleRenderer_->processChunk(event.data(), event.size(), startUs, durationUs);
    // Captions can arrive in quick succession, so this asks for the coalesced redraw instead of
    // drawing the picture for each event.
    links_.session->requestSubtitleRefresh();
}

void Tracks::endGeneratedSubtitleTrack() {
    platform::checkOnMainThread(__func__);
    // The exchange lets only one call per begin go on. After selectSubtitleTrackAtIndex has
    // cleared the flag, a late end returns here and does not wipe the embedded track now in the
    // renderer.
    if (!generatedSubtitleActive_.exchange(false) || !subtitleRenderer_) return;
    subtitleRenderer_->resetTrack();
    links_.session->clearSubtitleOverlay();
    links_.session->refreshSubtitleDisplay();
    platform::log::debugCore(links_.logId, "[Sub] 生成字幕轨结束");
}

bool Tracks::generatedSubtitleActive() const {
    platform::checkOnMainThread(__func__);
    // The flag is atomic because resetSubtitleSession may clear it from the open queue.
    return generatedSubtitleActive_.load();
}

}  // namespace qx
