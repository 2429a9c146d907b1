// The media status role's watch over growing and partly present sources: the
// growth report, the pending scan of what a growing file does not hold yet,
// the content scan of a partly present file and the delayed content-search
// check that keeps the searching indicator current (SourceGrowthWatch.hpp).
#include "core/status/SourceGrowthWatch.hpp"
#include "core/facts/SessionFacts.hpp"

#include "core/status/DamageEvidence.hpp"
#include "core/status/MediaStatusReports.hpp"
#include "demux/ContentScanJob.hpp"
#include "demux/DemuxerServices.hpp"

#include "platform/Clock.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/MainThreadCheck.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>

namespace qx {
namespace {

std::string fileNameOf(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// Zero, negative and NaN durations all fail the comparison and become 0; 1.5 s becomes 1,500,000
// µs.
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
    // Seven spans print as six and the ellipsis, which keeps the log line short for a file with
    // many gaps.
    if (spans.size() > kShown) text += " …";
    return text;
}

}  // namespace

// Runs in a fixed order: start a content scan that is ready, settle the searching indicator,
// update the pending scan, then compute and publish the growth indicators. The search and the
// growth indicators are announced separately, so one call can reach the delegate twice.
void SourceGrowthWatch::publishIfChanged() {
    platform::checkOnMainThread(__func__);
    Host& host = *links_.host;
    // Without a session the demuxer is closed or belongs to a preparation.
    if (!host.growthSessionRunning()) return;
    const std::int64_t open = links_.facts->openGeneration();
    startContentScanIfPending();

    DemuxerServices& demuxer = host.growthDemuxer();
    const std::int64_t nowUs = platform::clock::uptimeMicros();
    const bool searching = contentSearchShown(demuxer.contentSearchStartUs(), nowUs);
    if (report_.updateContentSearching(searching)) {
        platform::log::debugCore(links_.logId, "[Resilient] %s", searching ? "正在搜索下一段可播内容" : "内容搜索结束");
        host.announceSourceGrowthChange();
        // The host was just called, and the open may have changed during that call. Going on would
        // publish the new open's state with values gathered for the old one.
        if (!openCurrent(open)) return;
        if (searching) checkContentSearchAfterMs(kContentSearchRecheckMs);
    }

    const SourceGrowthSnapshot growth = demuxer.sourceGrowthState();
    // The call is also made in mode none while spans remain, because that is how leftovers of a
    // source that stopped growing get retired.
    if (growth.mode != kGrowthNone || !scans_.pendingSpansUs().empty()) schedulePendingScanForMode(growth.mode);
    // Must come before the context is filled: a read waiting now then gives an age of 0, inside
    // the seek window, so with a seek pending a growing source counts as waiting at once.
    if (growth.waiting) report_.noteWaitSeen(nowUs);
    SourceGrowthContext context;
    context.nowUs = nowUs;
    context.rebufferHold = host.growthRebufferHold();
    context.seekPending = host.growthSeekPending();
    context.lastWaitSeenUs = report_.lastWaitSeenUs();
    const SourceGrowthIndicators indicators = computeSourceGrowthIndicators(growth, context);

    bool renamed = false;
    if (report_.notePathRevision(growth.pathChanges)) {
        const std::string path = demuxer.sourceCurrentPath();
        renamed = !path.empty() && host.growthSourceRenamed(path);
    }
    // The publish call stays on the left so that it runs even after a rename. With the operands
    // swapped, a rename would skip it and the new indicators would not be stored.
    if (!report_.publish(indicators) && !renamed) return;
    platform::log::debugCore(links_.logId, "[Grow] growing=%d waiting=%d stalled=%d hint=%d size=%lld",
                             indicators.growing ? 1 : 0, indicators.waiting ? 1 : 0, indicators.stalled ? 1 : 0,
                             growth.partialName ? 1 : 0, static_cast<long long>(growth.size));
    host.announceSourceGrowthChange();
}

bool SourceGrowthWatch::tickDue() {
    platform::checkOnMainThread(__func__);
    return report_.tickDue(!scans_.pendingSpansUs().empty());
}

void SourceGrowthWatch::contentScanReady() {
    platform::checkOnMainThread(__func__);
    startContentScanIfPending();
}

void SourceGrowthWatch::schedulePendingScanForMode(std::uint8_t mode) {
    if (mode != kGrowthGrowing) {
        if (scans_.retirePendingSpans()) scanSpansChanged();
        return;
    }
    // A refusal ends the call here, before a job is fetched or anything is queued.
    if (!scans_.beginPendingScan(platform::clock::uptimeMicros())) return;
    std::shared_ptr<PendingScanJob> job = links_.host->growthDemuxer().pendingScanJob();
    {
        // The job comes from the demuxer as a shared object, so its duration is written under the
        // job's own mutex.
        platform::MutexLock lock(job->mutex);
        job->durationUs = secondsToUs(links_.facts->duration());
    }
    const std::int64_t open = links_.facts->openGeneration();
    // The raw self pointer does not keep the watch alive. It may be used only after the lifetime
    // has been locked on the main thread; the scan itself touches nothing but the job.
    scans_.queue()->async([lifetime = links_.lifetime, self = this, open, job = std::move(job)] {
        TimeSpans spans = qxRunPendingScan(*job);
        platform::postToMain([lifetime, self, open, spans = std::move(spans)]() mutable {
            // Holding the locked pointer in a local keeps the core alive until the callback ends,
            // not just during the test.
            const auto alive = lifetime.lock();
            // A late result of another open is dropped (the stop cleared the in-flight mark).
            if (!alive || !self->openCurrent(open)) return;
            if (!self->scans_.acceptPendingScan(std::move(spans))) return;
            const TimeSpans& now = self->scans_.pendingSpansUs();
            // The first span is read only when the list is not empty, and the temporary text lives
            // until the log call returns.
            platform::log::debugCore(self->links_.logId, "[Grow] 未下载区间 %zu 段%s%s", now.size(),
                                     now.empty() ? "" : "，首段 ",
                                     now.empty() ? "" : describeSpans({now.front()}).c_str());
            self->scanSpansChanged();
        });
    });
}

// Can be called repeatedly, from the growth report and from the demuxer's ready signal: whichever
// finds the job first starts the scan, and the started mark turns later calls away.
void SourceGrowthWatch::startContentScanIfPending() {
    Host& host = *links_.host;
    if (scans_.contentScanStarted() || !host.growthSessionRunning()) return;
    DemuxerServices& demuxer = host.growthDemuxer();
    if (!demuxer.contentScanJobPending()) return;
    std::shared_ptr<MkvContentScanJob> job = demuxer.takeMkvContentScanJob();
    // The started mark is set only once a job is in hand, so an empty hand-over leaves a later
    // call free to try again.
    if (!job) return;
    scans_.beginContentScan();
    // The job is the watch's alone from here until it runs on the scan queue.
    if (job->durationUs < 1) job->durationUs = secondsToUs(links_.facts->duration());
    platform::log::debugCore(links_.logId, "[Resilient] %s：后台预扫开始", fileNameOf(job->path).c_str());
    const std::int64_t open = links_.facts->openGeneration();
    scans_.queue()->async([lifetime = links_.lifetime, self = this, open, job = std::move(job)] {
        qxRunMkvContentScan(*job, [lifetime, self, open](const MissingSpans& spans) {
            // The spans are captured by value because the main thread runs this later, when the
            // scan's reference may no longer be valid.
            platform::postToMain([lifetime, self, open, spans]() mutable {
                const auto alive = lifetime.lock();
                if (!alive || !self->openCurrent(open)) return;
                if (!self->scans_.acceptNoContent(std::move(spans))) return;
                const TimeSpans& now = self->scans_.noContentSpansUs();
                platform::log::debugCore(self->links_.logId, "[Resilient] 无内容区间 %zu 段 %s", now.size(),
                                         describeSpans(now).c_str());
                self->scanSpansChanged();
            });
        });
    });
}

void SourceGrowthWatch::checkContentSearchAfterMs(std::int64_t ms) {
    platform::checkOnMainThread(__func__);
    // Keeps a single check queued, so repeated seeks do not start parallel chains of checks.
    if (!scans_.queueContentSearchCheck()) return;
    const std::int64_t open = links_.facts->openGeneration();
    platform::postToMainAfter(std::chrono::milliseconds(ms), [lifetime = links_.lifetime, self = this, open] {
        const auto alive = lifetime.lock();
        if (!alive) return;
        // Comes before the open test, so that a check left over from an earlier open still gives
        // up its queued mark.
        self->scans_.contentSearchCheckRan();
        if (!self->openCurrent(open)) return;
        self->publishIfChanged();
        // The report queues a check only when the indicator changes. While a search simply
        // continues, this line keeps the chain going, and it ends once the search is no longer
        // shown or the open moves on.
        if (self->openCurrent(open) && self->report_.contentSearching())
            self->checkContentSearchAfterMs(kContentSearchRecheckMs);
    });
}

// Both scans end here when their list changed. The evidence is invalidated before the notice is
// requested, so the receiver does not find the old generation when the notice arrives.
void SourceGrowthWatch::scanSpansChanged() {
    ++scanSpanChanges_;
    // The snapshot's pending records are these lists: a new generation, and the timeline hears of it.
    links_.damage->invalidate();
    links_.reports->scheduleDamageNotice();
}

// Work already queued is not cancelled here; its results are dropped by the open generation test
// when they reach the main thread. The change counter is left running across sessions.
void SourceGrowthWatch::resetForStop() {
    platform::checkOnMainThread(__func__);
    report_.reset();
    scans_.resetForStop();
}

// Returns the live report, so a reference that is kept shows later updates and the reset at a
// stop.
const SourceGrowthReport& SourceGrowthWatch::report() const {
    platform::checkOnMainThread(__func__);
    return report_;
}

const ContentScans& SourceGrowthWatch::scans() const {
    platform::checkOnMainThread(__func__);
    return scans_;
}

const TimeSpans& SourceGrowthWatch::pendingSpansUs() const {
    platform::checkOnMainThread(__func__);
    return scans_.pendingSpansUs();
}

const TimeSpans& SourceGrowthWatch::noContentSpansUs() const {
    platform::checkOnMainThread(__func__);
    return scans_.noContentSpansUs();
}

bool SourceGrowthWatch::contentScanStarted() const {
    platform::checkOnMainThread(__func__);
    return scans_.contentScanStarted();
}

std::int64_t SourceGrowthWatch::scanSpanChangesForTesting() const {
    platform::checkOnMainThread(__func__);
    return scanSpanChanges_;
}

void SourceGrowthWatch::setScanSpansForTesting(TimeSpans notDownloaded, TimeSpans noContent) {
    platform::checkOnMainThread(__func__);
    // The first result is stored before the condition, so the short circuit cannot skip either
    // list. When both lists change, they count as one change and ask for one notice.
    const bool pendingChanged = scans_.acceptPendingScan(std::move(notDownloaded));
    if (scans_.acceptNoContent(std::move(noContent)) || pendingChanged) scanSpansChanged();
}

}  // namespace qx
