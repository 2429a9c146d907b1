/*
 * Shares the platform's speech locale reservations among leases by counting users. acquireLease()
 * compares the reserved ids before and after its request to learn which were added, and
 * releaseLease() gives an id back when its last lease ends. Both run between beginChange() and
 * endChange(), which admit one change at a time, while lock_ guards the maps and is not held
 * during backend calls. Ids that were already reserved are not taken over.
 */
#include "captions/CaptionSpeechReservations.hpp"

#include "captions/CaptionModel.hpp"
#include "platform/SpeechAssetInventory.hpp"
#include "platform/Uuid.hpp"

#include <algorithm>

CaptionSpeechReservations& CaptionSpeechReservations::shared() {
    // Never deleted, so it stays usable while other static objects are destroyed at exit.
    static auto* instance = new CaptionSpeechReservations(Backend{
        [] { return platform::speech::AssetInventory::reservedLocales(); },
        [](const std::string& locale) { return platform::speech::AssetInventory::reserve(locale); },
        [](const std::string& locale) { platform::speech::AssetInventory::release(locale); },
    });
    return *instance;
}

CaptionSpeechReservations::CaptionSpeechReservations(Backend backend) : backend_(std::move(backend)) {}

// Turns go in order of arrival. Every path must reach endChange() once, or later callers wait
// forever.
void CaptionSpeechReservations::beginChange() {
    std::unique_lock guard(lock_);
    const std::uint64_t ticket = nextTicket_++;
    gateTurn_.wait(guard, [&] { return servingTicket_ == ticket; });
}

void CaptionSpeechReservations::endChange() {
    {
        std::lock_guard guard(lock_);
        ++servingTicket_;
    }
    // Wakes all, since notify_one could pick a waiter whose ticket is not next.
    gateTurn_.notify_all();
}

std::variant<CaptionSpeechReservations::Lease, platform::Error> CaptionSpeechReservations::acquireLease(
    const CaptionLocale& locale, std::stop_token stop) {
    if (stop.stop_requested()) return captionCancellationError();
    beginChange();
    // The wait ignores the stop token, so it is tested again before the backend is touched.
    if (stop.stop_requested()) {
        endChange();
        return captionCancellationError();
    }
    const std::string requested = locale.identifier();
    std::set<std::string> before;
    for (const auto& id : backend_.reserved()) before.insert(id);
    auto answer = backend_.reserve(requested);
    if (auto* error = std::get_if<platform::Error>(&answer)) {
        endChange();
        return *error;
    }
    const bool ok = std::get<bool>(answer);
    const auto after = backend_.reserved();

    Lease lease{platform::randomUuidString()};
    {
        std::lock_guard guard(lock_);
        if (ok) {
            // The added ids may be spelled differently from the request, so the alias records
            // which belong to it.
            std::set<std::string> addedIDs;
            for (const auto& id : after)
                if (!before.contains(id)) addedIDs.insert(id);
            for (const auto& id : after)
                if (addedIDs.contains(id)) owned_[id] = Owned{id, 0};
            aliases_[requested] = addedIDs;
        }
        // After a false answer an earlier alias still applies: with "en" mapped to "en-US" at 1
        // user, this lease makes it 2.
        std::set<std::string> ids;
        if (auto alias = aliases_.find(requested); alias != aliases_.end()) {
            for (const auto& id : alias->second)
                if (owned_.contains(id)) ids.insert(id);
        } else if (owned_.contains(requested)) {
            ids.insert(requested);
        } else {
            // Nothing ties the request to one id, so the lease holds every owned id that was
            // reserved before the call.
            for (const auto& [id, _] : owned_)
                if (before.contains(id)) ids.insert(id);
        }
        for (const auto& id : ids) ++owned_[id].users;
        leases_[lease.id] = std::move(ids);
    }
    endChange();
    return lease;
}

void CaptionSpeechReservations::releaseLease(const Lease& lease) {
    beginChange();
    std::set<std::string> held;
    bool recorded = false;
    {
        std::lock_guard guard(lock_);
        // An unknown or already released lease has no record, and the call changes nothing.
        if (auto it = leases_.find(lease.id); it != leases_.end()) {
            held = std::move(it->second);
            leases_.erase(it);
            recorded = true;
        }
    }
    if (recorded) {
        for (const auto& id : held) {
            std::optional<std::string> toRelease;
            {
                std::lock_guard guard(lock_);
                auto it = owned_.find(id);
                if (it == owned_.end()) continue;
                // At 2 users the count drops to 1 and the locale stays; at 1 the entry goes and
                // the backend call follows outside the lock.
                if (it->second.users <= 1) {
                    toRelease = it->second.locale;
                    owned_.erase(it);
                } else {
                    --it->second.users;
                }
            }
            if (toRelease) backend_.release(*toRelease);
        }
        std::lock_guard guard(lock_);
        // Also drops an empty alias, since none_of is true for an empty set.
        std::erase_if(aliases_, [&](const auto& entry) {
            return std::none_of(entry.second.begin(), entry.second.end(),
                                [&](const std::string& id) { return owned_.contains(id); });
        });
    }
    endChange();
}

// Does not wait for a running change, so the copy may show a release half done.
std::map<std::string, CaptionSpeechReservations::Owned> CaptionSpeechReservations::owned() const {
    std::lock_guard guard(lock_);
    return owned_;
}
std::map<std::string, std::set<std::string>> CaptionSpeechReservations::aliases() const {
    std::lock_guard guard(lock_);
    return aliases_;
}
std::map<std::string, std::set<std::string>> CaptionSpeechReservations::leases() const {
    std::lock_guard guard(lock_);
    return leases_;
}
