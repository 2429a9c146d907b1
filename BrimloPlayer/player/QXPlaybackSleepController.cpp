/*
 * Takes and gives back a display sleep assertion through a pair of callbacks. setActive() only
 * queues a block; the block calls create() or release() on the nested assertion object, whose
 * identifier records whether something is held. The serial queue keeps requests in order, so that
 * state needs no lock. The process-wide default callbacks have a mutex, since they are read in the
 * constructor and not on the queue.
 */
#include "player/QXPlaybackSleepController.hpp"

#include "platform/Bundle.hpp"
#include "platform/DispatchQueue.hpp"
#include "platform/Log.hpp"

#include <atomic>
#include <fstream>
#include <mutex>

namespace {

std::mutex& defaultsMutex() {
    static std::mutex m;
    return m;
}

std::optional<QXPlaybackSleepOperations>& defaultOperations() {
    static std::optional<QXPlaybackSleepOperations> ops;
    return ops;
}

// One queue for the process, made on first use.
const platform::QueuePtr& sleepQueue() {
    static const platform::QueuePtr queue =
        platform::makeSerialQueue("dev.brimloplayer.playback-sleep", platform::Qos::utility);
    return queue;
}

// Error codes reported when no operations exist: the same as a refusal.
constexpr int kNoOperations = -1;

std::string processName() {
    // Linux keeps at most 15 characters here; if the file can't be read the name stays empty.
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

}  // namespace

// The assertion's identifier, owned by the shared queue: only work queued
// there reads or writes it.
class QXPlaybackSleepController::QXPlaybackSleepAssertion {
public:
    explicit QXPlaybackSleepAssertion(std::optional<QXPlaybackSleepOperations> ops) : ops_(std::move(ops)) {}

    void create() {
        // Already held: a second create would overwrite the identifier, and the first assertion
        // could no longer be released.
        if (identifier_) return;
        std::uint32_t id = 0;
        // Both the optional and the function inside it may be empty, and calling an empty
        // std::function throws.
        const int result = ops_ && ops_->create ? ops_->create(assertionName(), &id) : kNoOperations;
        if (result != 0) {
            // A desktop without a screen-saver service refuses every time:
            // said once per run, then only in debug mode.
            static std::atomic<bool> told{false};
            if (!told.exchange(true)) platform::log::printf("[PlaybackSleep] Could not prevent idle display sleep: %d", result);
            else platform::log::debug("[PlaybackSleep] Could not prevent idle display sleep: %d", result);
            return;
        }
        identifier_ = id;
    }

    void release() {
        if (!identifier_) return;
        const std::uint32_t id = *identifier_;
        // Forgotten before the result is known, so a failed release is logged but not tried again,
        // and a later create() takes a new assertion.
        identifier_.reset();
        const int result = ops_ && ops_->release ? ops_->release(id) : kNoOperations;
        if (result != 0) platform::log::printf("[PlaybackSleep] Could not release idle display sleep assertion: %d", result);
    }

private:
    const std::optional<QXPlaybackSleepOperations> ops_;
    std::optional<std::uint32_t> identifier_;  // queue only
};

QXPlaybackSleepController::QXPlaybackSleepController(std::optional<QXPlaybackSleepOperations> operations) {
    if (!operations) {
        std::lock_guard lock(defaultsMutex());
        // Copied at construction: operations installed later do not reach this controller.
        operations = defaultOperations();
    }
    assertion_ = std::make_shared<QXPlaybackSleepAssertion>(std::move(operations));
}

QXPlaybackSleepController::~QXPlaybackSleepController() { setActive(false); }

void QXPlaybackSleepController::setActive(bool active) {
    // The block holds the shared pointer and not this, so the release queued by the destructor
    // still runs on a live object.
    sleepQueue()->async([assertion = assertion_, active] {
        if (active) assertion->create();
        else assertion->release();
    });
}

void QXPlaybackSleepController::waitUntilIdle() const { sleepQueue()->sync([] {}); }

std::string QXPlaybackSleepController::assertionName() {
    std::string name;
    for (const char* key : {"CFBundleDisplayName", "CFBundleName"}) {
        const auto value = platform::Bundle::main().objectForInfoDictionaryKey(key);
        if (value && value->asString() && !value->asString()->empty()) {
            name = *value->asString();
            break;
        }
    }
    if (name.empty()) name = processName();
    return name + " video playback";
}

void QXPlaybackSleepController::installDefaultOperations(QXPlaybackSleepOperations operations) {
    std::lock_guard lock(defaultsMutex());
    defaultOperations() = std::move(operations);
}
