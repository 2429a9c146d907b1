// The one owner of the speech asset reservations this process makes. A
// transcriber takes a lease on its locale before it prepares and hands it
// back when it finishes; leases on one locale share one reservation, counted
// by users, and a locale goes back to the system only when its last lease
// ends. Locales that were reserved before this process reserved them are
// never released by it.
//
// Threads: any thread. Acquisitions and releases pass one at a time, in the
// order they arrived, through the change gate (FIFO); the backend is called
// with the gate held and the field lock released. A caller stopped while
// waiting at the gate keeps its place, then fails with the cancellation error
// once it has the gate.
#pragma once

#include "captions/CaptionLanguage.hpp"
#include "platform/Error.hpp"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

class CaptionSpeechReservations {
public:
    struct Backend {
        std::function<std::vector<std::string>()> reserved;  // the system's reserved list, in its order
        std::function<std::variant<bool, platform::Error>(const std::string& locale)> reserve;
        std::function<void(const std::string& locale)> release;
    };
    struct Owned {
        std::string locale;  // as the system listed it
        std::int64_t users = 0;
        bool operator==(const Owned&) const = default;
    };
    struct Lease {
        std::string id;  // random, UUID form
        bool operator==(const Lease&) const = default;
    };

    // Backed by the speech asset inventory; lives for the process.
    static CaptionSpeechReservations& shared();
    explicit CaptionSpeechReservations(Backend backend);

    std::variant<Lease, platform::Error> acquireLease(const CaptionLocale& locale, std::stop_token stop = {});
    // Never fails; an unknown or already ended lease changes nothing.
    void releaseLease(const Lease& lease);

    // Snapshots, for tests and diagnostics.
    std::map<std::string, Owned> owned() const;
    std::map<std::string, std::set<std::string>> aliases() const;
    std::map<std::string, std::set<std::string>> leases() const;
    // Callers that hold the gate or wait at it.
    std::uint64_t callersAtGateForTesting() const {
        std::lock_guard g(lock_);
        return nextTicket_ - servingTicket_;
    }

private:
    void beginChange();
    void endChange();

    const Backend backend_;
    mutable std::mutex lock_;
    std::condition_variable gateTurn_;
    std::uint64_t nextTicket_ = 0;     // guarded by lock_
    std::uint64_t servingTicket_ = 0;  // guarded by lock_; the gate holder's ticket
    // Written only by the gate holder, under lock_.
    std::map<std::string, Owned> owned_;
    std::map<std::string, std::set<std::string>> aliases_;
    std::map<std::string, std::set<std::string>> leases_;
};
