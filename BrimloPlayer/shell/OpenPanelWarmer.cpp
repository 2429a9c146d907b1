/*
 * Reads a little of the last shown folder and of external volume roots, so that their disks are
 * awake when the open panel needs them. warmLane claims each due lane under mutex_ and hands its
 * work to the background. warmLastDirectory and sweepVolumes make their disk calls through
 * runBounded, which puts them on a detached thread and stops waiting when the gate turns busy or
 * time runs out. A claimed lane must reach finishLane on every way out, or it stays in flight and
 * never starts again.
 */
#include "shell/OpenPanelWarmer.hpp"

#include "folders/QXAccessLocation.hpp"
#include "folders/QXOpenPanelUsageTracker.hpp"
#include "folders/ThrottledDiskIO.hpp"
#include "folders/WarmRead.hpp"
#include "support/PlaybackIOGate.hpp"

#include "platform/Clock.hpp"
#include "platform/DispatchQueue.hpp"
#include "platform/Log.hpp"
#include "platform/NamedThread.hpp"
#include "platform/UserDefaults.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

bool OpenPanelWarmLanePolicy::beginIfDue(double now) {
    if (isInFlight) return false;
    // After a run completed at 100 s, a call at 120 s is refused and one at 130 s starts.
    if (lastCompletedWorkAt && now - *lastCompletedWorkAt < kRestAfterCompletionSeconds) return false;
    isInFlight = true;
    return true;
}

void OpenPanelWarmLanePolicy::finish(bool completed, double now) {
    if (!isInFlight) return;
    isInFlight = false;
    // An interrupted run leaves the old time in place, so it adds no rest and the next call may
    // retry at once.
    if (completed) lastCompletedWorkAt = now;
}

namespace {

// Removable media and network mounts: the mount points that are volume roots
// of their own (never "/" or an internal disk's mount).
std::vector<std::string> systemExternalVolumes() {
    std::vector<std::string> out;
    const QXAccessLocation::Context context = QXAccessLocation::systemContext();
    for (const std::string& mountPoint : currentMountPoints()) {
        if (mountPoint == "/") continue;
        const auto location = QXAccessLocation::classify(mountPoint, context);
        // Comparing with rootPath drops a mount point that classify places under some other root.
        if (location && location->kind == QXAccessLocation::Kind::volume && location->rootPath == mountPoint)
            out.push_back(mountPoint);
    }
    return out;
}

bool systemMayTouch(const std::string& path) {
    return QXOpenPanelUsageTracker::isGranted(QXAccessLocation::classify(path, QXAccessLocation::userHomePath()));
}

}  // namespace

OpenPanelWarmer& OpenPanelWarmer::shared() {
    // Never destroyed: a lane may still run while the process exits.
    static OpenPanelWarmer* warmer = new OpenPanelWarmer(Dependencies{});
    return *warmer;
}

std::shared_ptr<OpenPanelWarmer> OpenPanelWarmer::create(Dependencies dependencies) {
    return std::shared_ptr<OpenPanelWarmer>(new OpenPanelWarmer(std::move(dependencies)));
}

OpenPanelWarmer::OpenPanelWarmer(Dependencies dependencies) : deps_(std::move(dependencies)) {
    // Null dependencies get the system's versions here, so the lanes call them unchecked.
    // didReadFile and didTouchVolume may stay empty and are tested before each call.
    if (!deps_.gate) deps_.gate = &PlaybackIOGate::shared();
    if (!deps_.defaults) deps_.defaults = &platform::UserDefaults::standard();
    if (!deps_.uptime) deps_.uptime = [] { return platform::clock::uptimeSeconds(); };
    if (!deps_.externalVolumes) deps_.externalVolumes = systemExternalVolumes;
    if (!deps_.mayTouch) deps_.mayTouch = systemMayTouch;
    if (!deps_.runInBackground)
        deps_.runInBackground = [](std::function<void()> work) {
            platform::globalQueue(platform::Qos::utility)->async(std::move(work));
        };
}

bool OpenPanelWarmer::gateIdle() const { return deps_.gate->isIdle(); }
double OpenPanelWarmer::now() const { return deps_.uptime(); }

OpenPanelWarmLanePolicy OpenPanelWarmer::lastDirectoryLane() const {
    platform::MutexLock lock(mutex_);
    return lastDirectoryLane_;
}

OpenPanelWarmLanePolicy OpenPanelWarmer::volumesLane() const {
    platform::MutexLock lock(mutex_);
    return volumesLane_;
}

std::size_t OpenPanelWarmer::lastFolderItemCount() const {
    platform::MutexLock lock(mutex_);
    return lastFolderItemCount_;
}

void OpenPanelWarmer::warmLane(bool includeVolumes) {
    // Tested before a lane is claimed, so a busy gate leaves both lanes untouched.
    if (!gateIdle()) return;
    const double t = now();
    bool startDirectory = false;
    bool startVolumes = false;
    {
        platform::MutexLock lock(mutex_);
        startDirectory = lastDirectoryLane_.beginIfDue(t);
        // includeVolumes comes first so that a sweep nobody asked for is not marked as in flight.
        startVolumes = includeVolumes && volumesLane_.beginIfDue(t);
    }
    // The shared warmer is never destroyed; a test's outlives its runs.
    OpenPanelWarmer* self = this;
    // Started after the lock is released, because the work ends in finishLane, which takes the
    // same lock; an injected runner may therefore run it in place.
    if (startDirectory) deps_.runInBackground([self] { self->warmLastDirectory(); });
    if (startVolumes) deps_.runInBackground([self] { self->sweepVolumes(); });
}

void OpenPanelWarmer::finishLane(OpenPanelWarmLanePolicy OpenPanelWarmer::*lane, bool completed) {
    const double t = now();
    platform::MutexLock lock(mutex_);
    (this->*lane).finish(completed, t);
}

// Runs work on a detached thread, since a blocked disk call cannot be cancelled, only left behind.
// The caller waits for the slot's done flag; when it gives up, the path stays in stalledPaths_
// until the worker returns and removes it. Stalled covers a gate that turned busy during the wait
// as well as a timeout.
OpenPanelWarmer::Outcome OpenPanelWarmer::runBounded(const std::string& path,
                                                     std::function<bool(const std::function<bool()>& stop)> work) {
    {
        platform::MutexLock lock(mutex_);
        // A read of this path from an earlier run is still out: leave it be.
        if (stalledPaths_.contains(path)) return Outcome::stalled;
    }
    // Held by shared_ptr from both sides, because the worker may outlive the call that waits for
    // it.
    struct Slot {
        std::atomic<bool> left{false};
        platform::Mutex mutex;
        platform::ConditionVariable cv;
        bool done GUARDED_BY(mutex) = false;
        bool completed GUARDED_BY(mutex) = false;
    };
    auto slot = std::make_shared<Slot>();
    OpenPanelWarmer* self = this;
    // Starting a thread can fail for lack of resources. That counts as interrupted, so the lane
    // does not rest.
    try {
        std::thread([slot, self, path, work = std::move(work)] {
            platform::thread::setCurrentName("qx.panel-warm");
            ThrottledDiskIO throttle;
            const bool completed = work([&slot] { return slot->left.load(std::memory_order_acquire); });
            {
                platform::MutexLock lock(slot->mutex);
                slot->done = true;
                slot->completed = completed;
            }
            slot->cv.notifyAll();
            // The slot's lock is already released here. The waiter takes mutex_ while holding the
            // slot's lock, so nesting them the other way round in the worker could deadlock.
            if (slot->left.load(std::memory_order_acquire)) {
                platform::MutexLock lock(self->mutex_);
                self->stalledPaths_.erase(path);
            }
        }).detach();
    } catch (const std::system_error&) {
        return Outcome::interrupted;
    }
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<int>(kStalledReadSeconds * 1000));
    platform::UniqueMutexLock lock(slot->mutex);
    while (!slot->done) {
        if (!gateIdle() || std::chrono::steady_clock::now() >= deadline) break;
        // Waits in slices of at most 50 ms, because a change of the gate does not signal cv and
        // has to be polled.
        slot->cv.waitUntil(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
    }
    // A result that is already in counts even if the gate has turned busy or the deadline has
    // passed.
    if (slot->done) return slot->completed ? Outcome::done : Outcome::interrupted;
    {
        // Marked before the worker can see it is left, so its erase follows this insert.
        platform::MutexLock warmerLock(mutex_);
        stalledPaths_.insert(path);
    }
    // The slot's lock is still held from the wait, so the worker cannot set done between the last
    // check and this store. It therefore sees left as true afterwards and removes the path;
    // releasing the lock earlier could leave the path marked for good.
    slot->left.store(true, std::memory_order_release);
    return Outcome::stalled;
}

// Lists the folder up to kMaxFolderItems entries and reads the head of the first regular file
// found. Exits caused by the gate finish as not completed, so the next call can retry.
void OpenPanelWarmer::warmLastDirectory() {
    const auto finish = [this](bool completed) { finishLane(&OpenPanelWarmer::lastDirectoryLane_, completed); };
    if (!gateIdle()) return finish(false);
    const auto folder = deps_.defaults->stringForKey(kOpenPanelLastFolderKey);
    // With no usable folder there is nothing to retry, so the run counts as completed and the lane
    // rests; the same holds for a folder that may not be touched.
    if (!folder || folder->empty() || (*folder)[0] != '/') return finish(true);
    if (!gateIdle()) return finish(false);
    if (!deps_.mayTouch(*folder)) return finish(true);

    const auto started = std::chrono::steady_clock::now();
    // Shared with the worker, which may still be counting after this method has returned. For the
    // same reason the lambda holds its own copies and does not use this.
    auto count = std::make_shared<std::atomic<std::size_t>>(0);
    PlaybackIOGate* gate = deps_.gate;
    const auto didReadFile = deps_.didReadFile;
    const std::string path = *folder;
    const Outcome outcome = runBounded(path, [gate, count, didReadFile, path](const std::function<bool()>& stop) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return true;  // cannot be listed: zero items, not interrupted
        // On success the stream owns fd and closedir closes it; only a failed fdopendir leaves fd
        // to be closed by hand.
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            ::close(fd);
            return true;
        }
        bool interrupted = false;
        bool fileRead = false;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.empty() || name[0] == '.') continue;  // hidden, "." and ".."
            // Tested before the entry is counted, so the count holds only entries reached while
            // the gate was idle.
            if (stop() || !gate->isIdle()) {
                interrupted = true;
                break;
            }
            count->fetch_add(1, std::memory_order_relaxed);
            if (!fileRead) {
                struct stat st {};
                // Not following links: a link to a device or a far volume is not read.
                if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
                    if (!gate->isIdle()) {
                        interrupted = true;
                        break;
                    }
                    const std::string file = path + "/" + name;
                    warmReadHead(file, kFileReadBytes, false);
                    fileRead = true;
                    if (didReadFile) didReadFile(file);
                }
            }
            // Stopping at the cap leaves interrupted false: a folder of 2000 visible items counts
            // 512 and still completes.
            if (count->load(std::memory_order_relaxed) >= kMaxFolderItems) break;
        }
        ::closedir(dir);
        return !interrupted;
    });
    // The gate is asked once more, since it may have turned busy after the worker's last test.
    const bool completed = outcome == Outcome::done && gateIdle();
    {
        platform::MutexLock lock(mutex_);
        // If the worker was left behind, this is the count so far and is not updated later.
        lastFolderItemCount_ = count->load(std::memory_order_relaxed);
    }
    if (platform::log::debugEnabled()) {
        const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started);
        const auto slash = path.find_last_of('/');
        platform::log::debug("[UI] 打开面板预热: %s · %zu 项 · %.0fms", path.substr(slash + 1).c_str(),
                             count->load(std::memory_order_relaxed), elapsed.count());
    }
    finish(completed);
}

// First collects the volumes that may be touched, then lists one entry of each root in turn. They
// run one after another, so three roots that never answer hold the lane for about 15 s.
void OpenPanelWarmer::sweepVolumes() {
    const auto finish = [this](bool completed) { finishLane(&OpenPanelWarmer::volumesLane_, completed); };
    if (!gateIdle()) return finish(false);
    std::vector<std::string> taken;
    for (const std::string& volume : deps_.externalVolumes()) {
        if (!gateIdle()) return finish(false);
        if (volume.empty() || volume == "/" || volume[0] != '/') continue;
        if (deps_.mayTouch(volume)) taken.push_back(volume);
    }
    if (taken.empty()) return finish(true);

    // value: some volume got past its first gate test; interrupted: the gate
    // stopped one, or its root did not answer in time.
    bool value = false;
    bool interrupted = false;
    PlaybackIOGate* gate = deps_.gate;
    const auto didTouchVolume = deps_.didTouchVolume;
    for (const std::string& volume : taken) {
        if (!gateIdle()) {
            // Goes on to the next volume, as the gate may be idle again by then, but the sweep can
            // no longer count as completed.
            interrupted = true;
            continue;
        }
        value = true;
        const Outcome outcome = runBounded(volume, [gate, volume, didTouchVolume](const std::function<bool()>& stop) {
            DIR* dir = ::opendir(volume.c_str());
            // A root that cannot be opened has still answered, so it does not count as
            // interrupted.
            if (!dir) return true;
            bool ok = gate->isIdle() && !stop();
            if (ok) {
                ::readdir(dir);
                if (didTouchVolume) didTouchVolume(volume);
                ok = gate->isIdle();
            }
            ::closedir(dir);
            return ok;
        });
        // A root that stalls does not stop the sweep; it only keeps the lane from resting, so the
        // next call may try again.
        if (outcome != Outcome::done) interrupted = true;
    }
    finish(value && !interrupted);
}
