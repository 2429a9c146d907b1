// Keeps opportunistic background disk work (panel and recent-file warmers,
// folder listings, the update start) away from the disk while a file is being
// opened or played. Two independent signals:
//
//  - the busy count: how many player windows have a session that is opening or
//    playing (each window holds at most one slot, see PlaybackBusySlot);
//  - the quiet deadline: a moment on the uptime clock before which background
//    work must not touch the disk, pushed forward by every open request and
//    every playback interaction.
//
// The gate never blocks its writers and never stops work by itself: each reader
// tests it and gives up, defers or waits on its own terms.
//
// Thread safety: every operation may be called from any thread. Player windows
// write from the main thread; readers test from background queues. Each signal
// has its own mutex and no operation holds both.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

class PlaybackIOGate {
public:
    // The process-wide gate; created on first use, lives until exit.
    static PlaybackIOGate& shared();

    PlaybackIOGate() = default;
    PlaybackIOGate(const PlaybackIOGate&) = delete;
    PlaybackIOGate& operator=(const PlaybackIOGate&) = delete;

    // Busy count: delta +1 or -1; the count never drops below 0, so a stray
    // release cannot hide a later busy window.
    void adjustBusyCount(int delta);
    bool isBusy() const;
    std::int64_t busyCount() const;

    // Quiet deadline, in seconds of the uptime clock (platform::clock). A push
    // never moves it back: a burst of interactions keeps the disk quiet until
    // `seconds` after the last of them.
    void extendQuiet(double seconds);
    // Quiet while the uptime is before the deadline (at equality it is over).
    bool isQuiet() const;
    double quietUntil() const;

    // Free for background work: not busy and, only then, not quiet. The two
    // reads are separate; a reader tests again before every step.
    bool isIdle() const;

    // Blocks the calling background thread while the gate is quiet, waking at
    // least every kQuietPollSeconds to see a moved deadline and to ask
    // isCancelled. Returns true when the quiet period is over, false when
    // cancelled. Never call on the main thread.
    bool waitWhileQuiet(const std::function<bool()>& isCancelled);

    // The longest sleep of waitWhileQuiet: nothing signals a waiter, so this
    // bounds how late it sees a moved deadline or a cancellation.
    static constexpr double kQuietPollSeconds = 0.05;

    // What every writer passes to extendQuiet.
    static constexpr double kInteractionQuietSeconds = 0.8;

private:
    mutable std::mutex busyMutex_;
    std::int64_t busyCount_ = 0;  // guarded by busyMutex_; never below 0

    mutable std::mutex quietMutex_;
    std::condition_variable quietCondition_;  // timed sleeps only; never notified
    double quietUntil_ = 0.0;                 // guarded by quietMutex_; only grows
};

// One player window's share of the busy count: at most one slot, whatever the
// number of state changes (opening then playing adds 1; paused, ended, failed
// and idle release it). Owned by the window; main thread. A slot still held
// when the window goes away is released then.
class PlaybackBusySlot {
public:
    explicit PlaybackBusySlot(PlaybackIOGate& gate = PlaybackIOGate::shared()) : gate_(gate) {}
    ~PlaybackBusySlot();
    PlaybackBusySlot(const PlaybackBusySlot&) = delete;
    PlaybackBusySlot& operator=(const PlaybackBusySlot&) = delete;

    // Every engine state report (QXPlayerState values): engaged while opening (1)
    // or playing (3); the count changes only when that differs from before.
    void noteEngineState(int engineState);
    bool engaged() const { return warmerStreamingEngaged_; }

private:
    PlaybackIOGate& gate_;
    bool warmerStreamingEngaged_ = false;
};
