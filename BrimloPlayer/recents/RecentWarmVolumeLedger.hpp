// The recent-volume warmer's bookkeeping: which paths are being woken, when
// each volume was last woken, the one warm read in flight per volume and the
// one intent warm waiting for it. A plain value; the warmer holds one under
// its lock and every operation here runs with that lock held.
//
// Sequence numbers order intents: a newer intent (greater sequence) replaces
// an older pending one and makes a running read on the same volume stop
// between chunks; a volume wake runs with sequence 0.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

struct RecentWarmCandidate {
    std::string path;
    std::uint64_t seq = 0;
    bool operator==(const RecentWarmCandidate&) const = default;
};

// One path's intent-warm state: when it was last warmed successfully
// (uptime seconds) and whether a warm of it is queued or running.
struct RecentIntentWarmState {
    std::optional<double> lastWarmedAt;
    bool inFlight = false;
};

struct RecentWarmVolumeLedger {
    std::set<std::string> inFlightPaths;                              // volume wakes queued or running
    std::map<std::string, double> volumeWarmedAt;                     // volume key -> last wake
    std::map<std::string, std::uint64_t> volumeReadSeqInFlight;       // volume key -> running read
    std::map<std::string, RecentWarmCandidate> pendingEntryByVolume;  // volume key -> waiting intent
    std::map<std::string, std::string> volumeKeyByPath;
    std::map<std::string, std::uint64_t> intentSeqByPath;
    std::uint64_t intentCounter = 0;

    // Refuses when the volume was woken less than minimum seconds ago;
    // otherwise notes now as its wake time.
    bool markVolumeWarmed(const std::string& key, double now, double minimum);
    void forgetVolumeWarmed(const std::string& key);
    // The candidate becomes the volume's pending one unless the running read
    // or the pending candidate is at least as new.
    void enqueuePending(const std::string& key, const std::string& path, std::uint64_t seq);
    // A pending candidate for another path, newer than the running read.
    bool hasNewerPending(const std::string& key, const std::string& path) const;
    // Ends the volume's running read; a pending candidate older than it goes.
    void finishVolumeRead(const std::string& key);
    // Hands out the pending path when the volume is free and the path is
    // neither in flight nor warmed less than minimum ago (then the candidate
    // is dropped); the handed-out path is marked in flight in states.
    std::optional<std::string> takePending(const std::string& key, double now, double minimum,
                                           std::map<std::string, RecentIntentWarmState>& states);
};
