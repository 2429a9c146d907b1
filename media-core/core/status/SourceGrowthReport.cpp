/*
 * Derives the growth indicators from a demuxer snapshot and the playback context, and remembers
 * the last values so that callers can announce changes alone. The free functions keep no state;
 * the storing methods return true only when the new value differs.
 */
#include "core/status/SourceGrowthReport.hpp"

namespace qx {

SourceGrowthIndicators computeSourceGrowthIndicators(const SourceGrowthSnapshot& growth,
                                                     const SourceGrowthContext& context) {
    SourceGrowthIndicators out;
    out.growing = growth.mode == kGrowthGrowing || growth.mode == kGrowthSettled;
    // The limit itself does not count: a read waiting since 1,000,000 µs is not yet long at
    // 1,500,000 but is at 1,500,001.
    const bool readWaitedLong =
        growth.waiting && growth.waitingSinceUs > 0 && context.nowUs - growth.waitingSinceUs > kSourceWaitShownAfterUs;
    const bool seekIntoMissingData = context.seekPending && context.lastWaitSeenUs > 0 &&
                                     context.nowUs - context.lastWaitSeenUs < kSeekWaitWindowUs;
    // Waiting needs growing and stalled needs waiting, so in any other mode all three stay off,
    // however long a read waits.
    out.waiting = out.growing && (context.rebufferHold || readWaitedLong || seekIntoMissingData);
    out.stalled = out.waiting && growth.idleUs >= kSourceStalledAfterUs;
    return out;
}

bool contentSearchShown(std::int64_t searchStartUs, std::int64_t nowUs) {
    return searchStartUs > 0 && nowUs - searchStartUs > kContentSearchShownAfterUs;
}

bool SourceGrowthReport::updateContentSearching(bool searching) {
    if (searching == contentSearching_) return false;
    contentSearching_ = searching;
    return true;
}

bool SourceGrowthReport::publish(const SourceGrowthIndicators& indicators) {
    if (indicators == published_) return false;
    published_ = indicators;
    return true;
}

bool SourceGrowthReport::notePathRevision(std::int32_t revision) {
    if (revision == pathRevision_) return false;
    pathRevision_ = revision;
    return true;
}

bool SourceGrowthReport::tickDue(bool pendingSpans) {
    if (published_.growing || published_.waiting || contentSearching_ || pendingSpans) {
        ticksSinceReport_ = 0;
        return true;
    }
    // After a reset, seven quiet calls return false; the eighth returns true and restarts the
    // count.
    if (++ticksSinceReport_ < kGrowthReportTickStride) return false;
    ticksSinceReport_ = 0;
    return true;
}

}  // namespace qx
