// The coordinator's side of the damage evidence: the session-start reset, the
// capped resilience log, recording spans from every thread of the session,
// the damage snapshot the timeline draws, the throttled notification that it
// changed, seek snapping out of missing and no-content stretches, and the
// claimed duration lengthened by epoch offsets and by delivered content.
//
// Threads: recording, the log and notification requests come from the main
// thread and the preparation (the evidence guards itself, DamageEvidence.hpp;
// the demux pump and the audio loop's services record into it themselves and
// send notices); snapshots, deliveries, snapping and duration changes run on
// the main thread, each delivery re-checking the open generation.
#include "core/session/PlayerCoreInner.hpp"

#include "core/policies/RebufferHold.hpp"
#include "platform/Clock.hpp"
#include "platform/Env.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
}

#include <algorithm>
#include <chrono>

namespace qx {

namespace {
// A no-content range ending this close to the claimed end leaves nothing to land on after it.
constexpr std::int64_t kNoContentEndMarginUs = 500'000;

std::int64_t secondsToUs(double seconds) { return static_cast<std::int64_t>(seconds * 1'000'000.0); }

// Read at every session start.
bool resilienceDryRunFromEnvironment() {
    const std::optional<std::string> v = platform::env::value("QX_RESILIENT");
    return resilienceDryRunRequested(v ? v->c_str() : nullptr);
}

}  // namespace

void PlayerCoreInner::resilientResetForNewSessionLocked(bool hasVideo) {
    damage_.resetForSession(resilienceDryRunFromEnvironment());
    holeJumps_.resetForSession();
    damage_.setSessionFacts(
        hasVideo, hasVideo && prepared().media.frameIntervalUs > 0 ? prepared().media.frameIntervalUs : 40000);
    // The new session's (empty) damage is announced at once.
    statusReports_.announceDamageNow();
}

void PlayerCoreInner::resilientForgetSessionOnStop() {
    seekHoleNotifiedGen_ = -1;
    epochDurationAppliedUs_ = 0;
    deliveredDuration_.reset();
}

void PlayerCoreInner::resilientLog(const std::string& line) { statusReports_.resilienceLog(line); }

void PlayerCoreInner::resilientNoteTrack(std::uint8_t track, std::uint8_t cls, std::uint8_t confidence,
                                         std::int64_t fromUs, std::int64_t untilUs) {
    statusReports_.noteTrack(track, cls, confidence, fromUs, untilUs);
}

void PlayerCoreInner::resilientClearTrackEvidence(std::uint8_t track) {
    damage_.clearTrack(track);
    resilientInvalidateSnapshot();
}

bool PlayerCoreInner::resilientEndHasEvidence() const {
    return damage_.hasEvidence() || demux_.endTruncationEvidence();
}

void PlayerCoreInner::resilientInvalidateSnapshot() {
    damage_.invalidate();
    resilientScheduleDamageNotify();
}

void PlayerCoreInner::resilientScheduleDamageNotify() { statusReports_.scheduleDamageNotice(); }

double PlayerCoreInner::resilientSnapSeekSeconds(double seconds, bool forward) {
    platform::checkOnMainThread(__func__);
    const std::int64_t durUs = secondsToUs(duration_);
    seconds = snapOutOfNoContent(seconds, durUs);
    if (!damage_.hasEvidence() || damage_.mapEmpty()) return seconds;
    const std::int64_t tUs = secondsToUs(seconds);
    const std::vector<MainDamageSpan> spans = damage_.mainSpans(!audioOnlySession_.load(), demux_.sessionAudioActive());
    const auto hole = std::find_if(spans.begin(), spans.end(), [tUs](const MainDamageSpan& s) {
        return s.cls == damage::kMissing && s.fromUs <= tUs && tUs < s.untilUs;
    });
    if (hole == spans.end()) return seconds;
    std::int64_t snapped = tUs;
    if (hole->untilUs < durUs) {
        snapped = hole->untilUs;  // forward out of the missing stretch
    } else if (hole->fromUs > 0 && hole->fromUs != tUs) {
        // The stretch runs to the end of the file: back to just before it.
        snapped = std::max<std::int64_t>(hole->fromUs - 2 * media_.frameIntervalUs, 0);
    }
    if (snapped == tUs) return seconds;
    if (platform::log::debugEnabled())
        platform::log::debugCore(qxLogId_, "[Resilient] seek%s 目标 %.3fs 落在缺失段 [%.3f, %.3f)s → %.3fs",
                                 forward ? "(向前)" : "", seconds, static_cast<double>(hole->fromUs) / 1e6,
                                 static_cast<double>(hole->untilUs) / 1e6, static_cast<double>(snapped) / 1e6);
    return static_cast<double>(snapped) / 1e6;
}

double PlayerCoreInner::snapOutOfNoContent(double seconds, std::int64_t durUs) {
    const std::int64_t tUs = secondsToUs(seconds);
    const TimeSpans& spans = contentScans_.noContentSpansUs();
    const auto range = std::find_if(spans.begin(), spans.end(),
                                    [tUs](const auto& s) { return s.first <= tUs && tUs < s.second; });
    if (range == spans.end()) return seconds;
    // Nothing to play after a range that reaches the end: back to just before it.
    const std::int64_t snapped = range->second >= durUs - kNoContentEndMarginUs
                                     ? std::max<std::int64_t>(range->first - 2 * media_.frameIntervalUs, 0)
                                     : range->second;
    if (snapped == tUs) return seconds;
    if (platform::log::debugEnabled())
        platform::log::debugCore(qxLogId_, "[Resilient] seek 目标 %.3fs 落在无内容区间 [%.3f, %.3f)s → %.3fs", seconds,
                                 static_cast<double>(range->first) / 1e6, static_cast<double>(range->second) / 1e6,
                                 static_cast<double>(snapped) / 1e6);
    notifySkippedMissingFrom(std::min(tUs, snapped), std::max(tUs, snapped), /*afterSeek=*/true);
    return static_cast<double>(snapped) / 1e6;
}

void PlayerCoreInner::epochOffsetChanged(std::int64_t open) {
    platform::checkOnMainThread(__func__);
    if (!generationCurrent(open)) return;
    const bool hasVideo = damage_.sessionHasVideo();
    const bool audio = demux_.sessionAudioActive();
    const std::int64_t videoOffset = damage_.epochOffsetUs(true);
    const std::int64_t audioOffset = damage_.epochOffsetUs(false);
    std::int64_t value = 0;
    if (hasVideo) value = videoOffset;
    if (audio && (!hasVideo || audioOffset <= videoOffset)) value = audioOffset;
    if (value == epochDurationAppliedUs_ || duration_ <= 0) return;
    const double before = duration_;
    duration_ += static_cast<double>(value - epochDurationAppliedUs_) / 1e6;
    epochDurationAppliedUs_ = value;
    platform::log::printf("[c%u][Resilient] 时间轴偏移 视频 %+.3fs 音频 %+.3fs：时长 %.3fs → %.3fs", qxLogId_,
                          static_cast<double>(videoOffset) / 1e6, static_cast<double>(audioOffset) / 1e6, before,
                          duration_);
    notifyPosition();
}

void PlayerCoreInner::extendDurationToDeliveredContentSec(double deliveredSec, double runStartSec) {
    platform::checkOnMainThread(__func__);
    const bool growing = growingSource(demux_.services().sourceGrowthState().mode);
    const double extended = deliveredDuration_.extendedDuration(deliveredSec, runStartSec, duration_, growing);
    if (extended <= duration_) return;
    if (deliveredDuration_.markExtended())
        platform::log::debugCore(qxLogId_, "[Core] 内容超出声称时长：已送达 %.3fs，声称 %.3fs → 时长随内容增长",
                                 deliveredSec, duration_);
    duration_ = extended;
    if (deliveredDuration_.snapshotBehind(extended)) flushExtendedDurationSnapshot();
}

void PlayerCoreInner::flushExtendedDurationSnapshot() {
    platform::checkOnMainThread(__func__);
    // Only a snapshot with something drawn against the duration needs to follow it.
    const bool drawn = damage_.hasEvidence() || !contentScans_.pendingSpansUs().empty() ||
                       !contentScans_.noContentSpansUs().empty();
    if (!drawn || !deliveredDuration_.extended() || duration_ <= 0) return;
    if (deliveredDuration_.takeSnapshotUpdate(duration_)) resilientInvalidateSnapshot();
}

}  // namespace qx
