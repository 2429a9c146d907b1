// Decides, for each error the engine reports, between an empty state inside the
// window, an alert, or nothing yet. Engine errors often arrive before the core
// enters its failed state, and a later, more precise error may refine a reason
// already on screen; the tracker remembers which reason is pending and which is
// shown. The window owns one; main thread; plain value.
#pragma once

#include "player/PlayerFailureReason.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {
struct Error;
}

// What the window does with one reported error.
struct PlayerFailureAction {
    enum class Kind : std::uint8_t {
        rememberPending,  // terminal, before the empty state shows: show `reason` when it does
        upgradeShown,     // terminal, while the empty state shows: show it again with `reason`
        none,             // marked not terminal
        alert,            // a URL error or an error without a terminal mark
    };
    Kind kind = Kind::none;
    PlayerFailureReason reason = PlayerFailureReason::generic;  // meaningful for the first two kinds

    static PlayerFailureAction rememberPending(PlayerFailureReason r) { return {Kind::rememberPending, r}; }
    static PlayerFailureAction upgradeShown(PlayerFailureReason r) { return {Kind::upgradeShown, r}; }
    static PlayerFailureAction none() { return {Kind::none, PlayerFailureReason::generic}; }
    static PlayerFailureAction alert() { return {Kind::alert, PlayerFailureReason::generic}; }

    // Same kind and, for the two kinds that carry one, the same reason.
    bool operator==(const PlayerFailureAction& other) const {
        if (kind != other.kind) return false;
        return (kind != Kind::rememberPending && kind != Kind::upgradeShown) || reason == other.reason;
    }
};

// The three facts the tracker needs from an engine error.
struct PlayerFailureReport {
    std::string domain;
    std::optional<std::string> diagnosis;  // only when the diagnosis entry is a string
    std::optional<bool> terminal;          // only when the terminal entry is a number (Boolean included)

    static PlayerFailureReport fromError(const platform::Error& error);
};

struct PlayerFailureTracker {
    std::optional<PlayerFailureReason> pending;  // terminal error seen, no empty state shown yet
    std::optional<PlayerFailureReason> shown;    // the reason of the empty state on screen

    // The decision for one error; updates the tracker for terminal errors.
    PlayerFailureAction registerError(std::string_view domain, std::optional<std::string_view> diagnosis,
                                      std::optional<bool> terminal);
    PlayerFailureAction registerError(const PlayerFailureReport& report);

    // The reason the empty state shows now: the pending one, else generic; it
    // becomes the shown reason and nothing is pending afterwards.
    PlayerFailureReason promotePending();

    void reset() {
        pending.reset();
        shown.reset();
    }

    bool operator==(const PlayerFailureTracker&) const = default;
};
