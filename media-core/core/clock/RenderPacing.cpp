/*
 * Measures how evenly the render tick runs and prints the result as log lines. Tick entry stores
 * the gaps since the previous tick, and a clock jump found later in that tick prints them beside
 * its size, so noteTickEntry has to come before notePresentClock. Present and commit notes feed
 * counters and peaks, which the summary prints and clears once at least 5 s have passed. A
 * previous value of -1 means there is nothing to compare with yet.
 */
#include "core/clock/RenderPacing.hpp"

#include "platform/Env.hpp"
#include "platform/Log.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>

namespace qx {
namespace {

constexpr std::int64_t kSlowPresentUs = 10'000;
constexpr std::int64_t kMinClockJumpUs = 30'000;
constexpr double kClockJumpPeriods = 1.8;
constexpr double kFallbackVsyncUs = 16'666.67;
constexpr std::int64_t kCommitGapLogUs = 40'000;
constexpr std::int64_t kSummaryEveryUs = 5'000'000;

// CPU time used by the calling thread, so only differences between calls on one thread mean
// anything. Set against the wall gap between ticks, it tells a busy thread from one that was
// waiting.
std::int64_t threadCpuUs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

// A link interval that is zero, negative or over 100 ms is not usable as a period and falls back
// to 60 Hz.
double vsyncPeriodUs(const platform::DisplayLinkTick& tick) {
    const double period = static_cast<double>(tick.targetTimestampMicros - tick.timestampMicros);
    return period > 0 && period <= 100'000 ? period : kFallbackVsyncUs;
}

}  // namespace

bool RenderPacing::enabled() {
    static const bool on = platform::env::present("QX_VSTATS");
    return on;
}

void RenderPacing::resetForSession() {
    presented = dropped = starved = 0;
    slowTicks_ = tickMaxUs_ = clockJumps_ = clockJumpMaxUs_ = commitGapMaxUs_ = 0;
    prevPresentUs_ = prevCommitWallUs_ = -1;
    logAtUs_ = 0;
}

void RenderPacing::noteTickEntry(const platform::DisplayLinkTick& tick, std::int64_t nowUs) {
    const std::int64_t cpu = threadCpuUs();
    lastEntryGapMs_ = prevEntryUs_ < 0 ? 0 : static_cast<double>(nowUs - prevEntryUs_) / 1000.0;
    lastLinkGapMs_ = prevLinkTsUs_ < 0 ? 0 : static_cast<double>(tick.timestampMicros - prevLinkTsUs_) / 1000.0;
    lastCpuMs_ = prevCpuUs_ < 0 ? 0 : static_cast<double>(cpu - prevCpuUs_) / 1000.0;
    prevEntryUs_ = nowUs;
    prevLinkTsUs_ = tick.timestampMicros;
    prevCpuUs_ = cpu;
    // The first tick opens the summary window; until then 0 keeps maybeLogSummary silent.
    if (logAtUs_ == 0) logAtUs_ = nowUs;
}

void RenderPacing::notePresentClock(std::int64_t presentUs, double rate, const platform::DisplayLinkTick& tick) {
    if (prevPresentUs_ >= 0) {
        const std::int64_t step = presentUs - prevPresentUs_;
        // The allowed step grows with playback rate but never drops below 30 ms. At 120 Hz and
        // rate 1, 8,333 × 1.8 is about 15,000 µs, so 30,000 applies; at 60 Hz and rate 2 the limit
        // is about 60,000 µs. Steps in either direction count.
        const double limit = std::max<double>(kMinClockJumpUs, vsyncPeriodUs(tick) * rate * kClockJumpPeriods);
        if (static_cast<double>(std::llabs(step)) > limit) {
            ++clockJumps_;
            clockJumpMaxUs_ = std::max<std::int64_t>(clockJumpMaxUs_, std::llabs(step));
            platform::log::printf("[c%u][TickGap] 钟跳=%.1fms 入口间隔=%.1fms vsync间隔=%.1fms mainCPU=%.1fms", logId_,
                                  static_cast<double>(step) / 1000.0, lastEntryGapMs_, lastLinkGapMs_, lastCpuMs_);
        }
    }
    prevPresentUs_ = presentUs;
}

void RenderPacing::notePresentCall(std::int64_t durationUs) {
    tickMaxUs_ = std::max(tickMaxUs_, durationUs);
    if (durationUs > kSlowPresentUs) ++slowTicks_;
}

// The first commit only stores its values, as there is no earlier one to measure from. The peak
// gap is kept whether or not debug logging is on; only the line for a gap over 40 ms depends on
// it.
void RenderPacing::noteCommit(std::int64_t nowUs, std::int64_t ptsUs, bool synthetic, std::int64_t mediaUs) {
    if (prevCommitWallUs_ >= 0) {
        const std::int64_t gap = nowUs - prevCommitWallUs_;
        commitGapMaxUs_ = std::max(commitGapMaxUs_, gap);
        if (gap > kCommitGapLogUs && platform::log::debugEnabled())
            platform::log::printf("[c%u][PaceGap] wall=%.1fms pts=%.3f→%.3fs media=%.1fms synthetic=%d→%d", logId_,
                                  static_cast<double>(gap) / 1000.0, static_cast<double>(prevCommitPtsUs_) / 1e6,
                                  static_cast<double>(ptsUs) / 1e6,
                                  static_cast<double>(mediaUs - prevCommitMediaUs_) / 1000.0,
                                  prevCommitSynthetic_ ? 1 : 0, synthetic ? 1 : 0);
    }
    prevCommitWallUs_ = nowUs;
    prevCommitPtsUs_ = ptsUs;
    prevCommitMediaUs_ = mediaUs;
    prevCommitSynthetic_ = synthetic;
}

void RenderPacing::maybeLogSummary(std::int64_t nowUs, std::size_t queueDepth) {
    if (logAtUs_ == 0 || nowUs - logAtUs_ < kSummaryEveryUs) return;
    // The interpolation counters stay zero until frame interpolation exists.
    platform::log::printf(
        "[c%u][Pace] 5s: 提交=%lld 迟到丢帧=%lld 饥饿tick=%lld 队深=%zu 慢tick=%lld 最慢=%.1fms 钟跳=%lld 最大跳=%.1fms "
        "MEMC(gen=%llu submitted=%llu drop=%llu bypass=%llu) 提交间隔峰值=%.1fms",
        logId_, static_cast<long long>(presented), static_cast<long long>(dropped), static_cast<long long>(starved),
        queueDepth, static_cast<long long>(slowTicks_), static_cast<double>(tickMaxUs_) / 1000.0,
        static_cast<long long>(clockJumps_), static_cast<double>(clockJumpMaxUs_) / 1000.0, 0ULL, 0ULL, 0ULL, 0ULL,
        static_cast<double>(commitGapMaxUs_) / 1000.0);
    presented = dropped = starved = 0;
    slowTicks_ = tickMaxUs_ = clockJumps_ = clockJumpMaxUs_ = commitGapMaxUs_ = 0;
    // The previous commit time is kept across windows, so a gap that spans the boundary counts in
    // the new one.
    logAtUs_ = nowUs;
}

}  // namespace qx
