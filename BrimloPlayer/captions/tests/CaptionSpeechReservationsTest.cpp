/*
 * Checks how leases on speech locales share the entries of a system reservation list. A scripted
 * inventory stands behind the three backend calls that list, reserve and release, and each test
 * then compares the owned entries, aliases and leases with what the inventory saw. An entry is
 * given back only if a lease caused it to appear, and only when its last user ends. The threaded
 * tests check that callers pass one at a time and in order.
 */
#include "captions/CaptionModel.hpp"
#include "captions/CaptionSpeechReservations.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Owned = CaptionSpeechReservations::Owned;
using Lease = CaptionSpeechReservations::Lease;
using namespace std::chrono_literals;

// A scripted asset inventory: reserving "en_US" lists "X" (the system's own
// spelling); the answers and failures are set by each test.
struct Inventory {
    std::mutex lock;
    std::vector<std::string> list;
    // What a reserve call returns when it does not fail. It is set apart from the list, so a test
    // can combine either answer with a list that grows or stays the same.
    bool answer = true;
    bool failNext = false;
    std::vector<std::string> released;
    std::atomic<int> reserveCalls{0};
    std::function<void()> duringReserve;

    // The callbacks keep a pointer to this object, so the tests declare the inventory before the
    // reservations and it is destroyed after them.
    CaptionSpeechReservations::Backend backend() {
        return {
            [this] {
                std::lock_guard g(lock);
                return list;
            },
            [this](const std::string&) -> std::variant<bool, platform::Error> {
                ++reserveCalls;
                // The hook runs before the lock is taken, so a test can hold a caller inside a
                // reserve call while the list stays readable.
                if (duringReserve) duringReserve();
                std::lock_guard g(lock);
                if (failNext) {
                    failNext = false;
                    return platform::Error{"test.inventory", 7, "no", {}};
                }
                if (std::find(list.begin(), list.end(), "X") == list.end()) list.push_back("X");
                return answer;
            },
            [this](const std::string& locale) {
                std::lock_guard g(lock);
                released.push_back(locale);
                std::erase(list, locale);
            },
        };
    }
};

Lease leaseOf(const std::variant<Lease, platform::Error>& v) {
    EXPECT_TRUE(std::holds_alternative<Lease>(v));
    // A failed check above does not stop the test, but this call throws when the variant holds an
    // error.
    return std::get<Lease>(v);
}

}  // namespace

TEST(CaptionSpeechReservations, AFirstLeaseOwnsTheAddedIdentifierAndItsEndReleasesIt) {
    Inventory inv;
    CaptionSpeechReservations r(inv.backend());
    auto lease = leaseOf(r.acquireLease(CaptionLocale("en_US")));
    EXPECT_EQ(lease.id.size(), 36u);
    // Ownership comes from comparing the list before and after the reserve call: X is new, so it
    // is owned under that spelling with one user. The alias keeps the link from the requested
    // en_US to X.
    EXPECT_EQ(r.owned(), (std::map<std::string, Owned>{{"X", {"X", 1}}}));
    EXPECT_EQ(r.aliases(), (std::map<std::string, std::set<std::string>>{{"en_US", {"X"}}}));
    r.releaseLease(lease);
    EXPECT_EQ(inv.released, std::vector<std::string>{"X"});
    EXPECT_TRUE(r.owned().empty());
    EXPECT_TRUE(r.aliases().empty());
    EXPECT_TRUE(r.leases().empty());
    r.releaseLease(lease);  // twice: nothing more
    r.releaseLease(Lease{"unknown"});
    EXPECT_EQ(inv.released.size(), 1u);
}

// The second reserve adds nothing to the list and answers false, so only the alias from en_US
// leads to X and its count goes from 1 to 2. Ending the first lease must then leave the entry in
// place.
TEST(CaptionSpeechReservations, ASecondLeaseSharesTheReservationThroughTheAlias) {
    Inventory inv;
    CaptionSpeechReservations r(inv.backend());
    auto first = leaseOf(r.acquireLease(CaptionLocale("en_US")));
    inv.answer = false;  // already on the list
    auto second = leaseOf(r.acquireLease(CaptionLocale("en_US")));
    EXPECT_EQ(r.owned().at("X").users, 2);
    r.releaseLease(first);
    EXPECT_TRUE(inv.released.empty());
    EXPECT_EQ(r.owned().at("X").users, 1);
    r.releaseLease(second);
    EXPECT_EQ(inv.released, std::vector<std::string>{"X"});
}

// The reserve call answers true here, yet X was on the list before, so the lease is valid but
// holds nothing. Going by the answer alone would release an entry that someone else made.
TEST(CaptionSpeechReservations, ALocaleReservedBeforeUsIsNeverReleased) {
    Inventory inv;
    inv.list = {"X"};
    CaptionSpeechReservations r(inv.backend());
    auto lease = leaseOf(r.acquireLease(CaptionLocale("en_US")));
    EXPECT_TRUE(r.owned().empty());
    EXPECT_EQ(r.leases().at(lease.id), std::set<std::string>{});
    r.releaseLease(lease);
    EXPECT_TRUE(inv.released.empty());
    EXPECT_EQ(inv.list, std::vector<std::string>{"X"});
}

TEST(CaptionSpeechReservations, AReserveFailureIsPassedOnAndLeavesNoTrace) {
    Inventory inv;
    inv.failNext = true;
    CaptionSpeechReservations r(inv.backend());
    auto failed = r.acquireLease(CaptionLocale("en_US"));
    ASSERT_TRUE(std::holds_alternative<platform::Error>(failed));
    EXPECT_EQ(std::get<platform::Error>(failed).code, 7);
    EXPECT_TRUE(r.owned().empty() && r.aliases().empty() && r.leases().empty());
    auto lease = leaseOf(r.acquireLease(CaptionLocale("en_US")));
    EXPECT_EQ(r.owned().at("X").users, 1);
    r.releaseLease(lease);
}

TEST(CaptionSpeechReservations, CancelledCallersFailWithoutTouchingTheInventory) {
    Inventory inv;
    CaptionSpeechReservations r(inv.backend());
    std::stop_source stop;
    stop.request_stop();
    auto early = r.acquireLease(CaptionLocale("en_US"), stop.get_token());
    ASSERT_TRUE(std::holds_alternative<platform::Error>(early));
    EXPECT_TRUE(isCaptionCancellation(std::get<platform::Error>(early)));

    // A caller stopped while it waits at the gate gets its turn, then fails,
    // and the gate passes on to the next one.
    std::atomic<bool> holderIn{false};
    std::atomic<bool> letGo{false};
    // Keeps the first caller inside its reserve call, and so in possession of the gate, until the
    // waiter has queued and been stopped.
    inv.duringReserve = [&] {
        holderIn = true;
        while (!letGo) std::this_thread::sleep_for(1ms);
    };
    std::optional<std::variant<Lease, platform::Error>> holder, waiter, last;
    std::thread a([&] { holder = r.acquireLease(CaptionLocale("en_US")); });
    while (!holderIn) std::this_thread::sleep_for(1ms);
    std::stop_source waiterStop;
    std::thread b([&] { waiter = r.acquireLease(CaptionLocale("en_US"), waiterStop.get_token()); });
    while (r.callersAtGateForTesting() < 2) std::this_thread::sleep_for(1ms);
    waiterStop.request_stop();
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(waiter.has_value()) << "the waiter keeps its place in the queue";
    inv.duringReserve = nullptr;
    letGo = true;
    a.join();
    b.join();
    std::thread c([&] { last = r.acquireLease(CaptionLocale("en_US")); });
    c.join();
    ASSERT_TRUE(std::holds_alternative<platform::Error>(*waiter));
    EXPECT_TRUE(isCaptionCancellation(std::get<platform::Error>(*waiter)));
    // The holder and the last caller made these two calls; the early and the stopped caller never
    // reached the inventory.
    EXPECT_EQ(inv.reserveCalls, 2);
    // X was listed by then: the last lease holds nothing of it.
    EXPECT_EQ(r.owned().at("X").users, 1);
    r.releaseLease(std::get<Lease>(*holder));
    r.releaseLease(std::get<Lease>(*last));
    EXPECT_EQ(inv.released, std::vector<std::string>{"X"});
}

// The backend is given only a locale, so the hook learns from this variable which thread it runs
// on.
thread_local int gCaller = -1;

TEST(CaptionSpeechReservations, OperationsRunInTheOrderTheyReachedTheGate) {
    Inventory inv;
    std::mutex orderLock;
    std::vector<int> order;
    std::atomic<bool> letGo{false};
    inv.duringReserve = [&] {
        // Only caller 0 waits, which lets the other three line up at the gate before any number is
        // recorded.
        if (gCaller == 0)
            while (!letGo) std::this_thread::sleep_for(1ms);
        std::lock_guard g(orderLock);
        order.push_back(gCaller);
    };
    CaptionSpeechReservations r(inv.backend());
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            gCaller = i;
            auto lease = r.acquireLease(CaptionLocale("en_US"));
            EXPECT_TRUE(std::holds_alternative<Lease>(lease));
        });
        // The next caller reaches the gate only after this one queued there.
        std::this_thread::sleep_for(i == 0 ? 50ms : 30ms);
    }
    letGo = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}
