// The media status role's damage work beside the snapshot: the session-start
// reset, recording from every thread of the session, seek snapping out of
// missing and no-content stretches, the claimed duration lengthened by epoch
// offsets and by delivered content, and the skipped-stretch notice
// (TimelineDamage.hpp).
#include "core/status/TimelineDamage.hpp"
#include "core/facts/SessionFacts.hpp"

#include "core/status/ContentScans.hpp"
#include "core/status/DamageEvidence.hpp"
#include "core/status/MediaStatusReports.hpp"

#include "platform/Env.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/MainThreadCheck.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace qx {
namespace {

// A no-content range ending this close to the claimed end leaves nothing to land on after it.
constexpr std::int64_t kNoContentEndMarginUs = 500'000;
// The frame interval the evidence assumes without a known one.
constexpr std::int64_t kFallbackFrameIntervalUs = 40'000;

std::int64_t secondsToUs(double seconds) { return static_cast<std::int64_t>(seconds * 1'000'000.0); }

// Read at every session start.
bool resilienceDryRunFromEnvironment() {
    const std::optional<std::string> v = platform::env::value("QX_RESILIENT");
    return resilienceDryRunRequested(v ? v->c_str() : nullptr);
}

}  // namespace

void TimelineDamage::resetForSession(bool hasVideo, std::int64_t frameIntervalUs) {
    DamageEvidence& damage = *links_.damage;
    damage.resetForSession(resilienceDryRunFromEnvironment());
    // The given frame interval is used only when there is video and the interval is positive. An
    // audio-only session gets 40'000 even if an interval is passed in, and so does a video session
    // whose interval is 0, so the evidence is never handed a zero or negative interval.
    damage.setSessionFacts(hasVideo, hasVideo && frameIntervalUs > 0 ? frameIntervalUs : kFallbackFrameIntervalUs);
    // The new session's (empty) damage is announced at once.
    links_.reports->announceDamageNow();
}

void TimelineDamage::forgetSession() {
    platform::checkOnMainThread(__func__);
    // -1 stands for no seek reported yet. This relies on real seek generations never being -1,
    // because takeSeekHoleNotice(-1) would then answer false straight after a stop.
    seekHoleNotifiedGen_ = -1;
    epochDurationAppliedUs_ = 0;
    delivered_.reset();
}

void TimelineDamage::log(const std::string& line) { links_.reports->resilienceLog(line); }

void TimelineDamage::noteTrack(std::uint8_t track, std::uint8_t cls, std::uint8_t confidence, std::int64_t fromUs,
                               std::int64_t untilUs) {
    links_.reports->noteTrack(track, cls, confidence, fromUs, untilUs);
}

void TimelineDamage::clearTrack(std::uint8_t track) {
    // The spans go first and the invalidation follows, so a notice asked for by invalidate()
    // already finds the track empty.
    links_.damage->clearTrack(track);
    invalidate();
}

void TimelineDamage::invalidate() {
    links_.damage->invalidate();
    scheduleNotice();
}

void TimelineDamage::scheduleNotice() { links_.reports->scheduleDamageNotice(); }

void TimelineDamage::noteSkipped(std::int64_t fromUs, std::int64_t toUs, bool afterSeek) {
    // The open generation is read here, on the calling thread, and not inside the posted task. By
    // the time the main thread runs the task another file may be open, and the comparison below
    // drops a notice that belongs to the earlier one.
    const std::int64_t open = links_.facts->openGeneration();
    platform::postToMain([lifetime = links_.lifetime, self = this, open, fromUs, toUs, afterSeek] {
        const auto alive = lifetime.lock();
        // The lifetime is tested before self is touched: self is a raw pointer, valid only while
        // the lock succeeds. Holding alive to the end of the task keeps the core from going away
        // during the host call.
        if (!alive || self->links_.facts->openGeneration() != open) return;
        self->links_.host->announceSkippedContent(static_cast<double>(fromUs) / 1e6, static_cast<double>(toUs) / 1e6,
                                                  afterSeek);
    });
}

bool TimelineDamage::endHasEvidence() const {
    platform::checkOnMainThread(__func__);
    return links_.damage->hasEvidence() || links_.host->timelineEndTruncated();
}

double TimelineDamage::snapSeekSeconds(double seconds, bool forward) {
    platform::checkOnMainThread(__func__);
    Host& host = *links_.host;
    const DamageEvidence& damage = *links_.damage;
    const std::int64_t durUs = secondsToUs(links_.facts->duration());
    // The no-content step runs first and the missing-stretch lookup works on its result, so a
    // target moved out of a no-content range into a missing stretch is moved a second time. It
    // also runs without any damage evidence, which is why it stands before the early return.
    seconds = snapOutOfNoContent(seconds, durUs);
    if (!damage.hasEvidence() || damage.mapEmpty()) return seconds;
    const std::int64_t tUs = secondsToUs(seconds);
    const std::vector<MainDamageSpan> spans = damage.mainSpans(!links_.facts->audioOnly(), host.timelinePlaysAudio());
    // Spans are half-open: a target equal to untilUs is already outside. That is what makes
    // untilUs itself a valid landing point below.
    const auto hole = std::find_if(spans.begin(), spans.end(), [tUs](const MainDamageSpan& s) {
        return s.cls == damage::kMissing && s.fromUs <= tUs && tUs < s.untilUs;
    });
    if (hole == spans.end()) return seconds;
    std::int64_t snapped = tUs;
    // With a duration of 60 s and a frame interval of 40'000, a target of 22 s in a hole [20, 25)
    // s lands on 25 s, while 55 s in a hole [50, 60) s lands on 50 - 0.08 = 49.92 s. The target
    // stays put if the hole reaches the end and also starts at 0, or if the target is exactly the
    // hole's start.
    if (hole->untilUs < durUs) {
        snapped = hole->untilUs;  // forward out of the missing stretch
    } else if (hole->fromUs > 0 && hole->fromUs != tUs) {
        // The stretch runs to the end of the file: back to just before it.
        snapped = std::max<std::int64_t>(hole->fromUs - 2 * links_.facts->frameIntervalUs(), 0);
    }
    // An unmoved target is returned as the double that came in, not as the value truncated to
    // microseconds.
    if (snapped == tUs) return seconds;
    if (platform::log::debugEnabled())
        platform::log::debugCore(links_.logId, "[Resilient] seek%s 目标 %.3fs 落在缺失段 [%.3f, %.3f)s → %.3fs",
                                 forward ? "(向前)" : "", seconds, static_cast<double>(hole->fromUs) / 1e6,
                                 static_cast<double>(hole->untilUs) / 1e6, static_cast<double>(snapped) / 1e6);
    return static_cast<double>(snapped) / 1e6;
}

double TimelineDamage::snapOutOfNoContent(double seconds, std::int64_t durUs) {
    const std::int64_t tUs = secondsToUs(seconds);
    const TimeSpans& spans = links_.scans->noContentSpansUs();
    // Only the first range holding the target is used, and the landing point is not checked
    // against the other ranges.
    const auto range =
        std::find_if(spans.begin(), spans.end(), [tUs](const auto& s) { return s.first <= tUs && tUs < s.second; });
    // With a duration of 60 s, a range [50, 59.6) s counts as reaching the end because 59.6 is
    // past 59.5, so a target of 55 s goes back to 49.92 s. A range [20, 30) s sends 25 s forward
    // to 30 s. With a duration of 0 the threshold is negative, so any range holding a non-negative
    // target sends it backwards.
    if (range == spans.end()) return seconds;
    // Nothing to play after a range that reaches the end: back to just before it.
    const std::int64_t snapped = range->second >= durUs - kNoContentEndMarginUs
                                     ? std::max<std::int64_t>(range->first - 2 * links_.facts->frameIntervalUs(), 0)
                                     : range->second;
    if (snapped == tUs) return seconds;
    if (platform::log::debugEnabled())
        platform::log::debugCore(links_.logId, "[Resilient] seek 目标 %.3fs 落在无内容区间 [%.3f, %.3f)s → %.3fs",
                                 seconds, static_cast<double>(range->first) / 1e6,
                                 static_cast<double>(range->second) / 1e6, static_cast<double>(snapped) / 1e6);
    // The move can go either way, so the two points are put in order before they are reported as a
    // stretch.
    noteSkipped(std::min(tUs, snapped), std::max(tUs, snapped), /*afterSeek=*/true);
    return static_cast<double>(snapped) / 1e6;
}

void TimelineDamage::epochOffsetChanged() {
    platform::checkOnMainThread(__func__);
    Host& host = *links_.host;
    const DamageEvidence& damage = *links_.damage;
    const bool hasVideo = damage.sessionHasVideo();
    const bool audio = host.timelinePlaysAudio();
    const std::int64_t videoOffset = damage.epochOffsetUs(true);
    const std::int64_t audioOffset = damage.epochOffsetUs(false);
    std::int64_t value = 0;
    if (hasVideo) value = videoOffset;
    // When both tracks play, the smaller offset wins: video at +10 s and audio at +4 s give 4 s.
    // Audio decides alone without video, and with neither the value stays 0.
    if (audio && (!hasVideo || audioOffset <= videoOffset)) value = audioOffset;
    const double before = links_.facts->duration();
    // Leaving on an unknown duration happens before the offset is recorded as applied, so a later
    // call with a known duration still adds it in full.
    if (value == epochDurationAppliedUs_ || before <= 0) return;
    // Only the difference from the offset already applied is added. If 4 s was applied and the
    // value is now 10 s, the duration grows by 6 s; adding the whole value would count the first 4
    // s twice.
    const double after = before + static_cast<double>(value - epochDurationAppliedUs_) / 1e6;
    epochDurationAppliedUs_ = value;
    platform::log::printf("[c%u][Resilient] 时间轴偏移 视频 %+.3fs 音频 %+.3fs：时长 %.3fs → %.3fs", links_.logId,
                          static_cast<double>(videoOffset) / 1e6, static_cast<double>(audioOffset) / 1e6, before,
                          after);
    host.setTimelineDuration(after, true);
}

void TimelineDamage::notePresented(double seconds, bool settled) {
    platform::checkOnMainThread(__func__);
    // The run is updated before it is read below, so the start passed on belongs to the run as it
    // stands after this picture.
    delivered_.notePresented(seconds, settled);
    const double duration = links_.facts->duration();
    // A duration of 0 is unknown rather than short, so it grows from the content only while the
    // source is still being written.
    if (seconds > duration && (duration > 0 || links_.host->timelineSourceGrowing()))
        extendToDeliveredContent(seconds, delivered_.contentRun().startSec);
}

void TimelineDamage::extendToDeliveredContent(double deliveredSec, double runStartSec) {
    platform::checkOnMainThread(__func__);
    Host& host = *links_.host;
    const double duration = links_.facts->duration();
    const double extended =
        delivered_.extendedDuration(deliveredSec, runStartSec, duration, host.timelineSourceGrowing());
    // This path can only lengthen the duration; an equal or smaller result leaves it alone.
    if (extended <= duration) return;
    if (delivered_.markExtended())
        platform::log::debugCore(links_.logId, "[Core] 内容超出声称时长：已送达 %.3fs，声称 %.3fs → 时长随内容增长",
                                 deliveredSec, duration);
    // The new duration has to be set before the flush, which reads it back from the session facts
    // instead of taking it as an argument.
    host.setTimelineDuration(extended, false);
    if (delivered_.snapshotBehind(extended)) flushExtendedDuration();
}

void TimelineDamage::flushExtendedDuration() {
    platform::checkOnMainThread(__func__);
    const ContentScans& scans = *links_.scans;
    // Only a snapshot with something drawn against the duration needs to follow it.
    const bool drawn =
        links_.damage->hasEvidence() || !scans.pendingSpansUs().empty() || !scans.noContentSpansUs().empty();
    const double duration = links_.facts->duration();
    // These checks come before takeSnapshotUpdate, so an update is not taken while there is
    // nothing drawn to refresh.
    if (!drawn || !delivered_.extended() || duration <= 0) return;
    if (delivered_.takeSnapshotUpdate(duration)) invalidate();
}

const ContentRun& TimelineDamage::contentRun() const {
    platform::checkOnMainThread(__func__);
    return delivered_.contentRun();
}

bool TimelineDamage::takeSeekHoleNotice(std::int64_t seekGeneration) {
    platform::checkOnMainThread(__func__);
    if (seekHoleNotifiedGen_ == seekGeneration) return false;
    // Testing and marking need no lock because both happen on the main thread. Only the latest
    // generation is remembered, so asking about an older one after a newer one would answer true
    // again.
    seekHoleNotifiedGen_ = seekGeneration;
    return true;
}

bool TimelineDamage::seekHoleNoticed(std::int64_t seekGeneration) const {
    platform::checkOnMainThread(__func__);
    return seekHoleNotifiedGen_ == seekGeneration;
}

}  // namespace qx
