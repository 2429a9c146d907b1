/*
 * Keeps the damage map ordered and free of overlaps by rebuilding it for each recorded span, and
 * derives from it one timeline merged over the tracks. The free functions hold the arithmetic; the
 * class wraps them in two separate locks, one for the map and one for the video coverage, and
 * counts log lines without a lock. Each accepted note moves a process-wide generation, so a reader
 * can tell that its copy is stale. A session begins with resetForSession, while coverage restarts
 * by itself when a new seek generation is noted.
 */
#include "core/status/DamageEvidence.hpp"

#include "platform/Log.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace qx {

namespace {
bool strongClass(std::uint8_t cls) { return cls >= 1 && cls <= 3; }

// The class of the track's span that contains t (0 when none), by a search of the ordered map.
std::uint8_t classAt(const DamageMap& map, std::uint8_t track, std::int64_t t) {
    // The first span past (track, t): the one before it is the last of the track starting at or before t.
    const auto after = std::upper_bound(map.begin(), map.end(), std::make_pair(track, t),
                                        [](const std::pair<std::uint8_t, std::int64_t>& key, const DamageSpan& s) {
                                            return key.first < s.track || (key.first == s.track && key.second < s.fromUs);
                                        });
    if (after == map.begin()) return 0;
    const DamageSpan& s = *(after - 1);
    // The span found may belong to a lower track or end at or before t; both count as no damage.
    return s.track == track && t < s.untilUs ? s.cls : 0;
}
}  // namespace

// Equal classes do not outrank, so a new span of the same class replaces the overlap and is merged
// afterwards. An existing 3 holds against 2 or 4, an existing 2 yields to 3, and an existing 4
// yields to whatever comes.
bool damageClassOutranks(std::uint8_t existing, std::uint8_t incoming) {
    return strongClass(existing) && (incoming > 3 || incoming < existing);
}

// Cuts the new span around stronger spans and cuts weaker ones around it, then sorts and merges.
// With class 3 at [40, 60), a new class 2 at [0, 100) is stored as [0, 40) and [60, 100) on either
// side of it.
void recordDamageSpan(DamageMap& map, const DamageSpan& span) {
    if (span.untilUs <= span.fromUs) return;
    struct Piece {
        std::int64_t from, until;
    };
    std::vector<Piece> pieces{{span.fromUs, span.untilUs}};
    DamageMap next;
    next.reserve(map.size() + 2);
    for (const DamageSpan& p : map) {
        // A span that only touches the new one passes here unchanged; the merge at the end joins
        // the two if their classes match.
        if (p.track != span.track || p.untilUs <= span.fromUs || p.fromUs >= span.untilUs) {
            next.push_back(p);
            continue;
        }
        if (damageClassOutranks(p.cls, span.cls)) {
            next.push_back(p);
            std::vector<Piece> left;
            for (const Piece& piece : pieces) {
                if (piece.until <= p.fromUs || piece.from >= p.untilUs) {
                    left.push_back(piece);
                    continue;
                }
                if (piece.from < p.fromUs) left.push_back({piece.from, p.fromUs});
                if (piece.until > p.untilUs) left.push_back({p.untilUs, piece.until});
            }
            pieces = std::move(left);
        } else {
            // The old span keeps only what sticks out on either side, so one that encloses the new
            // span is split in two.
            if (p.fromUs < span.fromUs) next.push_back({p.track, p.cls, p.confidence, p.fromUs, span.fromUs});
            if (p.untilUs > span.untilUs) next.push_back({p.track, p.cls, p.confidence, span.untilUs, p.untilUs});
        }
    }
    for (const Piece& piece : pieces) next.push_back({span.track, span.cls, span.confidence, piece.from, piece.until});
    std::stable_sort(next.begin(), next.end(), [](const DamageSpan& a, const DamageSpan& b) {
        return a.track != b.track ? a.track < b.track : a.fromUs < b.fromUs;
    });
    map.clear();
    for (const DamageSpan& s : next) {
        if (!map.empty()) {
            DamageSpan& last = map.back();
            // Same-class neighbours join here: class 2 at [0, 50) was trimmed to [0, 30) by a new
            // [30, 80), and both become [0, 80). The joined span takes the higher confidence for
            // its whole length.
            if (last.track == s.track && last.cls == s.cls && s.fromUs <= last.untilUs) {
                last.untilUs = std::max(last.untilUs, s.untilUs);
                last.confidence = std::max(last.confidence, s.confidence);
                continue;
            }
        }
        map.push_back(s);
    }
}

// Splits the timeline at every span edge and classifies each interval. Video missing over [0, 10)
// and audio missing over [5, 15) give damaged [0, 5), missing [5, 10) and damaged [10, 15).
std::vector<MainDamageSpan> mainDamageSpans(const DamageMap& map, bool considerVideo, bool considerAudio) {
    std::vector<MainDamageSpan> out;
    std::vector<std::uint8_t> tracks;
    if (considerVideo) tracks.push_back(damage::kVideoTrack);
    if (considerAudio) tracks.push_back(damage::kAudioTrack);
    if (tracks.empty()) return out;
    std::vector<std::int64_t> bounds;
    for (const DamageSpan& s : map) {
        if (std::find(tracks.begin(), tracks.end(), s.track) == tracks.end()) continue;
        bounds.push_back(s.fromUs);
        bounds.push_back(s.untilUs);
    }
    std::sort(bounds.begin(), bounds.end());
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        const std::int64_t a = bounds[i], b = bounds[i + 1];
        // No edge lies inside the interval, so one sample stands for all of it; the midpoint
        // rounds down and stays within [a, b) even when that is 1 µs long.
        const std::int64_t m = a + (b - a) / 2;
        bool allMissing = true, anyDamaged = false, allMild = true;
        for (std::uint8_t track : tracks) {
            const std::uint8_t cls = classAt(map, track, m);
            allMissing = allMissing && cls == damage::kMissing;
            anyDamaged = anyDamaged || cls == damage::kDamaged || cls == damage::kMissing;
            allMild = allMild && cls == damage::kDamagedMild;
        }
        std::uint8_t cls = 0;
        if (allMissing) cls = damage::kMissing;
        else if (anyDamaged) cls = damage::kDamaged;
        else if (allMild) cls = damage::kDamagedMild;
        else continue;
        // An interval without a class was skipped and leaves a gap, so the end must equal a before
        // two spans of one class join.
        if (!out.empty() && out.back().cls == cls && out.back().untilUs == a) {
            out.back().untilUs = b;
            continue;
        }
        out.push_back({cls, a, b});
    }
    return out;
}

void advanceContentCoverage(ContentCoverage& c, std::int64_t ptsUs, std::int64_t frameIntervalUs) {
    if (ptsUs < 0) return;
    // At a 40 ms frame interval the threshold is 1 s: after a highest time of 10 s, a packet at
    // 10.9 s is no hole, one at 11.5 s records 10 to 11.5 s.
    const std::int64_t threshold = 2 * std::max<std::int64_t>(frameIntervalUs, 500'000);
    if (c.maxPtsUs >= 0 && ptsUs > c.maxPtsUs + threshold) {
        // The arrays are full, so the entries shift down by one to free the last slot; the copy
        // runs forward, which suits a move towards the front.
        if (c.holeCount >= ContentCoverage::kMaxHoles) {
            std::copy(c.holeFrom + 1, c.holeFrom + ContentCoverage::kMaxHoles, c.holeFrom);
            std::copy(c.holeTo + 1, c.holeTo + ContentCoverage::kMaxHoles, c.holeTo);
            c.holeCount = ContentCoverage::kMaxHoles - 1;
        }
        c.holeFrom[c.holeCount] = c.maxPtsUs;
        c.holeTo[c.holeCount] = ptsUs;
        ++c.holeCount;
    }
    // An earlier time, as reordered frames bring, never lowers the maximum, or the next frame
    // could look like a jump.
    c.maxPtsUs = std::max(c.maxPtsUs, ptsUs);
}

bool seekLandingExplainedByHole(const ContentCoverage& c, std::int64_t targetUs, std::int64_t landingUs,
                                std::int64_t frameIntervalUs) {
    // A 40 ms frame interval gives 200 ms of slack on each side.
    const std::int64_t slack = 2 * std::max<std::int64_t>(frameIntervalUs, 100'000);
    for (int i = 0; i < c.holeCount && i < ContentCoverage::kMaxHoles; ++i)
        if (c.holeFrom[i] <= targetUs + slack && c.holeTo[i] >= landingUs - slack) return true;
    return false;
}

bool resilienceDryRunRequested(const char* value) { return value && std::string_view(value) == "0"; }

std::uint64_t nextDamageGeneration() {
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

void DamageEvidence::resetForSession(bool dryRun) {
    {
        platform::MutexLock lock(mapMtx_);
        map_.clear();
    }
    // The generation moves on instead of returning to a start value, so one read before the reset
    // cannot match the new session.
    invalidate();
    hasEvidence_.store(false);
    {
        platform::MutexLock lock(coverageMtx_);
        coverage_ = ContentCoverage{};
        coverageGen_ = -1;
    }
    epochOffsetVideoUs_.store(0);
    epochOffsetAudioUs_.store(0);
    logLines_.store(0);
    dryRun_.store(dryRun);
}

bool DamageEvidence::note(std::uint8_t track, std::uint8_t cls, std::uint8_t confidence, std::int64_t fromUs,
                          std::int64_t untilUs) {
    if (untilUs <= fromUs) return false;
    if (cls != damage::kEvidenceOnly) {
        platform::MutexLock lock(mapMtx_);
        recordDamageSpan(map_, {track, cls, confidence, fromUs, untilUs});
    }
    hasEvidence_.store(true);
    // Moved only after the map is updated: a reader that sees the new generation also finds the
    // span. Evidence-only notes move it too, though they store nothing.
    invalidate();
    return true;
}

bool DamageEvidence::noteDamagedVideoPacket(std::uint32_t logId, const DamagedVideoPacket& p) {
    bool changed = false;
    // A packet without a valid time marks no span but can still be logged. The minimum of 1 µs
    // keeps a zero frame interval from making an empty range, which note would refuse.
    if (p.ptsUs >= 0)
        changed = note(damage::kVideoTrack, damage::kDamaged, damage::kInferred, p.ptsUs,
                       p.ptsUs + std::max<std::int64_t>(frameIntervalUs(), 1));
    if (!platform::log::debugEnabled()) return changed;
    const char* kind = p.structure == 2 ? "all zero" : "structure not closed";
    const double at = static_cast<double>(p.ptsUs) / 1e6;
    char line[224];
    if (p.armedLane) {
        std::snprintf(line, sizeof line, "damaged video packet at %.3f s (%s, %d bytes, %s): the decoder fallback lane "
                      "is armed",
                      at, kind, static_cast<int>(p.sizeBytes), p.key ? "key frame" : "not a key frame");
    } else {
        // Counts all the session's resilience lines, not just these, so other messages use up this
        // gate too; the armed-lane line above is not held to it.
        if (logLines() > kStrictLogQuota) return changed;
        const char* fate = dryRun() ? "kept (dry run)" : p.deliverable ? "cut and delivered" : "nothing deliverable";
        std::snprintf(line, sizeof line, "damaged video packet at %.3f s (%s, %d bytes): %s", at, kind,
                      static_cast<int>(p.sizeBytes), fate);
    }
    writeLog(logId, line);
    return changed;
}

// Leaves the generation alone; the result tells the caller whether the map changed.
bool DamageEvidence::clearTrack(std::uint8_t track) {
    platform::MutexLock lock(mapMtx_);
    const auto before = map_.size();
    std::erase_if(map_, [track](const DamageSpan& s) { return s.track == track; });
    return map_.size() != before;
}

DamageMap DamageEvidence::copyMap() const {
    platform::MutexLock lock(mapMtx_);
    return map_;
}

bool DamageEvidence::mapEmpty() const {
    platform::MutexLock lock(mapMtx_);
    return map_.empty();
}

std::vector<MainDamageSpan> DamageEvidence::mainSpans(bool considerVideo, bool considerAudio) const {
    platform::MutexLock lock(mapMtx_);
    return mainDamageSpans(map_, considerVideo, considerAudio);
}

// Counts 0 to 39 write, 40 gives the notice, and from 41 the counter stands still, so it cannot
// overflow. A failed exchange reloads the count, so two threads never take the same line and only
// one gets the notice.
DamageEvidence::LogQuota DamageEvidence::takeLogLine() {
    int lines = logLines_.load();
    for (;;) {
        if (lines > kLogQuota) return LogQuota::none;
        if (logLines_.compare_exchange_weak(lines, lines + 1))
            return lines < kLogQuota ? LogQuota::write : LogQuota::notice;
    }
}

void DamageEvidence::writeLog(std::uint32_t logId, const std::string& line) {
    // Tested before the quota is taken, so lines dropped while debug logging is off use none of
    // it.
    if (!platform::log::debugEnabled()) return;
    switch (takeLogLine()) {
    case LogQuota::write:
        // The text may come from the file: an argument, never a format.
        platform::log::debugCore(logId, "[Resilient] %s", line.c_str());
        return;
    case LogQuota::notice:
        platform::log::debugCore(logId, "[Resilient] 本会话已写满 %d 行，其余按配额省略", kLogQuota);
        return;
    case LogQuota::none:
        return;
    }
}

void DamageEvidence::noteVideoContent(std::int64_t seekGeneration, std::int64_t startUs, std::int64_t ptsUs,
                                      std::int64_t frameIntervalUs) {
    platform::MutexLock lock(coverageMtx_);
    if (seekGeneration != coverageGen_) {
        coverageGen_ = seekGeneration;
        coverage_ = ContentCoverage{};
        coverage_.startUs = startUs;
        // Seeding the maximum with the start makes a late first frame a hole: reading from 20 s
        // with a first frame at 25 s records 20 to 25 s.
        coverage_.maxPtsUs = startUs;
    }
    advanceContentCoverage(coverage_, ptsUs, frameIntervalUs);
}

ContentCoverage DamageEvidence::coverageFor(std::int64_t seekGeneration) const {
    platform::MutexLock lock(coverageMtx_);
    // The empty coverage has no holes, so seekLandingExplainedByHole answers false for a
    // generation that has noted no content yet.
    if (seekGeneration != coverageGen_) return ContentCoverage{};
    return coverage_;
}

}  // namespace qx
