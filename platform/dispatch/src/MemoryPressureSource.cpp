/*
 * Watches the kernel for memory shortage and reports level changes to a handler on a queue. The
 * constructor tries a stall trigger on the pressure file first and then the cgroup's event
 * counters; if neither works, no thread is started. Otherwise a watcher thread sleeps in poll on
 * the kernel file and a stop eventfd, works out the level and passes changes to State::report,
 * which filters repeats and queues the handler. cancel, also called by the destructor, wakes the
 * thread through the eventfd and joins it.
 */
#include "platform/MemoryPressureSource.hpp"

#include "platform/Log.hpp"
#include "platform/NamedThread.hpp"
#include "platform/ThreadSafety.hpp"
#include "platform/UniqueFd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace platform {

namespace {
// A stall trigger: fire when tasks waited on memory for 150 ms within a 2 s
// window (unprivileged triggers need a window that is a multiple of 2 s).
constexpr const char* kStallTrigger = "some 150000 2000000";
// Level thresholds on the 10-second stall averages (percent of time stalled).
constexpr double kWarningSomePercent = 10.0;
// Compared with the "full" average, which counts time when all non-idle tasks were stalled at
// once, so the same 10 percent is far graver than for "some".
constexpr double kCriticalFullPercent = 10.0;
// Below this the pressure is over (kept lower than the warning threshold so
// the level does not flap around it).
constexpr double kCalmSomePercent = 2.0;
// While the level is raised, the kernel is re-read this often to notice calm.
constexpr int kRecheckMillis = 2000;
// Bytes read from a pressure or events file (both are a few lines).
constexpr std::size_t kMaxFileBytes = 4096;

// Reading at offset 0 leaves the file position alone, so one open descriptor can be re-read at
// each recheck. An error or empty file gives an empty string, which the parsers turn into default
// values.
std::string readFd(int fd) {
    char buf[kMaxFileBytes];
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

// Finds the cgroup v2 entry, the line starting with "0::". For example "0::/app.slice" gives
// /sys/fs/cgroup/app.slice/memory.events, and the root entry "0::/" gives
// /sys/fs/cgroup/memory.events. Returns an empty string if there is no such line.
std::string findCgroupEventsPath() {
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("0::", 0) == 0) {
            std::string path = line.substr(3);
            if (path.find("..") != std::string::npos) return {};
            if (path == "/") path.clear();
            return "/sys/fs/cgroup" + path + "/memory.events";
        }
    }
    return {};
}

}  // namespace

struct MemoryPressureSource::State {
    QueuePtr queue;
    Handler handler;
    Options options;
    UniqueFd stopFd;

    mutable platform::Mutex mu;
    MemoryPressure level GUARDED_BY(mu) = MemoryPressure::normal;
    Backend backend = Backend::none;  // set by the constructor before the watcher starts
    bool cancelled GUARDED_BY(mu) = false;

    void report(MemoryPressure next, const std::shared_ptr<State>& self) {
        platform::MutexLock lk(mu);
        // Compares with the last reported level, so the handler hears of changes only; the first
        // report of normal is dropped too.
        if (cancelled || next == level) return;
        level = next;
        if (!handler) return;
        std::weak_ptr<State> weak = self;
        queue->async([weak, next] {
            auto state = weak.lock();
            if (!state) return;
            {
                platform::MutexLock lk(state->mu);
                // Checked again because cancel may have come while this item was queued. The lock
                // is released before the handler runs, so the handler can call level() or
                // cancel().
                if (state->cancelled) return;
            }
            state->handler(next);
        });
    }
};

MemoryPressureSource::MemoryPressureSource(QueuePtr queue, Handler handler)
    : MemoryPressureSource(std::move(queue), std::move(handler), Options{}) {}

MemoryPressureSource::MemoryPressureSource(QueuePtr queue, Handler handler, Options options)
    : state_(std::make_shared<State>()) {
    state_->queue = std::move(queue);
    state_->handler = std::move(handler);
    state_->options = std::move(options);
    if (!state_->queue || !state_->options.watchKernel) return;
    state_->stopFd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // Without the eventfd a sleeping watcher could not be woken to stop, so none is started.
    if (state_->stopFd.get() < 0) return;

    // Open the kernel side here so backend() is known when the constructor returns.
    auto psi = std::make_shared<UniqueFd>(::open(state_->options.pressurePath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (psi->get() >= 0) {
        const std::size_t len = std::strlen(kStallTrigger) + 1;  // the kernel wants the terminator
        // A short write counts as refusal. The descriptor is then closed and the cgroup counters
        // are tried instead.
        if (::write(psi->get(), kStallTrigger, len) == static_cast<ssize_t>(len)) {
            state_->backend = Backend::pressureStall;
        } else {
            psi->reset(-1);
        }
    }
    auto events = std::make_shared<UniqueFd>();
    if (state_->backend == Backend::none) {
        std::string path = state_->options.cgroupEventsPath.empty() ? findCgroupEventsPath()
                                                                    : state_->options.cgroupEventsPath;
        if (!path.empty()) {
            events->reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            if (events->get() >= 0) state_->backend = Backend::cgroupEvents;
        }
    }
    if (state_->backend == Backend::none) {
        if (log::debugEnabled()) log::printf("[MemoryPressure] no kernel source available; inactive");
        return;
    }

    std::shared_ptr<State> state = state_;
    // The lambda shares ownership of the state and both descriptors, so they stay open for as long
    // as the thread polls them.
    watcher_ = std::thread([state, psi, events] {
        thread::setCurrentName("qx.mempressure");
        const bool stall = state->backend == Backend::pressureStall;
        const int fd = stall ? psi->get() : events->get();
        // The counters are running totals, so the starting values serve as a baseline and earlier
        // events do not raise the level.
        EventCounts lastCounts = stall ? EventCounts{} : parseMemoryEvents(readFd(fd));
        // The watcher's own view, separate from State::level: a simulated level changes that one
        // but not this.
        MemoryPressure current = MemoryPressure::normal;
        while (true) {
            pollfd fds[2] = {{state->stopFd.get(), POLLIN, 0}, {fd, POLLPRI, 0}};
            // At normal the thread sleeps until an event or stop. At a raised level it also wakes
            // every 2000 ms, because falling pressure sends no event.
            const int timeout = current == MemoryPressure::normal ? -1 : kRecheckMillis;
            const int n = ::poll(fds, 2, timeout);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[0].revents != 0) return;  // stop
            // Only the stall trigger treats this as fatal. Cgroup files set POLLERR together with
            // POLLPRI on an ordinary change.
            if (fds[1].revents & (POLLERR | POLLNVAL) && stall) return;
            const bool event = (fds[1].revents & POLLPRI) != 0;
            MemoryPressure next = current;
            if (stall) {
                next = levelFromAverages(parsePressure(readFd(fd)), current);
                // The trigger fires on 150 ms in 2 s, while the 10-second average may still be
                // under the calm threshold. An event therefore means at least warning, and a later
                // quiet recheck can bring the level back down.
                if (event && next == MemoryPressure::normal) next = MemoryPressure::warning;
            } else {
                const EventCounts counts = parseMemoryEvents(readFd(fd));
                // Critical is tested first, so it wins when both counts grew. An event with
                // neither count grown keeps the level, as another counter in the file may have
                // changed.
                if (counts.critical > lastCounts.critical) {
                    next = MemoryPressure::critical;
                } else if (counts.high > lastCounts.high) {
                    next = MemoryPressure::warning;
                } else if (!event) {
                    next = MemoryPressure::normal;  // a quiet recheck interval
                }
                lastCounts = counts;
            }
            if (next != current) {
                current = next;
                state->report(next, state);
            }
        }
    });
}

MemoryPressureSource::~MemoryPressureSource() { cancel(); }

// The flag is set and mu released before the join, because the watcher may need mu in report to
// finish. The join covers the watcher only; a handler already running on the queue is not waited
// for.
void MemoryPressureSource::cancel() {
    {
        platform::MutexLock lk(state_->mu);
        state_->cancelled = true;
    }
    if (watcher_.joinable()) {
        // An eventfd takes an 8-byte count, and any nonzero value makes it readable, which ends
        // the poll.
        const std::uint64_t one = 1;
        (void)!::write(state_->stopFd.get(), &one, sizeof one);
        watcher_.join();
    }
}

MemoryPressureSource::Backend MemoryPressureSource::backend() const {
    platform::MutexLock lk(state_->mu);
    return state_->backend;
}

MemoryPressure MemoryPressureSource::level() const {
    platform::MutexLock lk(state_->mu);
    return state_->level;
}

// Takes the same path as a kernel change, so repeats and calls after cancel are dropped here too.
void MemoryPressureSource::simulate(MemoryPressure level) { state_->report(level, state_); }

// Reads the avg10 figure of the "some" and "full" lines. In "some avg10=12.50 avg60=3.00" the 6
// skips "avg10=" and strtod stops at the space, giving 12.5. A missing line leaves its default.
MemoryPressureSource::StallAverages MemoryPressureSource::parsePressure(const std::string& text) {
    StallAverages avg;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const auto pos = line.find("avg10=");
        if (pos == std::string::npos) continue;
        const double value = std::strtod(line.c_str() + pos + 6, nullptr);
        if (line.rfind("some", 0) == 0) avg.some10 = value;
        if (line.rfind("full", 0) == 0) avg.full10 = value;
    }
    return avg;
}

// Tests run from gravest to mildest, so a full average of 12 is critical whatever the other value.
// With full at 0 and some at 5, normal stays normal, warning stays warning and critical becomes
// warning.
MemoryPressure MemoryPressureSource::levelFromAverages(const StallAverages& avg, MemoryPressure current) {
    if (avg.full10 >= kCriticalFullPercent) return MemoryPressure::critical;
    if (avg.some10 >= kWarningSomePercent) return MemoryPressure::warning;
    if (avg.some10 < kCalmSomePercent) return MemoryPressure::normal;
    // Between calm and warning: a raised level holds, except that critical
    // steps down to warning once the full stall average is low.
    return current == MemoryPressure::critical ? MemoryPressure::warning : current;
}

// Sums the three gravest counters into one. "high 7", "max 2", "oom 1" and "oom_kill 1" give high
// 7 and critical 4. Parsing stops at the first pair that is not a word and a number, keeping what
// was read so far.
MemoryPressureSource::EventCounts MemoryPressureSource::parseMemoryEvents(const std::string& text) {
    EventCounts counts;
    std::istringstream in(text);
    std::string key;
    long long value = 0;
    while (in >> key >> value) {
        if (value < 0) continue;
        if (key == "high") counts.high = value;
        if (key == "max" || key == "oom" || key == "oom_kill") counts.critical += value;
    }
    return counts;
}

}  // namespace platform
