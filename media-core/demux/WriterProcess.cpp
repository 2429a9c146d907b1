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

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace qx {

namespace {

platform::Mutex gLookupMutex;
std::shared_ptr<const std::function<std::int32_t(const std::string&)>> gLookup GUARDED_BY(gLookupMutex);

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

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

// 1 writer found, 0 table read and no writer, -1 table unreadable.
int scanProcess(const std::string& pid, const struct stat& target) {
    const std::string base = "/proc/" + pid;
    DirPtr fds(opendir((base + "/fd").c_str()));
    if (!fds) return -1;
    while (const dirent* e = readdir(fds.get())) {
        if (!numericName(e->d_name)) continue;
        struct stat st {};
        if (::stat((base + "/fd/" + e->d_name).c_str(), &st) != 0) continue;
        if (st.st_dev != target.st_dev || st.st_ino != target.st_ino) continue;
        const int flags = openFlags(base + "/fdinfo/" + e->d_name);
        if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) return 1;
    }
    return 0;
}

std::int32_t lookUpWriter(const std::string& path) {
    struct stat target {};
    if (path.empty() || ::stat(path.c_str(), &target) != 0) return kWriterUnknown;
    DirPtr proc(opendir("/proc"));
    if (!proc) return kWriterUnknown;
    const std::string self = std::to_string(getpid());
    const uid_t uid = getuid();
    int tablesRead = 0;
    bool unreadable = false;
    while (const dirent* e = readdir(proc.get())) {
        if (!numericName(e->d_name) || self == e->d_name) continue;
        struct stat owner {};
        if (::stat((std::string("/proc/") + e->d_name).c_str(), &owner) != 0 || owner.st_uid != uid) continue;
        const int r = scanProcess(e->d_name, target);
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
        lookup = gLookup;
    }
    if (lookup) return (*lookup)(path);
    const std::int64_t t0 = platform::clock::uptimeMicros();
    const std::int32_t answer = lookUpWriter(path);
    if (qxDebugEnabled())
        platform::log::printf("[Grow] 写入方查询 %.2f ms → %d\n",
                              static_cast<double>(platform::clock::uptimeMicros() - t0) / 1000.0, answer);
    return answer;
}

void setWriterLookupForTesting(std::function<std::int32_t(const std::string&)> lookup) {
    platform::MutexLock lock(gLookupMutex);
    gLookup = lookup ? std::make_shared<const std::function<std::int32_t(const std::string&)>>(std::move(lookup))
                     : nullptr;
}

}  // namespace qx
