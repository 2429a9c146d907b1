// The media files and subtitle names of a folder, for previous/next file and
// for sibling subtitles, listed without ever competing with playback:
//
//  - listings run on one serial utility lane per volume (labelled
//    "dev.brimloplayer.directory-index.lane." + the lane's running number),
//    so one disk never sees two listings at once and volumes proceed in
//    parallel; the volume key ("fsid:" + the statfs file-system id, or
//    "path:" + the folder when statfs fails) is resolved off the main thread;
//  - the lane thread reads at the idle I/O class and reads each entry only
//    while the playback I/O gate is not in its quiet period;
//  - every caller asking for the same folder and extension set shares one
//    listing; a finished listing is cached for 300 s (at most 4 folders);
//  - a listing nobody waits for any more is cancelled.
//
// What is listed: entries whose lower-cased extension is in the requested set
// (media) or in subtitleExtensions (subtitles). Never listed: "." and "..",
// AppleDouble companions (names beginning "._"), folders, and anything that is
// not a regular file (a FIFO or device named like a film would block whoever
// opens it). Symbolic links count when they lead to a regular file.
//
// Paths compare as bytes: the file system keeps names apart that Unicode calls
// equivalent.
//
// Threads: request, withdrawal and completions on the main thread only (the
// index asserts it in debug builds); listings on the lanes; lane resolution on
// the global utility queue.
#pragma once

#include "folders/QXDirectoryListingCancellation.hpp"
#include "folders/QXDirectoryMediaSnapshot.hpp"

#include "platform/DispatchQueue.hpp"
#include "platform/Url.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

// {"srt", "ass", "ssa", "vtt"}, built once.
const std::set<std::string>& subtitleExtensions();

using QXDirectoryMediaCompletion = std::function<void(std::shared_ptr<const QXDirectoryMediaSnapshot>)>;

// The receipt of one waiting caller. Main thread.
class QXDirectoryMediaRequest {
public:
    // Withdraws the waiter; its completion never runs afterwards. Cleared by
    // the index just before the completion runs.
    std::function<void()> cancelAction;
};

class QXDirectoryMediaIndex : public std::enable_shared_from_this<QXDirectoryMediaIndex> {
public:
    static constexpr double kCacheSeconds = 300;
    static constexpr std::size_t kMaxCachedFolders = 4;
    static constexpr const char* kLaneLabelPrefix = "dev.brimloplayer.directory-index.lane.";

    // The process-wide index, created on first use.
    static const std::shared_ptr<QXDirectoryMediaIndex>& shared();

    // Main thread. Delivers a cached listing younger than 300 s at once and
    // returns null; otherwise returns the receipt of a new waiter whose
    // completion runs exactly once, later, on the main thread (null snapshot:
    // the folder could not be listed), unless it is withdrawn first.
    // forceRefresh skips the cache (and joins a listing already running).
    std::shared_ptr<QXDirectoryMediaRequest> request(const platform::Url& directory,
                                                     const std::set<std::string>& mediaExtensions, bool forceRefresh,
                                                     QXDirectoryMediaCompletion completion);

    // Main thread. The listing the index holds for the folder and extension
    // set, however old; null when it holds none.
    std::shared_ptr<const QXDirectoryMediaSnapshot> cachedSnapshot(const platform::Url& directory,
                                                                   const std::set<std::string>& mediaExtensions) const;

    // How long to wait before poll attempt n (0.1 s doubling, at most 2 s);
    // none above attempt 5: give up.
    static std::optional<double> retryDelay(unsigned attempt);

    // --- Building blocks of the above, open for the tests and the benchmark ---

    // Lists the folder on the calling thread; null when it cannot be opened or
    // read, or when cancelled. Blocks while the playback I/O gate is quiet.
    static std::shared_ptr<const QXDirectoryMediaSnapshot> listDirectory(
        const platform::Url& directory, const std::set<std::string>& mediaExtensions,
        const QXDirectoryListingCancellation& cancellation);
    // "fsid:<a>:<b>" of the folder's file system, or "path:" + the path.
    static std::string volumeKey(const std::string& standardizedPath);
    // The lane of a volume key, created on first use. Any thread.
    static platform::QueuePtr laneQueue(const std::string& volumeKey);
    // Sorts media URLs by name into file-manager order (stable).
    static void sortFinderOrder(std::vector<platform::Url>& urls);

    // Main thread; for tests.
    std::size_t cachedFolderCount() const { return snapshots_.size(); }
    std::size_t runningListingCount() const { return flights_.size(); }

private:
    struct RequestKey {
        std::string directoryPath;
        std::set<std::string> mediaExtensions;
        auto operator<=>(const RequestKey&) const = default;
    };
    struct Waiter {
        std::shared_ptr<QXDirectoryMediaRequest> receipt;
        QXDirectoryMediaCompletion completion;
    };
    struct Flight {
        std::uint64_t id = 0;
        std::shared_ptr<QXDirectoryListingCancellation> cancellation;
    };

    // Takes the key by value: it runs inside the receipt's closure, which it clears.
    void withdraw(RequestKey key, std::uint64_t waiterId);
    void startFlight(const RequestKey& key, const platform::Url& directory, const Flight& flight);
    void finishFlight(const RequestKey& key, std::uint64_t flightId,
                      std::shared_ptr<const QXDirectoryMediaSnapshot> result);
    static void withLane(const std::string& directoryPath, std::function<void(platform::QueuePtr)> work);
    static void resolveLane(const std::string& directoryPath);

    // Main thread only.
    std::map<RequestKey, std::shared_ptr<const QXDirectoryMediaSnapshot>> snapshots_;
    std::map<RequestKey, std::map<std::uint64_t, Waiter>> waiters_;
    std::map<RequestKey, Flight> flights_;
    std::uint64_t nextWaiterID_ = 0;
    std::uint64_t nextFlightID_ = 0;
};
