/*
 * Keeps one process-wide list of granted location keys in memory and mirrors it to the user
 * defaults. Each public operation takes the list's lock, then goes through keysLocked, which loads
 * the stored array the first time. The helpers ending in "Locked" rely on the caller already
 * holding that lock and must not take it again.
 */
#include "folders/QXOpenPanelUsageTracker.hpp"

#include "platform/UserDefaults.hpp"

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace {

struct GrantedList {
    std::mutex lock;
    platform::UserDefaults* defaults = nullptr;  // guarded by lock; null: the standard store
    std::optional<std::vector<std::string>> keys;  // guarded by lock; loaded on first use
};

GrantedList& grantedList() {
    // Never destroyed: background lanes may still ask while the process exits.
    static GrantedList* list = new GrantedList();
    return *list;
}

platform::UserDefaults& storeLocked(GrantedList& list) {
    return list.defaults ? *list.defaults : platform::UserDefaults::standard();
}

std::vector<std::string>& keysLocked(GrantedList& list) {
    if (!list.keys) {
        std::vector<std::string> stored;
        // Anything but an array of strings reads as empty.
        if (auto value = storeLocked(list).stringArrayForKey(QXOpenPanelUsageTracker::kGrantedLocationsKey))
            stored = std::move(*value);
        // Keeps the newest 64 entries, which sit at the back. The shortened list reaches the store
        // only with the next change.
        if (stored.size() > QXOpenPanelUsageTracker::kMaxGrantedLocations)
            stored.erase(stored.begin(),
                         stored.end() - static_cast<std::ptrdiff_t>(QXOpenPanelUsageTracker::kMaxGrantedLocations));
        list.keys = std::move(stored);
    }
    return *list.keys;
}

void storeLocked(GrantedList& list, const std::vector<std::string>& keys) {
    platform::DefaultsValue::Array array;
    array.reserve(keys.size());
    for (const auto& key : keys) array.emplace_back(key);
    storeLocked(list).set(QXOpenPanelUsageTracker::kGrantedLocationsKey, platform::DefaultsValue(std::move(array)));
}

}  // namespace

bool QXOpenPanelUsageTracker::isGranted(const std::optional<QXAccessLocation>& location) {
    // No location means no protected place, so neither the lock nor the store is touched.
    if (!location) return true;
    auto& list = grantedList();
    std::lock_guard guard(list.lock);
    const auto& keys = keysLocked(list);
    return std::find(keys.begin(), keys.end(), location->key) != keys.end();
}

void QXOpenPanelUsageTracker::recordGrant(std::optional<int> outcomeErrno, const QXAccessLocation& location) {
    auto& list = grantedList();
    std::lock_guard guard(list.lock);
    auto& keys = keysLocked(list);
    if (!outcomeErrno) {
        // A repeated grant of the newest key changes nothing, so it skips the defaults write.
        if (!keys.empty() && keys.back() == location.key) return;
        std::erase(keys, location.key);
        keys.push_back(location.key);
        // With 64 keys held, a new one makes 65 and the single oldest, at the front, is dropped.
        if (keys.size() > kMaxGrantedLocations)
            keys.erase(keys.begin(), keys.end() - static_cast<std::ptrdiff_t>(kMaxGrantedLocations));
        storeLocked(list, keys);
        return;
    }
    if (*outcomeErrno != EPERM && *outcomeErrno != EACCES) return;
    // Refusals for keys not in the list cause no write.
    if (std::erase(keys, location.key) > 0) storeLocked(list, keys);
}

std::vector<std::string> QXOpenPanelUsageTracker::grantedKeys() {
    auto& list = grantedList();
    std::lock_guard guard(list.lock);
    return keysLocked(list);
}

void QXOpenPanelUsageTracker::resetForTesting(platform::UserDefaults* defaults) {
    auto& list = grantedList();
    std::lock_guard guard(list.lock);
    // Store and cache change under one lock, so the next load reads the new store.
    list.defaults = defaults;
    list.keys.reset();
}
