/*
 * Lists the media and subtitle files of a folder in the background and hands one snapshot to
 * everybody waiting for it. request() answers from a recent cached snapshot, or registers a waiter
 * and starts a flight unless one is already running for the same folder and extension set. The
 * flight gets the serial queue of the folder's volume through withLane(), runs listDirectory()
 * there, and returns to the main thread in finishFlight(), which caches and delivers. Snapshots,
 * waiters and flights belong to the main thread; the lane registry is shared between threads under
 * laneLock.
 */
#include "folders/QXDirectoryMediaIndex.hpp"

#include "folders/FileNameExtension.hpp"
#include "folders/FinderOrder.hpp"
#include "folders/QXAccessLocation.hpp"
#include "folders/QXOpenPanelUsageTracker.hpp"
#include "folders/ThrottledDiskIO.hpp"
#include "support/PlaybackIOGate.hpp"

#include "platform/Clock.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace {

// d_name holds at most 255 bytes on every file system we list; the bound keeps
// a hostile or broken driver from handing us more.
constexpr std::size_t kMaxNameBytes = 1023;

// Gives cache keys and index lookups one spelling, so "/a/b/" and "/a/./b" meet. Links are not
// resolved, so two routes to one folder remain two keys.
std::string standardized(const std::string& path) {
    return QXAccessLocation::standardizePath(path, QXAccessLocation::userHomePath());
}

// The entry is a regular file, or a link to one. Only entries whose name
// already qualifies get here; d_type answers without a system call on every
// local file system.
bool isRegularEntry(int dirFd, const dirent& entry) {
    switch (entry.d_type) {
        case DT_REG: return true;
        case DT_LNK:
        case DT_UNKNOWN: {
            struct stat st {};
            // With flags 0 fstatat() follows links, so a link to a regular file passes, while a
            // dangling link or one to a folder does not.
            if (fstatat(dirFd, entry.d_name, &st, 0) != 0) return false;
            return S_ISREG(st.st_mode);
        }
        default: return false;  // folders, FIFOs, sockets, devices
    }
}

// The lane registry: process-wide, guarded by laneLock.
struct LaneRegistry {
    std::mutex laneLock;
    std::unordered_map<std::string, platform::QueuePtr> laneByDirectory;
    // An entry here means that a resolveLane() for the folder is on its way; work that arrives
    // meanwhile is queued behind it.
    std::unordered_map<std::string, std::vector<std::function<void(platform::QueuePtr)>>> pendingLaneWork;
    std::unordered_map<std::string, platform::QueuePtr> laneByVolume;
    int laneSerial = 0;
};

LaneRegistry& lanes() {
    // Never destroyed: lanes live as long as the process.
    static LaneRegistry* registry = new LaneRegistry();
    return *registry;
}

// The caller must hold laneLock: lookup and creation have to be one step, or two threads could
// make two lanes for one volume.
platform::QueuePtr laneQueueLocked(LaneRegistry& registry, const std::string& volumeKey) {
    auto it = registry.laneByVolume.find(volumeKey);
    if (it != registry.laneByVolume.end()) return it->second;
    auto lane = platform::makeSerialQueue(QXDirectoryMediaIndex::kLaneLabelPrefix + std::to_string(registry.laneSerial),
                                          platform::Qos::utility);
    ++registry.laneSerial;
    registry.laneByVolume.emplace(volumeKey, lane);
    return lane;
}

// closedir() also closes the descriptor given to fdopendir(), so once this object exists nothing
// else may close it.
class DirCloser {
public:
    explicit DirCloser(DIR* dir) : dir_(dir) {}
    ~DirCloser() {
        if (dir_) closedir(dir_);
    }
    DirCloser(const DirCloser&) = delete;
    DirCloser& operator=(const DirCloser&) = delete;

private:
    DIR* dir_;
};

}  // namespace

const std::set<std::string>& subtitleExtensions() {
    static const std::set<std::string> extensions{"srt", "ass", "ssa", "vtt"};
    return extensions;
}

std::optional<std::size_t> QXDirectoryMediaSnapshot::indexOfMedia(const platform::Url& url) const {
    // Must standardize just as listDirectory() does when it fills the map, or lookups would miss.
    const auto it = mediaIndexByPath.find(standardized(url.path()));
    if (it == mediaIndexByPath.end()) return std::nullopt;
    return it->second;
}

const std::shared_ptr<QXDirectoryMediaIndex>& QXDirectoryMediaIndex::shared() {
    static const auto* index = new std::shared_ptr<QXDirectoryMediaIndex>(std::make_shared<QXDirectoryMediaIndex>());
    return *index;
}

// Delays double up to a cap: attempts 0 to 4 give 0.1, 0.2, 0.4, 0.8 and 1.6 seconds, and attempt
// 5 would give 3.2 but is held at 2.0. None after that tells the caller to stop.
std::optional<double> QXDirectoryMediaIndex::retryDelay(unsigned attempt) {
    if (attempt > 5) return std::nullopt;
    return std::min(0.1 * static_cast<double>(1u << attempt), 2.0);
}

std::shared_ptr<const QXDirectoryMediaSnapshot> QXDirectoryMediaIndex::cachedSnapshot(
    const platform::Url& directory, const std::set<std::string>& mediaExtensions) const {
    assert(platform::isMainThread());
    // The age is not checked here, unlike in request(), so the snapshot may be older than
    // kCacheSeconds.
    const auto cached = snapshots_.find(RequestKey{standardized(directory.path()), mediaExtensions});
    return cached != snapshots_.end() ? cached->second : nullptr;
}

std::shared_ptr<QXDirectoryMediaRequest> QXDirectoryMediaIndex::request(const platform::Url& directory,
                                                                        const std::set<std::string>& mediaExtensions,
                                                                        bool forceRefresh,
                                                                        QXDirectoryMediaCompletion completion) {
    assert(platform::isMainThread());
    RequestKey key{standardized(directory.path()), mediaExtensions};

    if (!forceRefresh) {
        const double now = platform::clock::uptimeSeconds();
        const auto cached = snapshots_.find(key);
        if (cached != snapshots_.end() && now - cached->second->capturedAt <= kCacheSeconds) {
            // On a cache hit the completion runs before request() returns, and the null receipt
            // means there is nothing to cancel.
            completion(cached->second);
            return nullptr;
        }
    }

    const std::uint64_t waiterId = ++nextWaiterID_;
    auto receipt = std::make_shared<QXDirectoryMediaRequest>();
    // The waiter table owns the receipt and the receipt owns this closure, so the closure holds
    // the index only weakly and finds its waiter by id.
    receipt->cancelAction = [weak = weak_from_this(), key, waiterId] {
        if (auto index = weak.lock()) index->withdraw(key, waiterId);
    };
    waiters_[key].emplace(waiterId, Waiter{receipt, std::move(completion)});

    // A running flight is joined even with forceRefresh, which bypasses the cache but not a
    // listing already under way.
    if (flights_.count(key)) return receipt;

    // Each flight has its own cancellation object, so cancelling an old listing cannot stop a
    // newer one for the same key.
    Flight flight{++nextFlightID_, std::make_shared<QXDirectoryListingCancellation>()};
    flights_.emplace(key, flight);
    startFlight(key, directory, flight);
    return receipt;
}

void QXDirectoryMediaIndex::withdraw(RequestKey key, std::uint64_t waiterId) {
    assert(platform::isMainThread());
    const auto table = waiters_.find(key);
    // Once finishFlight() has taken the waiters, a late withdrawal finds nothing and does nothing.
    if (table == waiters_.end()) return;
    const auto waiter = table->second.find(waiterId);
    if (waiter == table->second.end()) return;
    // The receipt may be what runs this closure: keep it alive until we return.
    const auto receipt = waiter->second.receipt;
    auto dropped = std::move(receipt->cancelAction);
    // A moved-from std::function is left in an unspecified state, so it is emptied explicitly.
    receipt->cancelAction = nullptr;
    table->second.erase(waiter);
    // The listing goes on as long as one other caller waits for it.
    if (!table->second.empty()) return;
    waiters_.erase(table);
    const auto flight = flights_.find(key);
    if (flight == flights_.end()) return;
    // The lane sees the cancellation between entries. With the flight erased, a new request for
    // the key starts afresh under a new id, and finishFlight() drops the old result by its id.
    flight->second.cancellation->cancel();
    flights_.erase(flight);
}

// The closures copy key, directory and flight because they outlive this call; the copied flight
// still shares the cancellation object that withdraw() sets. The weak pointer lets the index go
// away while a listing runs, and the result is then discarded.
void QXDirectoryMediaIndex::startFlight(const RequestKey& key, const platform::Url& directory, const Flight& flight) {
    std::weak_ptr<QXDirectoryMediaIndex> weak = weak_from_this();
    withLane(key.directoryPath, [weak, key, directory, flight](platform::QueuePtr lane) {
        lane->async([weak, key, directory, flight] {
            auto result = listDirectory(directory, key.mediaExtensions, *flight.cancellation);
            platform::postToMain([weak, key, id = flight.id, result = std::move(result)]() mutable {
                if (auto index = weak.lock()) index->finishFlight(key, id, std::move(result));
            });
        });
    });
}

void QXDirectoryMediaIndex::finishFlight(const RequestKey& key, std::uint64_t flightId,
                                         std::shared_ptr<const QXDirectoryMediaSnapshot> result) {
    assert(platform::isMainThread());
    const auto flight = flights_.find(key);
    // A withdrawn or superseded flight: neither cached nor delivered.
    if (flight == flights_.end() || flight->second.id != flightId) return;
    flights_.erase(flight);
    // The waiters are moved out before any completion runs, so a completion may call request() for
    // the same key without changing the table being walked.
    std::map<std::uint64_t, Waiter> table;
    if (auto it = waiters_.find(key); it != waiters_.end()) {
        table = std::move(it->second);
        waiters_.erase(it);
    }

    // A failed listing is delivered as null but not cached, so an earlier snapshot stays in place.
    if (result) {
        snapshots_[key] = result;
        // At most one entry is added per call, so removing the one with the oldest capturedAt
        // restores the limit.
        if (snapshots_.size() > kMaxCachedFolders) {
            auto oldest = snapshots_.begin();
            for (auto it = snapshots_.begin(); it != snapshots_.end(); ++it)
                if (it->second->capturedAt < oldest->second->capturedAt) oldest = it;
            snapshots_.erase(oldest);
        }
    }

    // The table is ordered by waiter id, so completions run in the order of the requests.
    for (auto& [id, waiter] : table) {
        waiter.receipt->cancelAction = nullptr;
        if (waiter.completion) waiter.completion(result);
    }
}

// The work runs at once on the calling thread if the folder's lane is known, otherwise later on
// the thread that resolves it. It should therefore only dispatch to the lane, as startFlight()
// does.
void QXDirectoryMediaIndex::withLane(const std::string& directoryPath,
                                     std::function<void(platform::QueuePtr)> work) {
    auto& registry = lanes();
    std::unique_lock lock(registry.laneLock);
    if (auto it = registry.laneByDirectory.find(directoryPath); it != registry.laneByDirectory.end()) {
        auto lane = it->second;
        // The lock is released before foreign code runs: work that came back to the registry would
        // otherwise deadlock on the non-recursive mutex.
        lock.unlock();
        work(std::move(lane));
        return;
    }
    if (auto it = registry.pendingLaneWork.find(directoryPath); it != registry.pendingLaneWork.end()) {
        it->second.push_back(std::move(work));
        return;
    }
    // This first entry marks the folder as being resolved, so only one resolveLane() is started
    // for it at a time.
    registry.pendingLaneWork[directoryPath].push_back(std::move(work));
    lock.unlock();
    // statfs may stall on a sleeping disk: never on the main thread.
    platform::globalQueue(platform::Qos::utility)->async([directoryPath] { resolveLane(directoryPath); });
}

void QXDirectoryMediaIndex::resolveLane(const std::string& directoryPath) {
    // statfs runs before the lock is taken, so a stalled disk does not block requests for other
    // folders.
    const std::string key = volumeKey(directoryPath);
    auto& registry = lanes();
    std::vector<std::function<void(platform::QueuePtr)>> work;
    platform::QueuePtr lane;
    {
        std::lock_guard lock(registry.laneLock);
        lane = laneQueueLocked(registry, key);
        // A "path:" lane is not remembered per folder: the next request tries
        // statfs again and may then find the volume.
        if (key.rfind("fsid:", 0) == 0) registry.laneByDirectory[directoryPath] = lane;
        // Remembering the lane and taking the queued work happen under one lock, so no work is
        // left behind: a later withLane() either finds the lane or starts a new resolution.
        if (auto it = registry.pendingLaneWork.find(directoryPath); it != registry.pendingLaneWork.end()) {
            work = std::move(it->second);
            registry.pendingLaneWork.erase(it);
        }
    }
    for (auto& item : work) item(lane);
}

// Folders on one file system share a key and so a lane, for example "fsid:5:-3". If statfs fails,
// the folder gets a key of its own, "path:" plus its path.
std::string QXDirectoryMediaIndex::volumeKey(const std::string& standardizedPath) {
    struct statfs fs {};
    if (statfs(standardizedPath.c_str(), &fs) != 0) return "path:" + standardizedPath;
    int words[2];
    static_assert(sizeof(words) == sizeof(fs.f_fsid));
    // The id is copied as raw bytes because the member names of fsid_t differ between C libraries.
    std::memcpy(words, &fs.f_fsid, sizeof(words));
    return "fsid:" + std::to_string(words[0]) + ":" + std::to_string(words[1]);
}

platform::QueuePtr QXDirectoryMediaIndex::laneQueue(const std::string& volumeKey) {
    auto& registry = lanes();
    std::lock_guard lock(registry.laneLock);
    return laneQueueLocked(registry, volumeKey);
}

void QXDirectoryMediaIndex::sortFinderOrder(std::vector<platform::Url>& urls) { sortUrlsFinderOrder(urls); }

std::shared_ptr<const QXDirectoryMediaSnapshot> QXDirectoryMediaIndex::listDirectory(
    const platform::Url& directory, const std::set<std::string>& mediaExtensions,
    const QXDirectoryListingCancellation& cancellation) {
    // A named object, so that it lasts for the whole listing.
    const ThrottledDiskIO throttle;
    auto& gate = PlaybackIOGate::shared();
    const auto isCancelled = [&cancellation] { return cancellation.isCancelled(); };
    // False means the listing must stop. Cancellation is checked once more after the wait, since
    // it may have arrived in the meantime.
    const auto quietWait = [&]() -> bool { return gate.waitWhileQuiet(isCancelled) && !isCancelled(); };

    if (isCancelled()) return nullptr;
    if (!quietWait()) return nullptr;

    const std::string folderPath = standardized(directory.path());
    // O_NONBLOCK and O_DIRECTORY: a FIFO or device at the folder's path fails
    // at once instead of blocking the lane.
    const int fd = open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
    const auto location = QXAccessLocation::classify(folderPath, QXAccessLocation::userHomePath());
    if (!dir) {
        const int error = errno;
        // fdopendir() takes over the descriptor only on success; after a failure it still has to
        // be closed here.
        if (fd >= 0) close(fd);
        if (location) QXOpenPanelUsageTracker::recordGrant(error, *location);
        if (platform::log::debugEnabled())
            platform::log::printf("[FileAccess] 列目录失败 errno=%d: %s", error, folderPath.c_str());
        return nullptr;
    }
    const DirCloser closer(dir);
    if (location) QXOpenPanelUsageTracker::recordGrant(std::nullopt, *location);

    auto snapshot = std::make_shared<QXDirectoryMediaSnapshot>();
    snapshot->directory = directory;
    snapshot->mediaFiles.reserve(256);
    if (isCancelled()) return nullptr;

    // The URLs are built from the path as the caller spelled it, not from folderPath; only the
    // index keys are standardized.
    const std::string base = directory.path().empty() || directory.path().back() != '/' ? directory.path() + "/"
                                                                                          : directory.path();
    const auto& subtitles = subtitleExtensions();
    for (;;) {
        if (!quietWait()) return nullptr;
        // readdir() returns null both at the end and on an error, and leaves errno alone at the
        // end, so errno must be cleared before each call.
        errno = 0;
        const dirent* entry = readdir(dir);
        if (!entry) {
            // A listing that breaks off is given up entirely, so a partial folder is never cached
            // as if it were complete.
            if (errno != 0) {
                if (platform::log::debugEnabled())
                    platform::log::printf("[FileAccess] 读目录中断 errno=%d: %s", errno, folderPath.c_str());
                return nullptr;
            }
            break;
        }
        if (isCancelled()) return nullptr;
        const std::string_view name(entry->d_name, std::min(std::strlen(entry->d_name), kMaxNameBytes));
        if (name == "." || name == "..") continue;
        // AppleDouble companions carry another file's metadata, never media.
        if (name.substr(0, 2) == "._") continue;
        const std::string ext = lowercaseExtension(name);
        if (ext.empty()) continue;
        const bool media = mediaExtensions.count(ext) > 0;
        const bool subtitle = subtitles.count(ext) > 0;
        if (!media && !subtitle) continue;
        if (!isRegularEntry(dirfd(dir), *entry)) continue;
        // An extension found in both sets puts the file into both lists. Subtitles are kept as
        // bare names in the order readdir() gives them.
        if (media) snapshot->mediaFiles.push_back(platform::Url::fileURL(base + std::string(name)));
        if (subtitle) snapshot->subtitleFileNames.emplace_back(name);
    }
    if (isCancelled()) return nullptr;

    // Sorting must come before the index is built, because mediaIndexByPath stores positions in
    // the sorted list.
    sortFinderOrder(snapshot->mediaFiles);
    // Taken at the end of the listing, so time spent waiting or reading a slow disk does not use
    // up the cache lifetime.
    snapshot->capturedAt = platform::clock::uptimeSeconds();
    snapshot->mediaIndexByPath.reserve(snapshot->mediaFiles.size());
    for (std::size_t i = 0; i < snapshot->mediaFiles.size(); ++i)
        snapshot->mediaIndexByPath[standardized(snapshot->mediaFiles[i].path())] = i;
    return snapshot;
}
