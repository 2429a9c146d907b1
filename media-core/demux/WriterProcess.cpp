// Which process writes a file: the descriptor tables of this user's processes
// under /proc, each descriptor followed to its file and its open flags read
// from fdinfo.
#include "demux/SourceGrowth.hpp"

#include "io/IoSwitches.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"
#include "platform/ThreadSafety.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace qx {

namespace {

// Guards only the pointer to the injected lookup, which replaces the process-table walk while it
// is set.
platform::Mutex gLookupMutex;
std::shared_ptr<const std::function<std::int32_t(const std::string&)>> gLookup GUARDED_BY(gLookupMutex);
std::atomic<std::uint64_t> gTableWalks{0};

// Recent answers shared by every open of this process, by the file's
// identity and state: the opens of one file in quick succession (the
// player's, its previews', a reopen) walk the process table once.
struct SharedAnswer {
    dev_t device = 0;
    ino_t inode = 0;
    // -1 marks a slot that was never filled; sameState and the slot search both skip it.
    off_t size = -1;
    std::int64_t mtimeNs = 0;
    std::int64_t atUs = 0;
    std::int32_t answer = kWriterUnknown;
};
platform::Mutex gSharedMutex;
std::array<SharedAnswer, 8> gShared GUARDED_BY(gSharedMutex){};
// Next slot to overwrite when a file has no entry yet; it runs round the array, so after slot 7
// comes slot 0.
std::size_t gSharedNext GUARDED_BY(gSharedMutex) = 0;

// Whole nanoseconds, so 2 s and 5 ns become 2,000,000,005: two writes within one second can still
// be told apart.
std::int64_t mtimeNsOf(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

bool sameState(const SharedAnswer& a, const struct stat& st) {
    return a.size >= 0 && a.device == st.st_dev && a.inode == st.st_ino && a.size == st.st_size &&
           a.mtimeNs == mtimeNsOf(st);
}

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Keeps process and descriptor numbers and drops ".", ".." and names such as "meminfo".
bool numericName(const char* name) {
    if (!*name) return false;
    for (const char* p = name; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

// The access mode in /proc/<pid>/fdinfo/<fd> ("flags:" in octal); -1 unreadable.
int openFlags(const std::string& fdinfo) {
    FILE* f = std::fopen(fdinfo.c_str(), "re");
    if (!f) return -1;
    char line[128];
    int flags = -1;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "flags:", 6) == 0) {
            flags = static_cast<int>(std::strtol(line + 6, nullptr, 8));
            break;
        }
    }
    std::fclose(f);
    return flags;
}

// 1 writer found, 0 table read and no writer, -1 table unreadable. Each
// descriptor is looked at relative to the open table (no path walked again
// per descriptor: a busy machine holds thousands of them).
int scanProcess(int procFd, const char* pid, const struct stat& target) {
    char name[64];
    std::snprintf(name, sizeof name, "%s/fd", pid);
    const int tableFd = ::openat(procFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tableFd < 0) return -1;
    DirPtr fds(fdopendir(tableFd));
    // On success the DIR owns tableFd and closes it, while the number stays usable for fstatat
    // below; on failure it still has to be closed by hand.
    if (!fds) {
        ::close(tableFd);
        return -1;
    }
    while (const dirent* e = readdir(fds.get())) {
        if (!numericName(e->d_name)) continue;
        struct stat st {};
        // Flag 0 follows the descriptor's link, so st describes the open file itself. A descriptor
        // closed since readdir fails here and is skipped.
        if (::fstatat(tableFd, e->d_name, &st, 0) != 0) continue;
        if (st.st_dev != target.st_dev || st.st_ino != target.st_ino) continue;
        const int flags = openFlags(std::string("/proc/") + pid + "/fdinfo/" + e->d_name);
        // The access mode is the low part of the flags: 0100002 masks to O_RDWR and counts as a
        // writer, 0100000 masks to O_RDONLY and does not.
        if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) return 1;
    }
    return 0;
}

// Takes the file's device and inode from the path, then scans the process tables until one shows a
// writer. The answer is kWriterUnknown if the path cannot be examined, /proc cannot be opened or
// not a single table could be read.
std::int32_t lookUpWriter(const std::string& path) {
    struct stat target {};
    if (path.empty() || ::stat(path.c_str(), &target) != 0) return kWriterUnknown;
    DirPtr proc(opendir("/proc"));
    if (!proc) return kWriterUnknown;
    const int procFd = dirfd(proc.get());
    const std::string self = std::to_string(getpid());
    const uid_t uid = getuid();
    int tablesRead = 0;
    bool unreadable = false;
    while (const dirent* e = readdir(proc.get())) {
        // This process is left out, so its own descriptors on the file never count as a writer.
        if (!numericName(e->d_name) || self == e->d_name) continue;
        struct stat owner {};
        // The owner of /proc/<pid> selects this user's processes; one that has exited since
        // readdir fails the fstatat.
        if (::fstatat(procFd, e->d_name, &owner, 0) != 0 || owner.st_uid != uid) continue;
        const int r = scanProcess(procFd, e->d_name, target);
        if (r == 1) return kWriterPresent;
        if (r == 0)
            ++tablesRead;
        else
            unreadable = true;
    }
    (void)unreadable;
    return tablesRead > 0 ? kWriterAbsent : kWriterUnknown;
}

}  // namespace

std::int32_t qxFindWriterProcess(const std::string& path) {
    std::shared_ptr<const std::function<std::int32_t(const std::string&)>> lookup;
    {
        platform::MutexLock lock(gLookupMutex);
        // The copy keeps the function alive if another thread replaces it, and lets it run without
        // the lock held.
        lookup = gLookup;
    }
    if (lookup) return (*lookup)(path);
    // Counts real walks only, as an injected lookup has returned by now. Relaxed order is enough
    // because no other data depends on the counter.
    gTableWalks.fetch_add(1, std::memory_order_relaxed);
    const std::int64_t t0 = platform::clock::uptimeMicros();
    const std::int32_t answer = lookUpWriter(path);
    if (qxDebugEnabled())
        platform::log::printf("[Grow] 写入方查询 %.2f ms → %d\n",
                              static_cast<double>(platform::clock::uptimeMicros() - t0) / 1000.0, answer);
    return answer;
}

// Returns a stored answer if the file's device, inode, size and mtime are unchanged and the answer
// is at most reuseUs old; otherwise it asks qxFindWriterProcess and stores the result. nowUs has
// to come from the same clock in every call, since it is compared with the time kept from earlier
// ones.
std::int32_t qxFindWriterProcessShared(const std::string& path, const struct stat& file, std::int64_t nowUs,
                                       std::int64_t reuseUs) {
    {
        platform::MutexLock lock(gLookupMutex);
        if (gLookup) return (*gLookup)(path);
    }
    {
        platform::MutexLock lock(gSharedMutex);
        // With atUs 1,000,000 and reuseUs 500,000 a call at 1,500,000 still gets the answer and
        // one at 1,500,001 does not. A nowUs before atUs never matches.
        for (const SharedAnswer& a : gShared)
            if (sameState(a, file) && nowUs >= a.atUs && nowUs - a.atUs <= reuseUs) return a.answer;
    }
    // Runs without gSharedMutex, so a slow walk does not hold up other files' lookups; two threads
    // that miss together may both walk.
    const std::int32_t answer = qxFindWriterProcess(path);
    platform::MutexLock lock(gSharedMutex);
    SharedAnswer* slot = nullptr;
    // A file already listed under an older size or mtime gets its own slot back, so one growing
    // file does not push the others out.
    for (SharedAnswer& a : gShared)
        if (a.size >= 0 && a.device == file.st_dev && a.inode == file.st_ino) slot = &a;
    if (!slot) {
        slot = &gShared[gSharedNext];
        gSharedNext = (gSharedNext + 1) % gShared.size();
    }
    *slot = SharedAnswer{file.st_dev, file.st_ino, file.st_size, mtimeNsOf(file), nowUs, answer};
    return answer;
}

std::uint64_t writerTableWalks() { return gTableWalks.load(std::memory_order_relaxed); }

void setWriterLookupForTesting(std::function<std::int32_t(const std::string&)> lookup) {
    platform::MutexLock lock(gLookupMutex);
    // An empty function stores null, which brings the real process-table walk back.
    gLookup = lookup ? std::make_shared<const std::function<std::int32_t(const std::string&)>>(std::move(lookup))
                     : nullptr;
}

}  // namespace qx
