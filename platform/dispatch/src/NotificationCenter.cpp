/*
 * Delivers posted notifications to the observers that match by name and object, either directly on
 * the posting thread or through the observer's queue. post picks its targets under the lock and
 * calls them with it released; deliver checks for removal again just before the callback, so a
 * removal in between takes effect. deliver also counts the callbacks in progress, and
 * removeObserver waits on that count, so once it returns no other thread is still inside the
 * callback.
 */
#include "platform/NotificationCenter.hpp"
#include "platform/ThreadSafety.hpp"

#include <algorithm>
#include <thread>
#include <vector>

namespace platform {

struct NotificationCenter::Observer {
    Token token = 0;
    std::string name;
    const void* object = nullptr;
    QueuePtr queue;
    std::shared_ptr<Callback> callback;
    // Set under the lock by removeObserver; a delivery picked or queued earlier sees it and
    // returns without calling.
    bool removed = false;
    int inFlight = 0;
    // One entry per call in progress, so a thread that delivers to the same observer from inside
    // its callback appears twice.
    std::vector<std::thread::id> runningOn;  // threads inside the callback now
};

// Held through shared_ptr so that a delivery still waiting on a queue can lock mu after the center
// itself is gone.
struct NotificationCenter::Shared {
    platform::Mutex mu;
    platform::ConditionVariable cv;
    std::unordered_map<Token, std::shared_ptr<Observer>> observers GUARDED_BY(mu);
    Token nextToken GUARDED_BY(mu) = 1;

    // Runs the observer's callback unless it has been removed meanwhile.
    static void deliver(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Observer>& observer,
                        const std::shared_ptr<const Notification>& note) {
        std::shared_ptr<Callback> callback;
        {
            platform::MutexLock lk(shared->mu);
            if (observer->removed) return;
            ++observer->inFlight;
            observer->runningOn.push_back(std::this_thread::get_id());
            // This reference keeps the function alive during the unlocked call below.
            callback = observer->callback;
        }
        (*callback)(*note);
        {
            platform::MutexLock lk(shared->mu);
            --observer->inFlight;
            auto& running = observer->runningOn;
            // Erases a single entry, so a nested delivery on this thread leaves the outer call's
            // entry in place.
            for (auto it = running.begin(); it != running.end(); ++it) {
                if (*it == std::this_thread::get_id()) {
                    running.erase(it);
                    break;
                }
            }
        }
        shared->cv.notifyAll();
    }
};

NotificationCenter::NotificationCenter() : shared_(std::make_shared<Shared>()) {}

NotificationCenter::~NotificationCenter() {
    // Tokens are collected first because removeObserver takes the same lock and erases from the
    // map walked here.
    std::vector<Token> tokens;
    {
        platform::MutexLock lk(shared_->mu);
        for (auto& [token, observer] : shared_->observers) tokens.push_back(token);
    }
    for (Token token : tokens) removeObserver(token);
}

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter* center = new NotificationCenter();
    return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(std::string name, const void* object, QueuePtr queue,
                                                          Callback callback) {
    // Tokens start at 1, so 0 matches no observer and passing it to removeObserver does nothing.
    if (!callback) return 0;
    auto observer = std::make_shared<Observer>();
    observer->name = std::move(name);
    observer->object = object;
    observer->queue = std::move(queue);
    observer->callback = std::make_shared<Callback>(std::move(callback));
    platform::MutexLock lk(shared_->mu);
    observer->token = shared_->nextToken++;
    shared_->observers.emplace(observer->token, observer);
    return observer->token;
}

void NotificationCenter::removeObserver(Token token) {
    std::shared_ptr<Callback> callback;  // released outside the lock
    platform::UniqueMutexLock lk(shared_->mu);
    auto it = shared_->observers.find(token);
    if (it == shared_->observers.end()) return;
    std::shared_ptr<Observer> observer = it->second;
    shared_->observers.erase(it);
    observer->removed = true;
    // Wait for callbacks running on other threads; one running on this thread
    // is the caller itself.
    const auto self = std::this_thread::get_id();
    ScopedBlockingWait blocking;
    shared_->cv.wait(lk, [&] {
        int others = observer->inFlight;
        for (auto id : observer->runningOn)
            if (id == self) --others;
        return others == 0;
    });
    // The count is above zero here when a callback removes its own observer. The function then
    // stays with the observer and goes away with the last reference to it.
    if (observer->inFlight == 0) callback = std::move(observer->callback);
}

void NotificationCenter::post(std::string name, const void* object, std::map<std::string, std::any> userInfo) {
    auto note = std::make_shared<Notification>();
    note->name = std::move(name);
    note->object = object;
    note->userInfo = std::move(userInfo);
    std::vector<std::shared_ptr<Observer>> targets;
    {
        platform::MutexLock lk(shared_->mu);
        for (auto& [token, observer] : shared_->observers) {
            // An empty observer name matches any notification name, and a null observer object
            // matches any object; when both are set, both must match.
            if (!observer->name.empty() && observer->name != note->name) continue;
            if (observer->object != nullptr && observer->object != note->object) continue;
            targets.push_back(observer);
        }
    }
    // Deliveries follow registration order.
    std::sort(targets.begin(), targets.end(), [](const auto& a, const auto& b) { return a->token < b->token; });
    std::shared_ptr<const Notification> shared = note;
    // This is a snapshot: an observer added by one of these callbacks does not get this
    // notification.
    for (auto& observer : targets) {
        // Without a queue the callback runs before post returns. The lock is not held, so it may
        // post, add or remove observers.
        if (!observer->queue) {
            Shared::deliver(shared_, observer, shared);
            continue;
        }
        observer->queue->async([center = shared_, observer, shared] { Shared::deliver(center, observer, shared); });
    }
}

NotificationCenter::Registration NotificationCenter::observe(std::string name, const void* object, QueuePtr queue,
                                                             Callback callback) {
    return Registration(this, addObserver(std::move(name), object, std::move(queue), std::move(callback)));
}

}  // namespace platform
