/*
 * Keeps playback positions in two places: a map in memory, updated at once, and the stored recent
 * plays, written through the resume-save queue. Playing, position, end and checkpoint reports each
 * read the session on the calling thread and queue only copied values. The marks link these
 * reports: one play is recorded once, and a file that ended is armed so that playing it again
 * starts a fresh record. Renaming and clearing change both places, so that neither brings back an
 * old position.
 */
#include "ui/PlayerResumePositions.hpp"

#include "recents/RecentPlays.hpp"
#include "recents/ResumeSaveQueue.hpp"
#include "shell/OpenPanelWarmer.hpp"

#include "platform/UserDefaults.hpp"
#include "platform/Url.hpp"

#include <cmath>

namespace {

// The window-wide spacing of periodic checkpoints.
constexpr double kCheckpointIntervalSeconds = 5.0;

std::string titleOf(const std::string& path) { return platform::Url::fileURL(path).lastPathComponent(); }

}  // namespace

// One map for the whole process, shared by all instances and keyed by path. Callers get a
// reference and change it in place, without a lock.
std::map<std::string, QXResumeCheckpoint>& PlayerResumePositions::latestCheckpoints() {
    static std::map<std::string, QXResumeCheckpoint> checkpoints;
    return checkpoints;
}

// Passes the checkpoint in memory along with the store, because the queued write of that
// checkpoint may not have run yet.
std::optional<double> PlayerResumePositions::resumeStartPosition(const std::string& path,
                                                                  const platform::UserDefaults& defaults) {
    std::optional<QXResumeCheckpoint> checkpoint;
    const auto& map = latestCheckpoints();
    if (auto it = map.find(path); it != map.end()) checkpoint = it->second;
    return RecentPlays::resumePosition(path, checkpoint, defaults);
}

void PlayerResumePositions::notePlaying(const PlayerTransport& session) {
    // Must come first: for a replayed file it clears recentRecorded, and the test below then lets
    // this same call record the new play.
    resetOnReplay(session);
    const std::optional<std::string> path = session.currentFilePath();
    if (marks_.recentRecorded || !path) return;
    // Set before the task is queued, so repeated playing reports add one record. A report without
    // a path leaves it unset, and a later one can still record.
    marks_.recentRecorded = true;
    const double position = session.position(), duration = session.duration();
    // The task takes a pointer to the store instead of this object, so the store has to outlive
    // the queued work.
    platform::UserDefaults* store = &defaults_;
    resumeSaveQueue()->async([store, path = *path, title = titleOf(*path), position, duration] {
        RecentPlays::recordPlay(path, title, position, duration, *store);
    });
}

void PlayerResumePositions::noteEnded(const PlayerTransport& session) {
    const std::optional<std::string> path = session.currentFilePath();
    if (!path) return;
    const double reported = session.duration();
    // An unknown, infinite or negative duration becomes 0, which keeps such values out of the map
    // and the store.
    const double d = std::isfinite(reported) && reported > 0 ? reported : 0.0;
    // Position = duration: the play counts as finished, the next open starts at 0.
    latestCheckpoints().insert_or_assign(*path, QXResumeCheckpoint(d, d));
    // Armed for this path alone; resetOnReplay acts when the same file plays again.
    marks_.replayResetArmedPath = *path;
    marks_.recentRecorded = true;
    platform::UserDefaults* store = &defaults_;
    resumeSaveQueue()->async(
        [store, path = *path, title = titleOf(*path), d] { recordRecentCheckpoint(path, title, d, d, *store); });
}

// Replaces the finished checkpoint once a file that ended plays again. After a film of 5400 s the
// map holds 5400 of 5400; a replay first reported at 0.2 s makes that 0.2 of 5400. Without it,
// leaving the replay early would still count as finished. A different file leaves the mark armed.
void PlayerResumePositions::resetOnReplay(const PlayerTransport& session) {
    const std::optional<std::string> path = session.currentFilePath();
    if (!marks_.replayResetArmedPath || !path || *marks_.replayResetArmedPath != *path) return;
    marks_.replayResetArmedPath.reset();
    auto sane = [](double v) { return std::isfinite(v) && v >= 0 ? v : 0.0; };
    const double position = sane(session.position()), duration = sane(session.duration());
    latestCheckpoints().insert_or_assign(*path, QXResumeCheckpoint(position, duration));
    platform::UserDefaults* store = &defaults_;
    resumeSaveQueue()->async([store, path = *path, position, duration] {
        RecentPlays::storeResumePosition(path, position, duration, *store);
    });
    marks_.recentRecorded = false;
}

void PlayerResumePositions::notePosition(const PlayerTransport& session, double position, double duration,
                                         double now) {
    // Both comparisons are strict: after a save at 100 s, a report at 105 s is skipped and one at
    // 105.1 s is taken.
    if (!(now - lastSaveTime_ > kCheckpointIntervalSeconds && position > RecentPlays::kMinimumResumeSeconds)) return;
    // Before the path is read: a report without a file also waits another 5 s.
    lastSaveTime_ = now;
    const std::optional<std::string> path = session.currentFilePath();
    if (!path) return;
    latestCheckpoints().insert_or_assign(*path, QXResumeCheckpoint(position, duration));
    platform::UserDefaults* store = &defaults_;
    resumeSaveQueue()->async(
        [store, path = *path, position, duration] { storeCheckpoint(path, position, duration, *store); });
}

// Saves the current position, if there is one worth keeping. A null session, a file still opening
// or a position at or below the minimum leaves the earlier checkpoint untouched.
void PlayerResumePositions::checkpoint(const PlayerTransport* session, bool synchronous) {
    std::optional<std::string> path;
    double position = 0, duration = 0;
    if (session && session->state() != PlayerEngineState::opening) {
        const std::optional<std::string> file = session->currentFilePath();
        const double p = session->position();
        if (file && p > RecentPlays::kMinimumResumeSeconds) {
            path = file;
            position = p;
            duration = session->duration();
            latestCheckpoints().insert_or_assign(*path, QXResumeCheckpoint(position, duration));
        }
    }
    platform::UserDefaults* store = &defaults_;
    // The synchronous form returns only after the write and the store's synchronize. It goes
    // through the queue even without a path, so the store is still synchronized; the other form
    // has nothing to do then.
    if (synchronous) {
        resumeSaveQueue()->sync([store, path, position, duration] {
            if (path) recordRecentCheckpoint(*path, titleOf(*path), position, duration, *store);
            store->synchronize();
        });
    } else if (path) {
        resumeSaveQueue()->async([store, path = *path, position, duration] {
            recordRecentCheckpoint(path, titleOf(path), position, duration, *store);
        });
    }
}

void PlayerResumePositions::renameFile(const std::string& oldPath, const std::string& newPath,
                                       const std::string& title) {
    auto& checkpoints = latestCheckpoints();
    if (auto it = checkpoints.find(oldPath); it != checkpoints.end()) {
        // Copied before the erase, which invalidates the iterator. The moved checkpoint replaces
        // one already held under the new path; without an old one, the new path keeps its own.
        const QXResumeCheckpoint checkpoint = it->second;
        checkpoints.erase(it);
        checkpoints.insert_or_assign(newPath, checkpoint);
    }
    platform::UserDefaults* store = &defaults_;
    resumeSaveQueue()->async(
        [store, oldPath, newPath, title] { RecentPlays::renameFile(oldPath, newPath, title, *store); });
}

void PlayerResumePositions::clearAll() {
    // The map goes too, or resumeStartPosition would still offer positions from before the clear.
    latestCheckpoints().clear();
    platform::UserDefaults* store = &defaults_;
    // Waits for the queue: no checkpoint queued earlier can write after the clear.
    resumeSaveQueue()->sync([store] {
        store->removeObjectForKey(kOpenPanelLastFolderKey);
        RecentPlays::clearHistory(*store);
    });
}

// The periodic write: it stores the position alone and leaves the recent entry to
// recordRecentCheckpoint, which runs at the end of a play and at explicit checkpoints.
void PlayerResumePositions::storeCheckpoint(const std::string& path, double position, double duration,
                                            platform::UserDefaults& defaults) {
    RecentPlays::storeResumePosition(path, position, duration, defaults);
}

void PlayerResumePositions::recordRecentCheckpoint(const std::string& path, const std::string& title,
                                                   double position, double duration, platform::UserDefaults& defaults) {
    // The resume position, then the recent entry moved to the front with
    // these values when the file has one (a checkpoint never makes one), and
    // the position order.
    RecentPlays::saveProgress(path, title, position, duration, defaults);
}
