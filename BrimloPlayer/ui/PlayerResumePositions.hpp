// Where a player window's files resume and how its plays reach the recent
// list: this run's newest position of every file (process-wide, consulted
// before the stored one), a checkpoint at most every 5 s while playing, the
// recent entry at the first playing state of each open, the finished mark at
// the end and its reset when the same file plays again. Every write runs on
// the serial resume-save queue, so the writes of one file never overtake each
// other.
//
// One per window, owned by its PlayerViewController; it reads the session
// through the engine's transport role only. Main thread.
#pragma once

#include "engine/PlayerTransport.hpp"
#include "recents/QXResumeCheckpoint.hpp"

#include <map>
#include <optional>
#include <string>

namespace platform {
class UserDefaults;
}

class PlayerResumePositions {
public:
    // The defaults are written on the resume-save queue: they must outlive the queued writes.
    explicit PlayerResumePositions(platform::UserDefaults& defaults) : defaults_(defaults) {}

    // The newest position of every file a window played in this run, by the
    // file's path; consulted before the stored resume position. Main thread.
    static std::map<std::string, QXResumeCheckpoint>& latestCheckpoints();
    // Where an open of the path starts: this run's checkpoint, else the stored
    // position; none at or below 2 s or when the play counts as finished.
    static std::optional<double> resumeStartPosition(const std::string& path, const platform::UserDefaults& defaults);
    std::optional<double> resumeStartPosition(const std::string& path) const {
        return resumeStartPosition(path, defaults_);
    }

    // The per-open marks, kept by an open that may still be refused and put
    // back when it is.
    struct OpenMarks {
        bool recentRecorded = false;
        std::optional<std::string> replayResetArmedPath;
    };
    OpenMarks marks() const { return marks_; }
    void restoreMarks(OpenMarks marks) { marks_ = std::move(marks); }
    // A new open (or a failed one): nothing recorded yet, no replay reset armed.
    void beginOpen() { marks_ = {}; }
    void disarmReplayReset() { marks_.replayResetArmedPath.reset(); }

    // The first playing state of an open: the file's recent entry.
    void notePlaying(const PlayerTransport& session);
    // The end: position = duration, so the next open starts at 0; a replay of
    // the same file in this session resets it (notePlaying after it).
    void noteEnded(const PlayerTransport& session);
    // A position report: a checkpoint when 5 s passed since the last one and
    // the position is past 2 s. `now` in uptime seconds.
    void notePosition(const PlayerTransport& session, double position, double duration, double now);
    // Records the session's position (engine not opening, a file, above 2 s);
    // synchronous: writes it and synchronizes the defaults before returning;
    // otherwise only queues the recent checkpoint when one was taken.
    void checkpoint(const PlayerTransport* session, bool synchronous);
    // The open file was renamed: its checkpoint and recent entry follow it.
    void renameFile(const std::string& oldPath, const std::string& newPath, const std::string& title);
    // This run's checkpoints, every stored resume position, the recent list and
    // the open panel's folder; returns once written.
    void clearAll();

    // The queue's operations; run them on the resume-save queue.
    static void storeCheckpoint(const std::string& path, double position, double duration,
                                platform::UserDefaults& defaults);
    // The resume position, the file's recent entry (only when it has one: a
    // checkpoint never creates one) and the position order.
    static void recordRecentCheckpoint(const std::string& path, const std::string& title, double position,
                                       double duration, platform::UserDefaults& defaults);

private:
    // A replay reset due when the session plays this path again.
    void resetOnReplay(const PlayerTransport& session);

    platform::UserDefaults& defaults_;
    OpenMarks marks_;
    double lastSaveTime_ = 0;  // uptime seconds; the window's checkpoint clock
};
