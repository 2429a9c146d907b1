// Files that are still being written: a recorder or copier appending, a
// browser or download manager writing under a partial-download name, a
// peer-to-peer client filling a preallocated or sparse file in pieces.
//
// The growth verdict decides, at a read that found no more data (or only
// zeros), whether the reader delivers what it has, reads again at once, or
// waits for the writer. The published state tells the player core what the
// reader of the current source is doing.
//
// Growth modes: 0 not growing, 1 grace (recently modified, waiting up to 3 s
// for growth), 2 growing, 3 settled (was growing, the writer finished).
//
// Threads: qxGrowthVerdict and the name tests are pure. SourceGrowthPub is
// written by the thread that drives the demuxer's format context and read from
// any thread: every field is atomic, `path` is guarded by pathMutex.
#pragma once

#include "platform/ThreadSafety.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace qx {

enum GrowthMode : std::uint8_t {
    kGrowthNone = 0,
    kGrowthGrace = 1,
    kGrowthGrowing = 2,
    kGrowthSettled = 3,
};

// What a wait found: deliver (nothing more is expected here: a true end of
// file, or genuine zeros), read again at once, or wait.
enum GrowthAction : std::uint8_t {
    kGrowthDeliver = 0,
    kGrowthReadAgain = 1,
    kGrowthWait = 2,
};

// The demuxer's published growth state, shared by every local I/O it attaches,
// the pending scan job and the player core.
struct SourceGrowthPub {
    std::atomic<std::uint8_t> mode{0};
    std::atomic<std::int64_t> waitingSinceUs{0};  // 0 = no read is waiting
    std::atomic<std::int64_t> lastChangeUs{0};
    std::atomic<std::int64_t> size{0};
    std::atomic<bool> partialName{false};
    std::atomic<std::int64_t> waitPos{-1};  // byte position the current wait is for; -1 none
    std::atomic<bool> sparse{false};
    std::atomic<std::int32_t> pathChanges{0};  // the current path changed from one non-empty path to another
    platform::Mutex pathMutex;
    std::string path GUARDED_BY(pathMutex);

    // Resets everything but pathChanges for a newly attached source.
    void reset(std::int64_t fileSize) EXCLUDES(pathMutex);
    std::string currentPath() EXCLUDES(pathMutex);
    // Stores a new non-empty path; counts a change from another non-empty one.
    void notePath(const std::string& newPath) EXCLUDES(pathMutex);
};

// What the player core reads (no lock; plain reads of the published fields).
struct SourceGrowthSnapshot {
    std::uint8_t mode = 0;
    bool waiting = false;
    std::int64_t waitingSinceUs = 0;
    std::int64_t idleUs = 0;  // now - lastChangeUs when that is known, else 0
    std::int64_t size = 0;
    bool partialName = false;
    std::int32_t pathChanges = 0;
    std::int64_t waitPos = -1;
    bool sparse = false;
};
SourceGrowthSnapshot snapshotOf(const SourceGrowthPub& pub, std::int64_t nowUs);

// Writer lookup answers: another process has the file open for writing (1),
// none was found (0), or it cannot be told (-1).
constexpr std::int32_t kWriterPresent = 1;
constexpr std::int32_t kWriterAbsent = 0;
constexpr std::int32_t kWriterUnknown = -1;

struct GrowthVerdictInput {
    std::uint8_t mode = 0;
    std::int64_t baselineSize = 0;
    std::int64_t baselineMtimeNs = 0;
    std::int64_t currentSize = -1;  // -1: the status query failed
    std::int64_t currentMtimeNs = 0;
    std::int64_t position = 0;  // the byte position the reader needs
    bool nameHint = false;
    bool downloadHint = false;
    std::int64_t wallNowNs = 0;
    std::int64_t nowUs = 0;
    std::int64_t lastChangeUs = 0;
    std::int64_t graceStartUs = 0;
    std::int32_t writer = kWriterUnknown;
    // The reader waits in front of a zero-filled stretch, not at the end of the data.
    bool holeWait = false;
    bool sparse = false;
    std::int64_t openWallNs = 0;
};

struct GrowthVerdict {
    std::uint8_t mode = 0;
    GrowthAction action = kGrowthDeliver;
};
GrowthVerdict qxGrowthVerdict(const GrowthVerdictInput& in);

// How long the verdict lets an unchanged growing file wait: settled after this
// without a change (kSettleQuickUs when no writer holds it or a download hint
// was seen), and how long a recently modified file is given in grace.
constexpr std::int64_t kSettleUs = 30'000'000;
constexpr std::int64_t kSettleQuickUs = 1'000'000;
constexpr std::int64_t kGraceUs = 3'000'000;

// Partial-download names. A browser or download manager writes under a name
// that ends in one of .part, .crdownload, .!qb, .!ut, .xltd or .download (any
// letter case), or inside a ".download/" folder.
bool qxHasPartialDownloadName(std::string_view path);
// The whole name test of a path: its own name, a ".download/" folder, an aria2
// companion (path + ".aria2"), or a sibling under a partial name (path +
// ".part", ".crdownload" or ".download": a browser that keeps an empty
// placeholder under the final name while it writes the sibling).
bool qxPartialDownloadHint(const std::string& path);

// Which process writes a file: 1 another process holds it open for writing,
// 0 none of the readable descriptor tables does, -1 no table could be read or
// the path cannot be examined. Reads /proc/<pid>/fd and /proc/<pid>/fdinfo of
// this user's processes (this process excluded).
std::int32_t qxFindWriterProcess(const std::string& path);
// The same question for the open file `file` (its status just taken): an
// answer this process found for the same file, unchanged in size and
// modification time, at most reuseUs before nowUs is given again without
// walking the process table.
std::int32_t qxFindWriterProcessShared(const std::string& path, const struct stat& file, std::int64_t nowUs,
                                       std::int64_t reuseUs);
// Walks of the process table so far (lookups a test's stand-in answered excluded).
std::uint64_t writerTableWalks();
// Tests: answers every lookup with the given function (empty restores the real one).
void setWriterLookupForTesting(std::function<std::int32_t(const std::string&)> lookup);

// Wall clock in nanoseconds (file modification times compare against it).
std::int64_t qxWallClockNs();

}  // namespace qx
