// The store of recent plays and resume positions, kept in the user defaults:
//
//   "qx.recent"         Data: the JSON list of RecentPlay (RecentPlayCoding),
//                       at most 10 entries, no path twice, newest first.
//   "qx.pos." + path    Double: the resume position of the file in seconds.
//   "qx.posOrder"       [String]: the paths with a resume position, the most
//                       recently touched first, at most 400; a path that falls
//                       off the end loses its resume position.
//
// The store holds nothing in memory: every operation reads the current values,
// changes them and writes them back. After every save of the list and after it
// is cleared, "qx.recentPlaysChanged" is posted on the default notification
// centre, always later, on the main queue.
//
// Threads: any thread, synchronously. There is no lock; each write replaces a
// whole value, so two writers racing on the same key can lose one change
// (never corrupt it). The player windows serialize their writes on the
// resume-save queue (ResumeSaveQueue.hpp).
//
// Paths are compared by canonical Unicode equivalence (RecentPath.hpp); the
// "qx.pos." key holds the path exactly as given.
#pragma once

#include "recents/QXResumeCheckpoint.hpp"
#include "recents/RecentPlay.hpp"

#include "platform/UserDefaults.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

class RecentPlays {
public:
    static constexpr const char* kRecentKey = "qx.recent";
    static constexpr const char* kPositionKeyPrefix = "qx.pos.";
    static constexpr const char* kPositionOrderKey = "qx.posOrder";
    static constexpr std::size_t kMaxEntries = 10;
    static constexpr std::size_t kMaxRememberedPositions = 400;
    // Positions at or below this many seconds are never offered for resuming.
    static constexpr double kMinimumResumeSeconds = 2.0;

    RecentPlays() = delete;

    // The resume rule: the play is done (nothing to resume) when the length
    // is known (positive, finite), fewer than 120 s remain and more than 85 %
    // was played.
    static bool isDoneForResume(double position, double duration);

    // "qx.pos." + path.
    static std::string positionKey(const std::string& path);

    // --- The list ---------------------------------------------------------

    // The stored list sorted by lastPlayedAt, newest first (ties keep their
    // stored order); empty when absent or not decodable (the stored value is
    // left as it is).
    static std::vector<RecentPlay> loadEntries(const platform::UserDefaults& defaults);
    // Stores the list as given, then posts the change notification, also when
    // the list could not be encoded (a NaN or infinite number, text that is
    // not UTF-8: the previous value then stays).
    static void saveEntries(const std::vector<RecentPlay>& list, platform::UserDefaults& defaults);
    // Drops every entry of the path and saves (the notification follows even
    // when nothing was dropped). Resume positions stay.
    static void removeEntry(const std::string& path, platform::UserDefaults& defaults);
    // Removes the list and posts the change notification. Resume positions stay.
    static void clearAll(platform::UserDefaults& defaults);

    // --- Resume positions ---------------------------------------------------

    // Removes the position of the file when it is not finite or the play is
    // done by the resume rule; otherwise stores it (also 2 s or less; readers
    // ignore those). Leaves the position order alone.
    static void storeResumePosition(const std::string& path, double position, double duration,
                                    platform::UserDefaults& defaults);
    // Moves the path to the front of the position order (rebuilt from the
    // "qx.pos." keys when missing) and trims it to 400 paths, removing the
    // positions of the paths that fall off.
    static void notePositionOrder(const std::string& path, platform::UserDefaults& defaults);
    // Where playback of the file should resume, or none. A checkpoint, when
    // given, takes the place of the stored position. Nothing at or below 2 s,
    // nothing the resume rule calls done, and nothing when the file's recent
    // entry says the play was done, whatever is stored.
    static std::optional<double> resumePosition(const std::string& path,
                                                const std::optional<QXResumeCheckpoint>& checkpoint,
                                                const platform::UserDefaults& defaults);

    // Carries the file's recent entry (same place, same values, new path and
    // title) and its resume position to the new path. Equal paths: nothing.
    static void renameFile(const std::string& oldPath, const std::string& newPath, const std::string& newTitle,
                           platform::UserDefaults& defaults);

    // --- What the windows and the shell do with the store -------------------

    // A play of the file now: its entry goes to the front with these values
    // (lastPlayedAt = now), the list keeps its first 10, and the path goes to
    // the front of the position order.
    static void recordPlay(const std::string& path, const std::string& title, double position, double duration,
                           platform::UserDefaults& defaults);
    // Progress of a file: stores its resume position, then records the play
    // again when the file is in the list (with title, or the file's last path
    // component when title is empty), else only notes the position order.
    static void saveProgress(const std::string& path, const std::string& title, double position, double duration,
                             platform::UserDefaults& defaults);
    // The user's clear-history command: every resume position, the position
    // order and the list go, then the defaults are synchronized.
    static void clearHistory(platform::UserDefaults& defaults);

    // --- helpers of the above, open for the tests -----------------------------

    // The paths of all stored resume positions, in the store's key order.
    static std::vector<std::string> rebuildPositionOrder(const platform::UserDefaults& defaults);
    // Keeps the first 400 paths; the positions of the rest are removed
    // (unless the same path is also among those kept).
    static std::vector<std::string> trimPositionOrder(std::vector<std::string> order,
                                                      platform::UserDefaults& defaults);
    // Removes the path from the stored order; nothing when there is none.
    static void forgetPositionOrder(const std::string& path, platform::UserDefaults& defaults);
    // Posts "qx.recentPlaysChanged" on the default centre. Main thread; called
    // elsewhere, it queues itself on the main queue.
    static void postChanged();

private:
    static void schedulePostChanged();
};
