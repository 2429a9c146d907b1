// Makes the open panel come up without waiting for a sleeping disk: ahead of
// time and at the idle I/O class it touches what the panel is about to read,
// the folder the panel showed last and the roots of the external volumes the
// person already opened files from (removable media and network mounts; never
// the root or internal volumes). Two lanes, each with at most one run in
// flight; a lane whose run completed rests 30 s. Work runs only while the
// playback gate is idle and gives up at the first sign of playback or of an
// open request; the next call starts it afresh.
//
// A read that a hung network server never answers is left to finish on its
// own after kStalledReadSeconds: the lane goes on, and later runs skip that
// path while its read is still out, so at most one thread waits per path.
//
// Threads: warmLane on the main thread (any thread works); the lanes run on
// the global utility queue. The lane records are guarded by the warmer's lock.
#pragma once

#include "platform/ThreadSafety.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

class PlaybackIOGate;
namespace platform {
class UserDefaults;
}

// Where the open panel keeps the folder it showed last (a path).
inline constexpr const char* kOpenPanelLastFolderKey = "NSOSPLastRootDirectory";

// One kind of warm work. Plain value; the warmer guards it.
struct OpenPanelWarmLanePolicy {
    static constexpr double kRestAfterCompletionSeconds = 30.0;

    std::optional<double> lastCompletedWorkAt;  // uptime seconds of the last uninterrupted run
    bool isInFlight = false;

    // Starts a run (true) when none is in flight and the lane is not resting.
    bool beginIfDue(double now);
    // Ends the run in flight; only a completed run starts the rest.
    void finish(bool completed, double now);
};

class OpenPanelWarmer : public std::enable_shared_from_this<OpenPanelWarmer> {
public:
    static constexpr std::size_t kMaxFolderItems = 512;
    static constexpr std::size_t kFileReadBytes = 4096;
    static constexpr double kStalledReadSeconds = 5.0;

    struct Dependencies {
        PlaybackIOGate* gate = nullptr;              // null: PlaybackIOGate::shared()
        platform::UserDefaults* defaults = nullptr;  // null: the standard defaults
        std::function<double()> uptime;              // null: the platform's uptime clock
        // Mount points of removable media and network mounts; null: from
        // /proc/self/mountinfo.
        std::function<std::vector<std::string>()> externalVolumes;
        // Whether background work may touch a path; null: free or granted
        // (QXAccessLocation, QXOpenPanelUsageTracker).
        std::function<bool(const std::string& path)> mayTouch;
        // Runs a lane's work; null: the global utility queue.
        std::function<void(std::function<void()>)> runInBackground;
        // Told of every file read and every volume root listed (tests).
        std::function<void(const std::string& path)> didReadFile;
        std::function<void(const std::string& path)> didTouchVolume;
    };

    static OpenPanelWarmer& shared();
    static std::shared_ptr<OpenPanelWarmer> create(Dependencies dependencies);

    // The entry; returns at once. includeVolumes also sweeps the volumes.
    void warmLane(bool includeVolumes);

    OpenPanelWarmLanePolicy lastDirectoryLane() const;
    OpenPanelWarmLanePolicy volumesLane() const;
    // Items the last folder run counted.
    std::size_t lastFolderItemCount() const;

private:
    explicit OpenPanelWarmer(Dependencies dependencies);
    bool gateIdle() const;
    double now() const;
    void finishLane(OpenPanelWarmLanePolicy OpenPanelWarmer::*lane, bool completed);
    void warmLastDirectory();
    void sweepVolumes();
    enum class Outcome { done, interrupted, stalled };
    // Runs work on a thread of its own and waits for it while the gate stays
    // idle, at most kStalledReadSeconds; work sees stop() turn true when left.
    Outcome runBounded(const std::string& path, std::function<bool(const std::function<bool()>& stop)> work);

    Dependencies deps_;
    mutable platform::Mutex mutex_;
    OpenPanelWarmLanePolicy lastDirectoryLane_ GUARDED_BY(mutex_);
    OpenPanelWarmLanePolicy volumesLane_ GUARDED_BY(mutex_);
    std::size_t lastFolderItemCount_ GUARDED_BY(mutex_) = 0;
    std::set<std::string> stalledPaths_ GUARDED_BY(mutex_);  // reads still out after their wait
};
