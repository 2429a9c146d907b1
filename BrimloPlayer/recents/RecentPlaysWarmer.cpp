/*
 * Reads parts of recently played files ahead of playback, so that their volume is awake and their
 * data is likely cached when they are opened. warmRecents queues a single small read per volume,
 * while warmFile queues a fuller warm of one file: a speculative open, or else a read of its head
 * and tail. Both kinds claim the volume in the ledger before reading, and whoever releases it then
 * asks for the pending candidate to start. The shared state is guarded by lock_, which is not held
 * during file reads. Work stops at its next check once the gate is no longer idle.
 */
#include "recents/RecentPlaysWarmer.hpp"

#include "folders/QXAccessLocation.hpp"
#include "folders/QXOpenPanelUsageTracker.hpp"
#include "folders/ThrottledDiskIO.hpp"
#include "folders/WarmRead.hpp"
#include "recents/RecentPlays.hpp"
#include "support/PlaybackIOGate.hpp"

#include "BrimloPlayerZovudArod/QXVolumeWarmUp.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"
#include "platform/UserDefaults.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Speculative opens answer -3 for containers they do not warm: those get the
// plain read-ahead instead.
constexpr std::int64_t kNotWarmedThatWay = -3;

double now() { return platform::clock::uptimeSeconds(); }

// Used for the log lines, which thus show the file name without its folders. A path without a
// slash is returned whole.
std::string lastComponent(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Closes the descriptor on every way out.
class FileHandle {
public:
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle() { close(); }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Resetting to -1 makes a second close harmless. Otherwise the destructor could close a number
    // the system has since given to another file.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// A recent file may be reached through a link the person made: followed.
int openForWarm(const std::string& path) { return openForWarmRead(path, true); }

// The size of a regular, non-empty file; none otherwise.
std::optional<off_t> regularFileSize(int fd) {
    struct stat st {};
    // Asks the open descriptor, not the path, so the answer holds for the very file that is read
    // next even if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1) return std::nullopt;
    return st.st_size;
}

std::vector<std::string> stringList(const platform::UserDefaults& defaults, const char* key) {
    if (auto list = defaults.stringArrayForKey(key)) return *list;
    return {};
}

void storeStringList(platform::UserDefaults& defaults, const char* key, const std::vector<std::string>& list) {
    platform::DefaultsValue::Array array;
    array.reserve(list.size());
    for (const auto& s : list) array.emplace_back(s);
    defaults.set(key, platform::DefaultsValue(std::move(array)));
}

}  // namespace

// The object must be owned by a shared_ptr: queued work keeps it alive through shared_from_this,
// which throws for an instance that no shared_ptr owns.
const std::shared_ptr<RecentPlaysWarmer>& RecentPlaysWarmer::shared() {
    // Never destroyed: queued warms may still run while the process exits.
    static const auto* warmer = new std::shared_ptr<RecentPlaysWarmer>(std::make_shared<RecentPlaysWarmer>(Dependencies{}));
    return *warmer;
}

// After this the gate, the speculative open and the queue are set and used without a test. The
// other dependencies may stay empty and are tested at each use.
RecentPlaysWarmer::RecentPlaysWarmer(Dependencies dependencies) : deps_(std::move(dependencies)) {
    if (!deps_.gate) deps_.gate = &PlaybackIOGate::shared();
    if (!deps_.speculativeOpen) deps_.speculativeOpen = &QXSpeculativeOpenWarm;
    if (!deps_.queue) deps_.queue = platform::globalQueue(platform::Qos::utility);
}

RecentPlaysWarmer::~RecentPlaysWarmer() = default;

platform::UserDefaults& RecentPlaysWarmer::defaults() const {
    return deps_.defaults ? *deps_.defaults : platform::UserDefaults::standard();
}

bool RecentPlaysWarmer::isIdle() const { return deps_.gate->isIdle(); }

// Asked before work is queued, and so before the file or its volume is touched. The queued work
// does not ask again.
bool RecentPlaysWarmer::mayTouch(const std::string& path) const {
    if (deps_.mayTouch) return deps_.mayTouch(path);
    return QXOpenPanelUsageTracker::isGranted(QXAccessLocation::classify(path, QXAccessLocation::userHomePath()));
}

void RecentPlaysWarmer::observeRead(const std::string& path, off_t offset, std::size_t bytes) const {
    if (deps_.readObserver) deps_.readObserver(path, offset, bytes);
}

std::vector<RecentPlaysWarmer::WakeCandidate> RecentPlaysWarmer::wakeCandidates(
    const std::vector<RecentPlay>& entries, const platform::UserDefaults& defaults) {
    std::vector<WakeCandidate> out;
    for (const auto& entry : entries) {
        if (out.size() == kMaxWokenFiles) break;
        // 0 stands for the start of the file and remains for an unknown duration, a finished play
        // or a position that is not finite.
        double fraction = 0;
        if (entry.duration > 0 && std::isfinite(entry.duration)) {
            const auto stored = defaults.doubleForKey(RecentPlays::positionKey(entry.path));
            // The stored position wins over the entry's. With 1000 s in all, a stored 250 s gives
            // 0.25, while 950 s counts as done and gives 0.
            const double position = stored ? *stored : entry.position;
            if (!RecentPlays::isDoneForResume(position, entry.duration) && std::isfinite(position))
                fraction = std::clamp(position / entry.duration, 0.0, 1.0);
        }
        out.push_back({entry.path, fraction});
    }
    return out;
}

// statfs may block on a slow volume, so this is called from the queued work and not from
// warmRecents or warmFile.
std::optional<std::string> RecentPlaysWarmer::volumeKeyOf(const std::string& path) {
    struct statfs fs {};
    if (statfs(path.c_str(), &fs) != 0) return std::nullopt;
    int words[2];
    // The id is copied as raw bytes, without naming its fields; the build stops if its size is not
    // that of two ints.
    static_assert(sizeof(words) == sizeof(fs.f_fsid));
    std::memcpy(words, &fs.f_fsid, sizeof(words));
    return "fsid:" + std::to_string(words[0]) + ":" + std::to_string(words[1]);
}

off_t RecentPlaysWarmer::wakeOffset(double fraction, off_t size) {
    // Written as a negation so that NaN also gives 0.
    if (!(fraction > 0)) return 0;
    const off_t lastBlock = std::max<off_t>(0, size - static_cast<off_t>(kWakeBytes));
    const double at = std::min(fraction, 1.0) * static_cast<double>(size);
    // A fraction of 1 would point at the end of the file, where nothing can be read, so the offset
    // is held back to leave a full block. A file smaller than a block gives 0.
    return std::min(lastBlock, static_cast<off_t>(at));
}

std::pair<std::pair<off_t, off_t>, std::pair<off_t, off_t>> RecentPlaysWarmer::readAheadRanges(off_t size) {
    const off_t headEnd = std::min(size, kHeadBytes);
    // The tail never starts inside the head, so no byte is read twice. A file no longer than the
    // head gets the empty tail {size, size}.
    const off_t tailBegin = std::max(headEnd, size - kTailBytes);
    return {{0, headEnd}, {tailBegin, size}};
}

// --- Volume wake --------------------------------------------------------------

void RecentPlaysWarmer::warmRecents(const std::vector<WakeCandidate>& candidates) {
    for (const auto& candidate : candidates) {
        if (!mayTouch(candidate.path)) continue;
        {
            std::lock_guard guard(lock_);
            // A path whose wake is still queued or running is skipped; the queued work erases it
            // when it ends.
            if (!ledger_.inFlightPaths.insert(candidate.path).second) continue;
            ++queuedWork_;
        }
        deps_.queue->async([self = shared_from_this(), path = candidate.path, fraction = candidate.fraction] {
            self->wakeVolume(path, fraction);
            // Taken only after the wake, which locks for itself.
            std::lock_guard guard(self->lock_);
            self->ledger_.inFlightPaths.erase(path);
            --self->queuedWork_;
        });
    }
}

void RecentPlaysWarmer::finishWakeRead(const std::string& key) {
    {
        std::lock_guard guard(lock_);
        ledger_.finishVolumeRead(key);
    }
    // Comes after the slot is released and outside the lock. A warm started earlier could find the
    // volume still taken and queue up again.
    startPendingWarm(key);
}

void RecentPlaysWarmer::wakeVolume(const std::string& path, double fraction) {
    const ThrottledDiskIO throttle;
    if (!isIdle()) return;
    const auto key = volumeKeyOf(path);
    if (!key) return;
    {
        std::lock_guard guard(lock_);
        // The stamp, the in-flight test and the claim share one lock, so two wakes cannot both
        // claim the same volume.
        if (!ledger_.markVolumeWarmed(*key, now(), kVolumeWakeInterval)) return;
        // Another read on the volume already wakes it.
        if (ledger_.volumeReadSeqInFlight.count(*key)) return;
        // A wake has no intent number and enters 0. From here on every way out must go through
        // finishWakeRead, or later warms on this volume would wait behind a read that has ended.
        ledger_.volumeReadSeqInFlight[*key] = 0;
    }
    // Also takes back the stamp, so a wake that gave way to playback does not use up the interval.
    const auto abort = [&] {
        {
            std::lock_guard guard(lock_);
            ledger_.forgetVolumeWarmed(*key);
        }
        finishWakeRead(*key);
    };

    const double started = now();
    if (!isIdle()) return abort();
    FileHandle file(openForWarm(path));
    // The open can block while a disk spins up, so the gate is asked again afterwards.
    if (!file.valid() || !isIdle()) return abort();
    const auto size = regularFileSize(file.fd());
    if (!size) {
        file.close();
        return finishWakeRead(*key);  // not a regular file, or empty: still woken
    }
    if (!isIdle()) return abort();

    const off_t offset = wakeOffset(fraction, *size);
    std::vector<char> buffer(kWakeBytes, 0);
    observeRead(path, offset, kWakeBytes);
    // One read is enough, and its result matters only to the log: a failed read keeps the stamp
    // too.
    const ssize_t got = pread(file.fd(), buffer.data(), buffer.size(), offset);
    if (platform::log::debugEnabled())
        platform::log::printf("[UI] Recent-file volume wake: %s · %d bytes @%.0f%% · %.0fms",
                              lastComponent(path).c_str(), got > 0 ? static_cast<int>(got) : 0, fraction * 100,
                              (now() - started) * 1000);
    file.close();
    finishWakeRead(*key);
}

// --- Intent warm ----------------------------------------------------------------

void RecentPlaysWarmer::warmFile(const std::string& path, bool automatic) {
    if (!mayTouch(path)) return;
    bool go = false;
    {
        std::lock_guard guard(lock_);
        if (!automatic) intentWarmRequested_ = true;
        // Each request gets a higher number, even one that starts nothing, so the ledger can tell
        // which wish is newer.
        const std::uint64_t seq = ++ledger_.intentCounter;
        ledger_.intentSeqByPath[path] = seq;

        auto& state = intentWarmStateByPath_[path];
        const bool wasInFlight = state.inFlight;
        // Dispatches only when no warm of this path is under way and the last successful one is
        // older than the interval.
        if (!state.inFlight && !(state.lastWarmedAt && now() - *state.lastWarmedAt < kIntentWarmInterval)) {
            state.inFlight = true;
            go = true;
        }
        // A repeated wish for a path in flight is put among the pending ones if its volume is
        // known and busy. The volume is known once runIntentWarm has looked it up.
        if (wasInFlight) {
            const auto volume = ledger_.volumeKeyByPath.find(path);
            if (volume != ledger_.volumeKeyByPath.end() && ledger_.volumeReadSeqInFlight.count(volume->second))
                ledger_.enqueuePending(volume->second, path, seq);
        }

        if (intentWarmStateByPath_.size() > kIntentStatePruneAbove) {
            const double t = now();
            // Dropped states are neither in flight nor within the interval, so they would allow a
            // warm just as a missing state does. The path of this call survives, since one of the
            // two holds for it. The ledger's two maps are then cut to the same paths.
            std::erase_if(intentWarmStateByPath_, [t](const auto& item) {
                const auto& s = item.second;
                return !(s.inFlight || (s.lastWarmedAt && t - *s.lastWarmedAt < kIntentWarmInterval));
            });
            std::erase_if(ledger_.volumeKeyByPath,
                          [this](const auto& item) { return !intentWarmStateByPath_.count(item.first); });
            std::erase_if(ledger_.intentSeqByPath,
                          [this](const auto& item) { return !intentWarmStateByPath_.count(item.first); });
        }
    }
    // Called after the lock is released, because dispatchIntentWarm takes it again.
    if (go) dispatchIntentWarm(path);
}

void RecentPlaysWarmer::dispatchIntentWarm(const std::string& path) {
    {
        std::lock_guard guard(lock_);
        // Counted before the work is queued, so busyForTesting cannot report rest in between.
        ++queuedWork_;
    }
    deps_.queue->async([self = shared_from_this(), path] {
        self->runIntentWarm(path);
        std::lock_guard guard(self->lock_);
        --self->queuedWork_;
    });
}

bool RecentPlaysWarmer::shouldYieldRead(const std::string& key, const std::string& path) const {
    // The gate is asked before the lock is taken. Callers must not hold lock_.
    if (!isIdle()) return true;
    std::lock_guard guard(lock_);
    return ledger_.hasNewerPending(key, path);
}

// Every way out goes through finishIntentWarm, which clears inFlight; otherwise warmFile would not
// dispatch this path again. Passing true starts the interval, also for a file that cannot be
// opened or is not regular, so it is not tried again at once. Passing false leaves the path free
// for an immediate retry.
void RecentPlaysWarmer::runIntentWarm(const std::string& path) {
    const ThrottledDiskIO throttle;
    if (!isIdle()) return finishIntentWarm(path, false, std::nullopt);
    const auto key = volumeKeyOf(path);
    if (!key) return finishIntentWarm(path, true, std::nullopt);
    bool queuedBehind = false;
    {
        std::lock_guard guard(lock_);
        ledger_.volumeKeyByPath[path] = *key;
        const auto seqIt = ledger_.intentSeqByPath.find(path);
        const std::uint64_t seq = seqIt == ledger_.intentSeqByPath.end() ? 0 : seqIt->second;
        if (ledger_.volumeReadSeqInFlight.count(*key)) {
            // The volume is busy with another warm: wait as its pending candidate.
            ledger_.enqueuePending(*key, path, seq);
            queuedBehind = true;
        } else {
            ledger_.volumeReadSeqInFlight[*key] = seq;
        }
    }
    // The candidate stays in the ledger while this run ends. Passing the key asks for pending work
    // once more, in case the other read finished since the lock was released.
    if (queuedBehind) return finishIntentWarm(path, false, key);
    {
        // Must run before finishIntentWarm, which may start the next candidate: that one would
        // otherwise find the volume still claimed.
        const auto finishRead = [&] {
            std::lock_guard guard(lock_);
            ledger_.finishVolumeRead(*key);
        };
        if (shouldYieldRead(*key, path)) {
            finishRead();
            return finishIntentWarm(path, false, key);
        }

        const double started = now();
        FileHandle file(openForWarm(path));
        if (!file.valid()) {
            finishRead();
            return finishIntentWarm(path, true, key);
        }
        // The open may have taken long, so playback or a newer wish is looked for again before the
        // first read.
        if (shouldYieldRead(*key, path)) {
            file.close();
            finishRead();
            return finishIntentWarm(path, false, key);
        }
        const auto size = regularFileSize(file.fd());
        if (!size) {
            file.close();
            finishRead();
            return finishIntentWarm(path, true, key);
        }

        bool success = true;
        // No start position means the path is on the blocked list; it then gets only the plain
        // read-ahead below.
        if (const auto start = beginGuardedWarm(path)) {
            // Lives on this stack frame and is handed over as a bare pointer, so it is valid for
            // the callback only during the call below.
            SpecWarmYield yield;
            yield.warmer = this;
            yield.path = path;
            yield.volumeKey = *key;
            const std::int64_t result =
                deps_.speculativeOpen(path.c_str(), &RecentPlaysWarmer::speculativeWarmYield, &yield, *start,
                                      kSpeculativeSpanSeconds);
            endGuardedWarm(path);
            // Any other result, errors included, ends the warm here and counts as success unless
            // the callback asked to stop.
            if (result != kNotWarmedThatWay) {
                success = !yield.didYield;
                file.close();
                finishRead();
                return finishIntentWarm(path, success, key);
            }
        }

        // Read-ahead: the head, then the tail, in chunks; stop as soon as
        // playback or a newer intent on this volume wants the disk.
        const auto ranges = readAheadRanges(*size);
        std::vector<char> buffer(kReadAheadChunk);
        std::int64_t total = 0;
        for (const auto& [begin, end] : {ranges.first, ranges.second}) {
            for (off_t at = begin; at < end;) {
                {
                    const bool idle = isIdle();
                    std::lock_guard guard(lock_);
                    if (!idle || ledger_.hasNewerPending(*key, path)) {
                        success = false;
                        // Leaves only the inner loop; the test of success after it ends the outer
                        // one, so the tail is not started.
                        break;
                    }
                }
                const auto want = static_cast<std::size_t>(std::min<off_t>(end - at, kReadAheadChunk));
                observeRead(path, at, want);
                const ssize_t got = pread(file.fd(), buffer.data(), want, at);
                if (got <= 0) break;  // this range ends; the tail may still run
                total += got;
                // Advances by what was really read, so a short read is continued from where it
                // ended.
                at += got;
            }
            if (!success) break;
        }
        if (success && platform::log::debugEnabled())
            platform::log::printf("[UI] Recent-file read-ahead: %s · %dKB · %.0fms", lastComponent(path).c_str(),
                                  static_cast<int>(total / 1024), (now() - started) * 1000);
        file.close();
        finishRead();
        return finishIntentWarm(path, success, key);
    }
}

void RecentPlaysWarmer::finishIntentWarm(const std::string& path, bool success,
                                         const std::optional<std::string>& key) {
    {
        std::lock_guard guard(lock_);
        auto& state = intentWarmStateByPath_[path];
        // Only a success starts the interval. A warm that gave way can be asked for again right
        // away.
        if (success && state.inFlight) state.lastWarmedAt = now();
        state.inFlight = false;
    }
    if (key) startPendingWarm(*key);
}

void RecentPlaysWarmer::startPendingWarm(const std::string& key) {
    std::optional<std::string> path;
    {
        std::lock_guard guard(lock_);
        path = ledger_.takePending(key, now(), kIntentWarmInterval, intentWarmStateByPath_);
    }
    // Goes straight to the queue, past warmFile, so the candidate gets no new number and mayTouch
    // is not asked again.
    if (path) dispatchIntentWarm(*path);
}

// Returns 1 to stop and 0 to go on; a missing context or warmer stops. A newer wish on the volume
// stops even the file being opened, while a busy gate stops only the others.
int RecentPlaysWarmer::speculativeWarmYield(void* context) {
    if (!context) return 1;
    auto* yield = static_cast<SpecWarmYield*>(context);
    RecentPlaysWarmer* self = yield->warmer;
    if (!self) return 1;
    bool newer = false, target = false;
    {
        std::lock_guard guard(self->lock_);
        newer = self->ledger_.hasNewerPending(yield->volumeKey, yield->path);
        target = self->recentOpenTargetPath_ && *self->recentOpenTargetPath_ == yield->path;
    }
    // The file being opened from the recents keeps warming while the player
    // opens it; everything else stops as soon as playback wants the disk.
    if (!newer && (target || self->isIdle())) return 0;
    // Tells runIntentWarm that the open was cut short, so the warm is not counted as a success.
    yield->didYield = true;
    return 1;
}

// --- Crash guard --------------------------------------------------------------

void RecentPlaysWarmer::storeInFlightLocked() {
    auto& store = defaults();
    if (inFlightGuarded_.empty()) store.removeObjectForKey(kInFlightKey);
    else storeStringList(store, kInFlightKey, inFlightGuarded_);
}

std::optional<double> RecentPlaysWarmer::beginGuardedWarm(const std::string& path) {
    std::lock_guard guard(lock_);
    auto& store = defaults();
    auto blocked = stringList(store, kBlockedKey);
    // Done once per object, before it writes its own marks. Paths still stored then belong to
    // warms that never reached their end, and they are blocked. Without the flag, a later call
    // would take warms now running for leftovers.
    if (!movedLeftovers_) {
        movedLeftovers_ = true;
        const auto leftovers = stringList(store, kInFlightKey);
        if (!leftovers.empty()) {
            for (const auto& left : leftovers)
                if (std::find(blocked.begin(), blocked.end(), left) == blocked.end()) blocked.push_back(left);
            if (blocked.size() > kMaxBlocked)
                blocked.erase(blocked.begin(), blocked.end() - static_cast<std::ptrdiff_t>(kMaxBlocked));
            storeStringList(store, kBlockedKey, blocked);
            store.removeObjectForKey(kInFlightKey);
        }
    }
    if (std::find(blocked.begin(), blocked.end(), path) != blocked.end()) return std::nullopt;
    // Marked before the caller opens the file, so a process that dies during the open can leave
    // the path behind for the next start.
    inFlightGuarded_.push_back(path);
    storeInFlightLocked();
    return RecentPlays::resumePosition(path, std::nullopt, store).value_or(0.0);
}

void RecentPlaysWarmer::endGuardedWarm(const std::string& path) {
    std::lock_guard guard(lock_);
    // Tolerates a missing path, since clearInFlightMarker may have emptied the list while the open
    // was running.
    if (const auto it = std::find(inFlightGuarded_.begin(), inFlightGuarded_.end(), path); it != inFlightGuarded_.end())
        inFlightGuarded_.erase(it);
    storeInFlightLocked();
}

// Forgets running warms as well as stored leftovers. Leftovers cleared before the first guarded
// warm are therefore not blocked.
void RecentPlaysWarmer::clearInFlightMarker() {
    {
        std::lock_guard guard(lock_);
        inFlightGuarded_.clear();
    }
    defaults().removeObjectForKey(kInFlightKey);
}

// --- Shared with the window -------------------------------------------------

void RecentPlaysWarmer::setIntentWarmRequested(bool requested) {
    std::lock_guard guard(lock_);
    intentWarmRequested_ = requested;
}

bool RecentPlaysWarmer::intentWarmRequested() const {
    std::lock_guard guard(lock_);
    return intentWarmRequested_;
}

// The running callback reads this value each time it is asked, so a change also affects a warm
// already under way. The path must match the warmed one exactly.
void RecentPlaysWarmer::setRecentOpenTargetPath(std::optional<std::string> path) {
    std::lock_guard guard(lock_);
    recentOpenTargetPath_ = std::move(path);
}

bool RecentPlaysWarmer::busyForTesting() const {
    std::lock_guard guard(lock_);
    // Counts work that is queued as well as work that is running, for both kinds of warm.
    return queuedWork_ > 0;
}

RecentWarmVolumeLedger RecentPlaysWarmer::ledgerForTesting() const {
    std::lock_guard guard(lock_);
    return ledger_;
}

std::map<std::string, RecentIntentWarmState> RecentPlaysWarmer::intentStatesForTesting() const {
    std::lock_guard guard(lock_);
    return intentWarmStateByPath_;
}
