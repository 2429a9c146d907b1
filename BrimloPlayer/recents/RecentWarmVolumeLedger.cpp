/*
 * Decides, for each volume key, which warm read may go next and whether a repeat comes too early.
 * An intent waits through enqueuePending, and hasNewerPending tells whether it outranks the
 * running read. finishVolumeRead has to come before takePending, which hands out nothing while a
 * read of that volume is still recorded.
 */
#include "recents/RecentWarmVolumeLedger.hpp"

bool RecentWarmVolumeLedger::markVolumeWarmed(const std::string& key, double now, double minimum) {
    const auto it = volumeWarmedAt.find(key);
    // With a minimum of 30, a volume woken at 100 is refused at 129 and accepted at 130. A refusal
    // keeps the old time, so repeated calls do not extend the wait.
    if (it != volumeWarmedAt.end() && now - it->second < minimum) return false;
    volumeWarmedAt[key] = now;
    return true;
}

void RecentWarmVolumeLedger::forgetVolumeWarmed(const std::string& key) { volumeWarmedAt.erase(key); }

void RecentWarmVolumeLedger::enqueuePending(const std::string& key, const std::string& path, std::uint64_t seq) {
    if (const auto running = volumeReadSeqInFlight.find(key); running != volumeReadSeqInFlight.end() && running->second >= seq)
        return;
    if (const auto pending = pendingEntryByVolume.find(key); pending != pendingEntryByVolume.end() && pending->second.seq >= seq)
        return;
    pendingEntryByVolume[key] = RecentWarmCandidate{path, seq};
}

bool RecentWarmVolumeLedger::hasNewerPending(const std::string& key, const std::string& path) const {
    const auto pending = pendingEntryByVolume.find(key);
    if (pending == pendingEntryByVolume.end() || pending->second.path == path) return false;
    const auto running = volumeReadSeqInFlight.find(key);
    // No running read counts as sequence 0, like a wake, so a pending intent numbered 1 or more
    // wins in both cases.
    const std::uint64_t runningSeq = running == volumeReadSeqInFlight.end() ? 0 : running->second;
    return pending->second.seq > runningSeq;
}

void RecentWarmVolumeLedger::finishVolumeRead(const std::string& key) {
    const auto running = volumeReadSeqInFlight.find(key);
    if (running == volumeReadSeqInFlight.end()) return;
    const std::uint64_t seq = running->second;
    volumeReadSeqInFlight.erase(running);
    // After a wake (sequence 0) nothing can be older, so the waiting intent survives.
    if (const auto pending = pendingEntryByVolume.find(key); pending != pendingEntryByVolume.end() && pending->second.seq < seq)
        pendingEntryByVolume.erase(pending);
}

std::optional<std::string> RecentWarmVolumeLedger::takePending(const std::string& key, double now, double minimum,
                                                               std::map<std::string, RecentIntentWarmState>& states) {
    const auto pending = pendingEntryByVolume.find(key);
    if (pending == pendingEntryByVolume.end()) return std::nullopt;
    if (volumeReadSeqInFlight.count(key)) return std::nullopt;
    auto& state = states[pending->second.path];
    // The candidate stays pending here, unlike the recently warmed one below.
    if (state.inFlight) return std::nullopt;
    if (state.lastWarmedAt && now - *state.lastWarmedAt < minimum) {
        pendingEntryByVolume.erase(pending);
        return std::nullopt;
    }
    state.inFlight = true;
    // Moved out first, because erase destroys the entry that holds the path.
    std::string path = std::move(pending->second.path);
    pendingEntryByVolume.erase(pending);
    return path;
}
