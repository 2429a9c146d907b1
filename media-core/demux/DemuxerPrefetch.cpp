// The demuxer's prefetch policies: the three that turn the player's situation
// into scrub submissions (sequential read-ahead on remote volumes, warming
// keyframe positions, the neighbourhood of a seek target), the index prefetch
// once per open and the keep-alive of network volumes; the workers themselves
// are DemuxWorkers'.
#include "demux/Demuxer.hpp"

#include "platform/Env.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>

namespace qx {

namespace {

// Sequential read-ahead starts this far past the reader's position (what the
// reader has in flight already) and is only worth a job from this length on.
constexpr std::int64_t kSequentialLead = 2 * 1024 * 1024;
constexpr std::int64_t kSequentialMinimum = 1024 * 1024;
// Keyframe warming: too few index entries to be worth it, the spacing of
// warmed keyframes and the bytes warmed at each.
constexpr int kWarmMinEntries = 16;
constexpr std::int64_t kWarmSpacingUs = 14999999;  // "at least 15 s later"
constexpr std::int64_t kWarmRangeBytes = 512 * 1024;
// Seek neighbourhood: an index entry this far before the target is no help
// (sparse index): the shadow context seeks instead. Ranges are clamped.
constexpr std::int64_t kNeighbourhoodMaxGapUs = 15000000;
constexpr std::int64_t kNeighbourhoodMinRange = 128 * 1024;
constexpr std::int64_t kNeighbourhoodMaxRange = 2 * 1024 * 1024;

bool noRelayFromEnvironment() {
    static const bool on = platform::env::present("QX_IO_NORELAY");
    return on;
}

std::int64_t entryUs(const AVStream* st, const AVIndexEntry* e) {
    return av_rescale_q(e->timestamp, st->time_base, AV_TIME_BASE_Q);
}

}  // namespace

// Any thread: the path comes with the local I/O the source publishes, never
// from the owner's path_.
void Demuxer::ensureScrubWorker() { workers_.ensureScrub(source_.current()); }

bool Demuxer::submitScrubTimeTarget(std::int64_t targetUs, bool forward) {
    ensureScrubWorker();
    return workers_.submitScrubTimeTarget(targetUs, forward);
}

bool Demuxer::submitScrubRanges(const ScrubPrefetchRange* ranges, int count) {
    ensureScrubWorker();
    return workers_.submitScrubRanges(ranges, count);
}

void Demuxer::preemptScrubTasks() { workers_.preemptScrub(); }

ScrubSubmission Demuxer::lastScrubSubmission() const { return workers_.lastScrubSubmission(); }

void Demuxer::prefetchIndexRegionAsync() {
    const OwnerCallGate::Scope owner(ownerGate_, "Demuxer::prefetchIndexRegionAsync");
    workers_.startIndexPrefetch(source_.current(), format_.matroska, format_.mpegTsOrPs);
}

void Demuxer::preemptIndexPrefetch() { workers_.preemptIndexPrefetch(); }

void Demuxer::deferIndexPrefetch() { workers_.deferIndexPrefetch(); }

void Demuxer::startVolumeKeepAliveIfNeeded() {
    const OwnerCallGate::Scope owner(ownerGate_, "Demuxer::startVolumeKeepAliveIfNeeded");
    if (source_.remoteVolume()) workers_.startKeepAlive(source_.current(), source_.lastIoCell());
}

void Demuxer::prefetchSequentialAhead(std::int64_t bytes) {
    const OwnerCallGate::Scope owner(ownerGate_, "Demuxer::prefetchSequentialAhead");
    LocalFileIO* io = readSource();
    if (!io || bytes <= 0 || !source_.remoteVolume() || noRelayFromEnvironment()) return;
    const std::int64_t size = io->size();
    const std::int64_t start = io->position + kSequentialLead;
    if (start <= 0 || start >= size) return;
    const std::int64_t length = std::min(size - start, bytes);
    if (length < kSequentialMinimum) return;
    const std::int64_t half = length / 2;
    const ScrubPrefetchRange ranges[2] = {{start, half}, {start + half, length - half}};
    submitScrubRanges(ranges, 2);
}

int Demuxer::warmNextKeyframeClusters(int startIndex, std::int64_t* lastWarmUs) {
    const OwnerCallGate::Scope owner(ownerGate_, "Demuxer::warmNextKeyframeClusters");
    if (!readSource() || !source_.remoteVolume() || !ctx_ || videoIndex_ < 0 || !lastWarmUs) return -1;
    AVStream* st = ctx_->streams[videoIndex_];
    const int n = avformat_index_get_entries_count(st);
    if (n < kWarmMinEntries) return startIndex;
    if (startIndex >= n - 1) return -1;
    ScrubPrefetchRange ranges[kScrubMaxRanges];
    int collected = 0;
    int i = std::max(startIndex, 0);
    for (; i < n && collected < kScrubMaxRanges; ++i) {
        const AVIndexEntry* e = avformat_index_get_entry(st, i);
        if (!e || e->pos <= 0) continue;
        const std::int64_t t = entryUs(st, e);
        if (*lastWarmUs >= 0 && t - *lastWarmUs <= kWarmSpacingUs) continue;
        // Decoding times before 0 (an edit list's shift) count as 0, so that
        // "no keyframe warmed yet" (negative) is not met again.
        *lastWarmUs = std::max<std::int64_t>(t, 0);
        ranges[collected++] = {e->pos, kWarmRangeBytes};
    }
    if (collected > 0) submitScrubRanges(ranges, collected);
    return i >= n ? -1 : i;
}

bool Demuxer::prefetchSeekNeighborhood(std::int64_t targetUs, int count, std::int64_t stepUs, bool forward) {
    const OwnerCallGate::Scope owner(ownerGate_, "Demuxer::prefetchSeekNeighborhood");
    if (!readSource() || !ctx_ || videoIndex_ < 0 || count <= 0) return false;
    AVStream* st = ctx_->streams[videoIndex_];
    const int n = avformat_index_get_entries_count(st);
    if (n <= 0) return targetUs >= 0 && submitScrubTimeTarget(targetUs + timelineOriginUs_, forward);

    ScrubPrefetchRange ranges[kScrubMaxRanges];
    int collected = 0;
    for (int j = 0; j < count; ++j) {
        const std::int64_t t = targetUs + stepUs * j;
        if (t >= 0) {
            const std::int64_t e = t + timelineOriginUs_;
            const std::int64_t ts = av_rescale_q(e, AV_TIME_BASE_Q, st->time_base);
            const int index = av_index_search_timestamp(st, ts, forward ? 0 : AVSEEK_FLAG_BACKWARD);
            if (index < 0) {
                if (forward && j == 0) return submitScrubTimeTarget(e, forward);
            } else if (const AVIndexEntry* entry = avformat_index_get_entry(st, index); entry && entry->pos > 0) {
                if (e - entryUs(st, entry) > kNeighbourhoodMaxGapUs)
                    return submitScrubTimeTarget(targetUs + timelineOriginUs_, forward);
                const AVIndexEntry* next = index + 1 < n ? avformat_index_get_entry(st, index + 1) : nullptr;
                const std::int64_t length = next && next->pos > entry->pos ? next->pos - entry->pos : kNeighbourhoodMaxRange;
                const bool repeat = collected > 0 && ranges[0].offset == entry->pos;
                if (!repeat)
                    ranges[collected++] = {entry->pos,
                                           std::clamp(length, kNeighbourhoodMinRange, kNeighbourhoodMaxRange)};
            }
        }
        if (j == count - 1 || collected == kScrubMaxRanges) break;
    }
    return collected > 0 && submitScrubRanges(ranges, collected);
}

}  // namespace qx
