#include "ui/QtMainExecutor.hpp"

#include "platform/GridTime.hpp"
#include "platform/Log.hpp"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <algorithm>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

// Waits shorter than this get Qt's precise timer; longer ones a coarse timer,
// whose few per cent of slack does not matter there and saves wake-ups.
constexpr microseconds kPreciseWaitLimit = std::chrono::seconds(2);
// One QTimer wait at most (QTimer counts int milliseconds); longer waits chain.
constexpr std::int64_t kMaxWaitMillis = 86'400'000;

std::int64_t nowMicros() {
    return std::chrono::duration_cast<microseconds>(Clock::now().time_since_epoch()).count();
}

// Milliseconds for a wait, rounded up so a timer never ends before its due time.
int waitMillis(std::int64_t waitMicros) {
    const std::int64_t ms = (std::max<std::int64_t>(0, waitMicros) + 999) / 1000;
    return static_cast<int>(std::min(ms, kMaxWaitMillis));
}

Qt::TimerType timerType(std::int64_t waitMicros) {
    return waitMicros < kPreciseWaitLimit.count() ? Qt::PreciseTimer : Qt::CoarseTimer;
}

void noteDropped() {
    if (platform::log::debugEnabled()) platform::log::printf("[UI] no application object: main-thread work dropped");
}

// Main thread: runs work on a later turn once the steady clock reaches dueMicros.
void runWhenDue(std::int64_t dueMicros, platform::Work work) {
    auto* app = QCoreApplication::instance();
    if (!app) {
        noteDropped();
        return;
    }
    const std::int64_t wait = dueMicros - nowMicros();
    QTimer::singleShot(waitMillis(wait), timerType(wait), app, [dueMicros, work = std::move(work)]() mutable {
        if (nowMicros() < dueMicros) {  // a coarse timer may end early; a long wait chains
            runWhenDue(dueMicros, std::move(work));
            return;
        }
        work();
    });
}

// A main timer on a single-shot QTimer re-armed after each fire. The tolerance
// goes unused: long waits already get a coarse timer, which Qt coalesces.
class QtMainTimer final : public platform::MainTimer {
public:
    explicit QtMainTimer(std::function<void()> onFire) : onFire_(std::move(onFire)) {
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { fire(); });
    }
    ~QtMainTimer() override { *alive_ = false; }

    void arm(microseconds delay, microseconds interval, microseconds) override {
        armed_ = true;
        ++generation_;
        firstDueMicros_ = nowMicros() + std::max<std::int64_t>(0, delay.count());
        intervalMicros_ = std::max<std::int64_t>(0, interval.count());
        waitFor(firstDueMicros_);
    }
    void park() override {
        armed_ = false;
        ++generation_;
        timer_.stop();
    }
    bool isArmed() const override { return armed_; }

private:
    void waitFor(std::int64_t dueMicros) {
        dueMicros_ = dueMicros;
        const std::int64_t wait = dueMicros - nowMicros();
        timer_.setTimerType(timerType(wait));
        timer_.start(waitMillis(wait));
    }

    void fire() {
        if (!armed_) return;
        if (nowMicros() < dueMicros_) {  // early or a chained long wait
            waitFor(dueMicros_);
            return;
        }
        const std::uint64_t generation = generation_;
        if (intervalMicros_ == 0) armed_ = false;
        // The callback may re-arm, park or destroy this timer: look at the
        // shared flag before touching members again.
        const auto alive = alive_;
        const auto callback = onFire_;
        if (callback) callback();
        if (!*alive || !armed_ || generation_ != generation || intervalMicros_ == 0) return;
        // The next point of the grid from the first fire; points missed while
        // the loop was late (or the callback ran) are skipped, not bunched.
        waitFor(platform::nextGridPoint(firstDueMicros_, intervalMicros_, nowMicros()));
    }

    std::function<void()> onFire_;
    QTimer timer_;
    bool armed_ = false;
    std::uint64_t generation_ = 0;
    std::int64_t firstDueMicros_ = 0;
    std::int64_t intervalMicros_ = 0;
    std::int64_t dueMicros_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

void QtMainExecutor::post(platform::Work work) {
    auto* app = QCoreApplication::instance();
    if (!app) {
        noteDropped();
        return;
    }
    QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

void QtMainExecutor::postAfter(microseconds delay, platform::Work work) {
    if (delay.count() <= 0) {
        post(std::move(work));
        return;
    }
    const std::int64_t due = nowMicros() + delay.count();
    if (isMainThread()) {
        runWhenDue(due, std::move(work));  // starts a timer: never inline
        return;
    }
    // Qt timers belong to the thread that starts them: start it on the main thread.
    post([due, work = std::move(work)]() mutable { runWhenDue(due, std::move(work)); });
}

bool QtMainExecutor::isMainThread() const {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

std::unique_ptr<platform::MainTimer> QtMainExecutor::createTimer(std::function<void()> onFire) {
    return std::make_unique<QtMainTimer>(std::move(onFire));
}

InstalledQtMainExecutor::InstalledQtMainExecutor()
    : executor_(std::make_shared<QtMainExecutor>()), previous_(platform::installMainExecutor(executor_)) {}

InstalledQtMainExecutor::~InstalledQtMainExecutor() {
    platform::uninstallMainExecutor(executor_.get(), std::move(previous_));
}
