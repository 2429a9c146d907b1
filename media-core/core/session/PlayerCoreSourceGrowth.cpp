// Growing and partly present sources seen from the core: the growth report
// that tells the application the source is growing, that playback waits for
// it, that the download stalled, or that the engine searches for the next
// content; the pending scan of the stretches a growing file does not hold
// yet; the content scan of a partly present file; and the delayed
// content-search check that keeps the searching indicator current.
//
// Threads: everything here runs on the main thread except the scans, which
// run on the content scans' serial queue "qx.pendingScan" and touch only
// their jobs. Their results come back to the main thread through blocks that
// hold the core weakly and are dropped when the open generation moved (a stop
// or another open). The demuxer's growth state, content-search start, path
// and job hand-overs are read here without its owner: each is atomic or taken
// under the demuxer's own lock.
#include "core/session/PlayerCoreInner.hpp"
#include "demux/ContentScanJob.hpp"

#include "platform/Clock.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>

namespace qx {
namespace {

std::string fileNameOf(const std::string& path) { return std::filesystem::path(path).filename().string(); }

std::int64_t secondsToUs(double seconds) { return seconds > 0 ? static_cast<std::int64_t>(seconds * 1e6) : 0; }

double toSec(std::int64_t us) { return static_cast<double>(us) / 1e6; }

// "[a, b) [c, d) …": the first six spans in seconds.
std::string describeSpans(const TimeSpans& spans) {
    constexpr std::size_t kShown = 6;
    std::string text;
    char buf[64];
    for (std::size_t i = 0; i < spans.size() && i < kShown; ++i) {
        std::snprintf(buf, sizeof buf, "%s[%.1f, %.1f)", i == 0 ? "" : " ", toSec(spans[i].first),
                      toSec(spans[i].second));
        text += buf;
    }
    if (spans.size() > kShown) text += " …";
    return text;
}

}  // namespace

void PlayerCoreInner::publishSourceGrowthIfChanged() {
    platform::checkOnMainThread(__func__);
    // Without a session the demuxer is closed or belongs to a preparation.
    if (!signals_.running.load()) return;
    const std::int64_t open = openGeneration();
    startMkvContentScanIfPending();

    DemuxerServices& demuxer = demux_.services();
    const std::int64_t nowUs = platform::clock::uptimeMicros();
    const bool searching = contentSearchShown(demuxer.contentSearchStartUs(), nowUs);
    if (growthReport_.updateContentSearching(searching)) {
        platform::log::debugCore(qxLogId_, "[Resilient] %s", searching ? "正在搜索下一段可播内容" : "内容搜索结束");
        tellDelegate([](QXPlayerCoreDelegate& d, QXPlayerCore& core) { d.playerCoreDidChangeSourceGrowth(core); });
        if (!generationCurrent(open)) return;
        if (searching) scheduleContentSearchCheckAfterMs(kContentSearchRecheckMs);
    }

    const SourceGrowthSnapshot growth = demuxer.sourceGrowthState();
    if (growth.mode != kGrowthNone || !contentScans_.pendingSpansUs().empty()) schedulePendingScanForMode(growth.mode);
    if (growth.waiting) growthReport_.noteWaitSeen(nowUs);
    SourceGrowthContext context;
    context.nowUs = nowUs;
    context.rebufferHold = playback_.rebufferHolding();
    context.seekPending = signals_.decode.seekPending.load();
    context.lastWaitSeenUs = growthReport_.lastWaitSeenUs();
    const SourceGrowthIndicators indicators = computeSourceGrowthIndicators(growth, context);

    bool renamed = false;
    if (growthReport_.notePathRevision(growth.pathChanges)) {
        const std::string path = demuxer.sourceCurrentPath();
        if (!path.empty() && currentFilePath_ && *currentFilePath_ != path) {
            platform::log::debugCore(qxLogId_, "[Grow] 文件改名：%s → %s", fileNameOf(*currentFilePath_).c_str(),
                                     fileNameOf(path).c_str());
            currentFilePath_ = path;
            renamed = true;
        }
    }
    if (!growthReport_.publish(indicators) && !renamed) return;
    platform::log::debugCore(qxLogId_, "[Grow] growing=%d waiting=%d stalled=%d hint=%d size=%lld",
                             indicators.growing ? 1 : 0, indicators.waiting ? 1 : 0, indicators.stalled ? 1 : 0,
                             growth.partialName ? 1 : 0, static_cast<long long>(growth.size));
    tellDelegate([](QXPlayerCoreDelegate& d, QXPlayerCore& core) { d.playerCoreDidChangeSourceGrowth(core); });
}

void PlayerCoreInner::schedulePendingScanForMode(std::uint8_t mode) {
    platform::checkOnMainThread(__func__);
    if (mode != kGrowthGrowing) {
        if (contentScans_.retirePendingSpans()) scanSpansChanged();
        return;
    }
    if (!contentScans_.beginPendingScan(platform::clock::uptimeMicros())) return;
    std::shared_ptr<PendingScanJob> job = demux_.services().pendingScanJob();
    {
        platform::MutexLock lock(job->mutex);
        job->durationUs = secondsToUs(duration_);
    }
    std::weak_ptr<PlayerCoreInner> weak = weak_from_this();
    const std::int64_t open = openGeneration();
    contentScans_.queue()->async([weak, open, job = std::move(job)] {
        TimeSpans spans = qxRunPendingScan(*job);
        platform::postToMain([weak, open, spans = std::move(spans)]() mutable {
            auto self = weak.lock();
            // A late result of another open is dropped (the stop cleared the in-flight mark).
            if (!self || !self->generationCurrent(open)) return;
            if (!self->contentScans_.acceptPendingScan(std::move(spans))) return;
            const TimeSpans& now = self->contentScans_.pendingSpansUs();
            platform::log::debugCore(self->qxLogId_, "[Grow] 未下载区间 %zu 段%s%s", now.size(),
                                     now.empty() ? "" : "，首段 ", now.empty() ? "" : describeSpans({now.front()}).c_str());
            self->scanSpansChanged();
        });
    });
}

void PlayerCoreInner::startMkvContentScanIfPending() {
    platform::checkOnMainThread(__func__);
    if (contentScans_.contentScanStarted() || !signals_.running.load()) return;
    DemuxerServices& demuxer = demux_.services();
    if (!demuxer.contentScanJobPending()) return;
    std::shared_ptr<MkvContentScanJob> job = demuxer.takeMkvContentScanJob();
    if (!job) return;
    contentScans_.beginContentScan();
    // The job is the core's alone from here until it runs on the scan queue.
    if (job->durationUs < 1) job->durationUs = secondsToUs(duration_);
    platform::log::debugCore(qxLogId_, "[Resilient] %s：后台预扫开始", fileNameOf(job->path).c_str());
    std::weak_ptr<PlayerCoreInner> weak = weak_from_this();
    const std::int64_t open = openGeneration();
    contentScans_.queue()->async([weak, open, job = std::move(job)] {
        qxRunMkvContentScan(*job, [weak, open](const MissingSpans& spans) {
            platform::postToMain([weak, open, spans]() mutable {
                auto self = weak.lock();
                if (!self || !self->generationCurrent(open)) return;
                if (!self->contentScans_.acceptNoContent(std::move(spans))) return;
                const TimeSpans& now = self->contentScans_.noContentSpansUs();
                platform::log::debugCore(self->qxLogId_, "[Resilient] 无内容区间 %zu 段 %s", now.size(),
                                         describeSpans(now).c_str());
                self->scanSpansChanged();
            });
        });
    });
}

void PlayerCoreInner::scheduleContentSearchCheckAfterMs(std::int64_t ms) {
    platform::checkOnMainThread(__func__);
    if (!contentScans_.queueContentSearchCheck()) return;
    std::weak_ptr<PlayerCoreInner> weak = weak_from_this();
    const std::int64_t open = openGeneration();
    platform::postToMainAfter(std::chrono::milliseconds(ms), [weak, open] {
        auto self = weak.lock();
        if (!self) return;
        self->contentScans_.contentSearchCheckRan();
        if (!self->generationCurrent(open)) return;
        self->publishSourceGrowthIfChanged();
        if (self->generationCurrent(open) && self->growthReport_.contentSearching())
            self->scheduleContentSearchCheckAfterMs(kContentSearchRecheckMs);
    });
}

void PlayerCoreInner::scanSpansChanged() {
    ++scanSpanChanges_;
    // The snapshot's pending records are these lists: a new generation, and the timeline hears of it.
    resilientInvalidateSnapshot();
}

void PlayerCoreInner::setScanSpansForTesting(TimeSpans notDownloaded, TimeSpans noContent) {
    platform::checkOnMainThread(__func__);
    const bool pendingChanged = contentScans_.acceptPendingScan(std::move(notDownloaded));
    if (contentScans_.acceptNoContent(std::move(noContent)) || pendingChanged) scanSpansChanged();
}

void PlayerCoreInner::resetSourceGrowthForStop() {
    growthReport_.reset();
    contentScans_.resetForStop();
}

}  // namespace qx
