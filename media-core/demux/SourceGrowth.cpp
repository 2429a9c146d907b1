/*
 * Judges whether a read that ran out of data should deliver, read again or wait, and keeps the
 * growth state other threads look at. qxGrowthVerdict is pure: the caller passes in the sizes,
 * times, writer answer and name hints, and carries the returned mode into the next call.
 * SourceGrowthPub holds that mode as atomics with the path under its mutex, and snapshotOf copies
 * the atomics without locking.
 */
#include "demux/SourceGrowth.hpp"
#include "platform/ThreadSafety.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>

namespace qx {

namespace {

// A file modified this recently may still be written by someone we cannot see.
constexpr std::int64_t kRecentWriteNs = 4'999'999'999;
// Compared with <, while kRecentWriteNs is compared with <=, so both accept ages strictly below 5
// s.
constexpr std::int64_t kRecentOpenNs = 5'000'000'000;

bool endsWithNoCase(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    return std::equal(suffix.begin(), suffix.end(), s.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [](char a, char b) {
                          // The casts matter: std::tolower is undefined for negative char values,
                          // which non-ASCII path bytes can be.
                          return std::tolower(static_cast<unsigned char>(a)) ==
                                 std::tolower(static_cast<unsigned char>(b));
                      });
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Emptying path means the first notePath for the new source is not counted as a change.
void SourceGrowthPub::reset(std::int64_t fileSize) {
    mode.store(0);
    waitingSinceUs.store(0);
    lastChangeUs.store(0);
    partialName.store(false);
    waitPos.store(-1);
    sparse.store(false);
    size.store(fileSize);
    platform::MutexLock lock(pathMutex);
    path.clear();
}

std::string SourceGrowthPub::currentPath() {
    platform::MutexLock lock(pathMutex);
    return path;
}

void SourceGrowthPub::notePath(const std::string& newPath) {
    if (newPath.empty()) return;
    platform::MutexLock lock(pathMutex);
    if (newPath == path) return;
    if (!path.empty()) pathChanges.fetch_add(1);
    path = newPath;
}

// The loads are independent, so fields may stem from different moments; waiting is derived from
// the one waitingSinceUs load and cannot contradict it.
SourceGrowthSnapshot snapshotOf(const SourceGrowthPub& pub, std::int64_t nowUs) {
    SourceGrowthSnapshot s;
    s.mode = pub.mode.load(std::memory_order_relaxed);
    s.waitingSinceUs = pub.waitingSinceUs.load(std::memory_order_relaxed);
    s.waiting = s.waitingSinceUs != 0;
    const std::int64_t change = pub.lastChangeUs.load(std::memory_order_relaxed);
    s.idleUs = change > 0 ? nowUs - change : 0;
    s.size = pub.size.load(std::memory_order_relaxed);
    s.partialName = pub.partialName.load(std::memory_order_relaxed);
    s.pathChanges = pub.pathChanges.load(std::memory_order_relaxed);
    s.waitPos = pub.waitPos.load(std::memory_order_relaxed);
    s.sparse = pub.sparse.load(std::memory_order_relaxed);
    return s;
}

GrowthVerdict qxGrowthVerdict(const GrowthVerdictInput& in) {
    const std::uint8_t mode = in.mode;
    // A failed status query, or a mode above 3, delivers and leaves the mode as it was.
    if (in.currentSize < 0 || mode > kGrowthSettled) return {mode, kGrowthDeliver};

    const bool grownPast = !in.holeWait && in.currentSize > in.position;
    // A sparse file whose size held still and whose end is reached is at its true end, even if its
    // modification time moved.
    const bool sparseSettled =
        !in.holeWait && in.sparse && in.currentSize == in.baselineSize && in.position >= in.currentSize;
    const bool unchanged = in.currentSize == in.baselineSize && in.currentMtimeNs == in.baselineMtimeNs;
    const std::int64_t idleUs = in.nowUs - in.lastChangeUs;

    // A settled file returns to growing only when bytes appear past the position.
    if (mode == kGrowthGrowing || mode == kGrowthSettled) {
        if (grownPast) return {kGrowthGrowing, kGrowthReadAgain};
        if (sparseSettled || mode == kGrowthSettled) return {mode, kGrowthDeliver};
        // No time limit applies here: a present writer, or an unknown one with a name hint, keeps
        // the reader waiting.
        if (in.writer == kWriterPresent || (in.writer == kWriterUnknown && in.nameHint))
            return {kGrowthGrowing, kGrowthWait};
        // With no writer, 0.9 s idle still waits and 1 s settles; with an unknown writer and no
        // hints, settling takes 30 s.
        const std::int64_t limit = in.writer == kWriterAbsent || in.downloadHint ? kSettleQuickUs : kSettleUs;
        if (idleUs < limit) return {kGrowthGrowing, kGrowthWait};
        return {kGrowthSettled, kGrowthDeliver};
    }
    if (mode == kGrowthGrace && unchanged) {
        if (in.nowUs - in.graceStartUs < kGraceUs) return {kGrowthGrace, kGrowthWait};
        return {kGrowthNone, kGrowthDeliver};
    }
    if (mode == kGrowthNone && unchanged) {
        if (sparseSettled) return {kGrowthNone, kGrowthDeliver};
        // Covers a file written shortly before opening, or since, whose writer still holds it but
        // has paused for under 30 s.
        const bool recentWriter = in.openWallNs > 0 && in.openWallNs - in.currentMtimeNs < kRecentOpenNs &&
                                  in.writer == kWriterPresent && idleUs < kSettleUs;
        const bool waiting = (in.wallNowNs - in.currentMtimeNs <= kRecentWriteNs && in.writer != kWriterAbsent) ||
                             (in.holeWait && in.writer == kWriterPresent) || recentWriter;
        // Without a writer or name hint the wait starts in grace, which ends after 3 s if nothing
        // changes.
        if (waiting)
            return {in.writer == kWriterPresent || in.nameHint ? kGrowthGrowing : kGrowthGrace, kGrowthWait};
        return {kGrowthNone, kGrowthDeliver};
    }
    // Mode 0 or 1, and the file changed since it was opened.
    if (grownPast) return {kGrowthGrowing, kGrowthReadAgain};
    if (sparseSettled) return {kGrowthGrowing, kGrowthDeliver};
    return {kGrowthGrowing, kGrowthWait};
}

bool qxHasPartialDownloadName(std::string_view path) {
    static constexpr std::array<std::string_view, 6> kSuffixes = {".part", ".crdownload", ".!qb",
                                                                  ".!ut",  ".xltd",       ".download"};
    return std::any_of(kSuffixes.begin(), kSuffixes.end(), [&](std::string_view s) { return endsWithNoCase(path, s); });
}

bool qxPartialDownloadHint(const std::string& path) {
    if (path.empty()) return false;
    // Name tests run first since they touch no file; the sibling probes cost up to four stat
    // calls.
    if (qxHasPartialDownloadName(path) || path.find(".download/") != std::string::npos) return true;
    for (const char* sibling : {".aria2", ".part", ".crdownload", ".download"})
        if (exists(path + sibling)) return true;
    return false;
}

std::int64_t qxWallClockNs() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace qx
