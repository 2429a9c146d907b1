/*
 * Keeps recent plays and resume positions in the user defaults. Each change to the list loads it
 * whole, edits the copy and writes it back, then queues a change notification on the main queue.
 * Positions live under one key per path, and a separate order list decides which of them are
 * dropped once there are too many. Playback progress enters through saveProgress, which updates
 * the position first and then the list or the order. resumePosition reads the other way and weighs
 * a checkpoint, the stored position and the list entry against each other.
 */
#include "recents/RecentPlays.hpp"

#include "recents/RecentPath.hpp"
#include "recents/RecentPlayCoding.hpp"
#include "support/AppNotificationNames.hpp"

#include "platform/DispatchQueue.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/NotificationCenter.hpp"
#include "platform/Url.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace {

// Both limits must be met. They meet at 800 s, where 15 % is 120 s: for longer files the seconds
// decide, for shorter ones the fraction.
constexpr double kNearEndSeconds = 120.0;
constexpr double kNearEndFraction = 0.85;

double secondsSince1970() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// compare clamps the length, so a text shorter than the prefix is simply unequal.
bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Equality is canonical, so a composed and a decomposed spelling of one name both go.
void eraseAll(std::vector<std::string>& order, const std::string& path) {
    std::erase_if(order, [&](const std::string& p) { return recentPathsEqual(p, path); });
}

void storeOrder(const std::vector<std::string>& order, platform::UserDefaults& defaults) {
    platform::DefaultsValue::Array array;
    array.reserve(order.size());
    for (const std::string& p : order) array.emplace_back(p);
    defaults.set(RecentPlays::kPositionOrderKey, platform::DefaultsValue(std::move(array)));
}

}  // namespace

bool RecentPlays::isDoneForResume(double position, double duration) {
    // An unknown length never counts as done, so such a file keeps its position however far it was
    // played.
    if (!std::isfinite(duration) || !(duration > 0)) return false;
    // With 900 of 1000 s played, 100 s remain and the fraction is 0.9: done. With 500 of 600 s,
    // 100 s remain but the fraction is 0.83: not done. A NaN position fails both comparisons and
    // gives false, so callers test for finite values themselves.
    return duration - position < kNearEndSeconds && position / duration > kNearEndFraction;
}

std::string RecentPlays::positionKey(const std::string& path) { return kPositionKeyPrefix + path; }

std::vector<RecentPlay> RecentPlays::loadEntries(const platform::UserDefaults& defaults) {
    const auto data = defaults.dataForKey(kRecentKey);
    if (!data) return {};
    auto list = decodeRecentPlays(*data);
    // An undecodable list reads as empty, so the next successful save, for instance by recordPlay,
    // replaces it.
    if (!list) return {};
    std::stable_sort(list->begin(), list->end(),
                     [](const RecentPlay& a, const RecentPlay& b) { return a.lastPlayedAt > b.lastPlayedAt; });
    // The list sits inside the optional, so without the explicit move it would be copied.
    return std::move(*list);
}

void RecentPlays::saveEntries(const std::vector<RecentPlay>& list, platform::UserDefaults& defaults) {
    if (auto data = encodeRecentPlays(list))
        defaults.set(kRecentKey, platform::DefaultsValue(std::move(*data)));
    else
        platform::log::debug("recents: the recent list could not be encoded; the stored list stays");
    // Queued after the write, so an observer that reloads the list sees the new value.
    schedulePostChanged();
}

void RecentPlays::removeEntry(const std::string& path, platform::UserDefaults& defaults) {
    auto list = loadEntries(defaults);
    std::erase_if(list, [&](const RecentPlay& play) { return recentPathsEqual(play.path, path); });
    saveEntries(list, defaults);
}

void RecentPlays::clearAll(platform::UserDefaults& defaults) {
    defaults.removeObjectForKey(kRecentKey);
    schedulePostChanged();
}

void RecentPlays::storeResumePosition(const std::string& path, double position, double duration,
                                      platform::UserDefaults& defaults) {
    const std::string key = positionKey(path);
    // The finite test is needed beside the resume rule, which answers false for NaN. With an
    // unknown duration every finite position is stored.
    if (!std::isfinite(position) || isDoneForResume(position, duration))
        defaults.removeObjectForKey(key);
    else
        defaults.set(key, platform::DefaultsValue(position));
}

void RecentPlays::notePositionOrder(const std::string& path, platform::UserDefaults& defaults) {
    std::vector<std::string> order;
    if (auto stored = defaults.stringArrayForKey(kPositionOrderKey))
        order = std::move(*stored);
    else
        order = rebuildPositionOrder(defaults);
    // Erasing first keeps the path in the order once. At index 0 it is also out of reach of the
    // trim that follows.
    eraseAll(order, path);
    order.insert(order.begin(), path);
    storeOrder(trimPositionOrder(std::move(order), defaults), defaults);
}

std::optional<double> RecentPlays::resumePosition(const std::string& path,
                                                  const std::optional<QXResumeCheckpoint>& checkpoint,
                                                  const platform::UserDefaults& defaults) {
    // A checkpoint is final even when it is rejected: one at 1.5 s gives none although 900 s may
    // be stored.
    if (checkpoint) {
        const double position = checkpoint->position();
        if (!std::isfinite(position)) return std::nullopt;
        if (position > kMinimumResumeSeconds && !isDoneForResume(position, checkpoint->duration())) return position;
        return std::nullopt;
    }
    // doubleForKey answers only for numbers: any other kind counts as absent.
    const std::optional<double> stored = defaults.doubleForKey(positionKey(path));

    // The recent entry may know better: a play that ended after the last
    // periodic save still has a stale position stored.
    const auto list = loadEntries(defaults);
    const auto entry =
        std::find_if(list.begin(), list.end(), [&](const RecentPlay& play) { return recentPathsEqual(play.path, path); });
    // Example: 500 s is stored, but the entry says 950 of 1000 s. The entry is done, so the answer
    // is none and the stale 500 s is not offered.
    if (entry != list.end() && std::isfinite(entry->position) && isDoneForResume(entry->position, entry->duration))
        return std::nullopt;

    if (stored && std::isfinite(*stored) && *stored > kMinimumResumeSeconds) return stored;
    return std::nullopt;
}

void RecentPlays::renameFile(const std::string& oldPath, const std::string& newPath, const std::string& newTitle,
                             platform::UserDefaults& defaults) {
    // Past this point the two paths differ, which the steps below rely on: erasing the new path's
    // entries can't remove the old one's.
    if (recentPathsEqual(oldPath, newPath)) return;

    auto list = loadEntries(defaults);
    const auto isOld = [&](const RecentPlay& play) { return recentPathsEqual(play.path, oldPath); };
    if (std::any_of(list.begin(), list.end(), isOld)) {
        // An entry already listed under the new path would become a duplicate. The search for the
        // old entry comes after this erase, which invalidates iterators, and still finds it.
        std::erase_if(list, [&](const RecentPlay& play) { return recentPathsEqual(play.path, newPath); });
        auto entry = std::find_if(list.begin(), list.end(), isOld);
        entry->path = newPath;
        entry->title = newTitle;
        saveEntries(list, defaults);
    }

    const std::string oldKey = positionKey(oldPath);
    // Without a stored value under the old path, a position already held by the new path stays.
    // Otherwise it is overwritten.
    if (auto value = defaults.objectForKey(oldKey)) {
        // Moved as it is, whatever its kind. The old key goes only once the
        // new one holds the value, so a refused write loses nothing.
        if (defaults.set(positionKey(newPath), *value)) {
            defaults.removeObjectForKey(oldKey);
            forgetPositionOrder(oldPath, defaults);
            notePositionOrder(newPath, defaults);
        }
    }
}

void RecentPlays::recordPlay(const std::string& path, const std::string& title, double position, double duration,
                             platform::UserDefaults& defaults) {
    auto list = loadEntries(defaults);
    std::erase_if(list, [&](const RecentPlay& play) { return recentPathsEqual(play.path, path); });
    list.insert(list.begin(), RecentPlay{path, title, position, duration, secondsSince1970()});
    // The list came sorted newest first, so the cut drops the oldest play. The resume position of
    // that file stays.
    if (list.size() > kMaxEntries) list.resize(kMaxEntries);
    saveEntries(list, defaults);
    notePositionOrder(path, defaults);
}

void RecentPlays::saveProgress(const std::string& path, const std::string& title, double position, double duration,
                               platform::UserDefaults& defaults) {
    storeResumePosition(path, position, duration, defaults);
    // Progress alone never adds a file to the list, so an entry removed during playback is not
    // brought back by the next save.
    const auto list = loadEntries(defaults);
    const bool listed =
        std::any_of(list.begin(), list.end(), [&](const RecentPlay& play) { return recentPathsEqual(play.path, path); });
    // recordPlay notes the position order itself, so only the other branch has to.
    if (listed)
        recordPlay(path, title.empty() ? platform::Url::fileURL(path).lastPathComponent() : title, position, duration,
                   defaults);
    else
        notePositionOrder(path, defaults);
}

void RecentPlays::clearHistory(platform::UserDefaults& defaults) {
    // One write for the whole history: hundreds of resume positions would
    // otherwise each rewrite the file.
    std::vector<std::string> keys;
    for (const auto& [key, value] : defaults.dictionaryRepresentation())
        if (startsWith(key, kPositionKeyPrefix)) keys.push_back(key);
    keys.push_back(kPositionOrderKey);
    keys.push_back(kRecentKey);
    defaults.removeObjectsForKeys(keys);
    schedulePostChanged();
    defaults.synchronize();
}

std::vector<std::string> RecentPlays::rebuildPositionOrder(const platform::UserDefaults& defaults) {
    std::vector<std::string> order;
    const std::size_t prefixLength = std::strlen(kPositionKeyPrefix);
    // "qx.posOrder" does not begin with "qx.pos." and is never taken.
    for (const auto& [key, value] : defaults.dictionaryRepresentation())
        if (startsWith(key, kPositionKeyPrefix)) order.push_back(key.substr(prefixLength));
    return order;
}

std::vector<std::string> RecentPlays::trimPositionOrder(std::vector<std::string> order,
                                                        platform::UserDefaults& defaults) {
    // At 400 paths nothing happens. With 401, only the last path loses its position.
    if (order.size() <= kMaxRememberedPositions) return order;
    const auto keptEnd = order.begin() + static_cast<std::ptrdiff_t>(kMaxRememberedPositions);
    std::vector<std::string> dropped;
    for (auto it = keptEnd; it != order.end(); ++it) {
        // A damaged order may hold a path twice; its position stays while
        // the path is still among those kept.
        if (std::find(order.begin(), keptEnd, *it) != keptEnd) continue;
        dropped.push_back(positionKey(*it));
    }
    // Only the positions are removed in the defaults here; storing the shortened order is left to
    // the caller.
    defaults.removeObjectsForKeys(dropped);
    order.erase(keptEnd, order.end());
    return order;
}

void RecentPlays::forgetPositionOrder(const std::string& path, platform::UserDefaults& defaults) {
    auto order = defaults.stringArrayForKey(kPositionOrderKey);
    // A missing order is not created here; notePositionOrder rebuilds it from the keys when it is
    // next needed.
    if (!order) return;
    eraseAll(*order, path);
    storeOrder(*order, defaults);
}

void RecentPlays::postChanged() {
    if (!platform::isMainThread()) {
        schedulePostChanged();
        return;
    }
    platform::NotificationCenter::defaultCenter().post(kRecentPlaysChangedNotification);
}

void RecentPlays::schedulePostChanged() {
    // Queued even from the main thread, so observers do not run inside the store operation that
    // caused the change.
    platform::mainQueue()->async([] { postChanged(); });
}
