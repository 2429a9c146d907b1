/*
 * Sorts engine errors into those for the empty state, those for an alert and those to ignore.
 * fromError extracts the facts from an error, registerError decides on them, and promotePending is
 * called when the empty state appears. Whether shown is set determines if a terminal error waits
 * in pending or replaces the reason on screen.
 */
#include "player/PlayerFailureTracker.hpp"

#include "platform/Error.hpp"

#include <BrimloPlayerZovudArod/QXPlayerErrors.hpp>

#include <type_traits>
#include <variant>

namespace {

// The engine's domain for a URL it cannot open at all.
constexpr std::string_view kURLErrorDomain = "QXURLError";

}  // namespace

PlayerFailureReport PlayerFailureReport::fromError(const platform::Error& error) {
    PlayerFailureReport report;
    report.domain = error.domain;
    if (auto it = error.userInfo.find(QXPlayerErrorDiagnosisKey); it != error.userInfo.end()) {
        if (const auto* text = std::get_if<std::string>(&it->second)) report.diagnosis = *text;
    }
    if (auto it = error.userInfo.find(QXPlayerErrorTerminalKey); it != error.userInfo.end()) {
        // A number counts by its truth value; a string such as "1" is no terminal mark.
        std::visit(
            [&report](const auto& value) {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, bool>) {
                    // Entries of other types match no branch and leave terminal unset, which
                    // registerError answers with an alert, not with none as for false.
                    report.terminal = value;
                } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>) {
                    report.terminal = value != 0;
                }
            },
            it->second);
    }
    return report;
}

PlayerFailureAction PlayerFailureTracker::registerError(std::string_view domain,
                                                        std::optional<std::string_view> diagnosis,
                                                        std::optional<bool> terminal) {
    // The URL checks come before the terminal mark, so even a terminal URL error gives an alert
    // and leaves pending and shown untouched.
    if (domain == kURLErrorDomain) return PlayerFailureAction::alert();
    if (diagnosis && *diagnosis == "url") return PlayerFailureAction::alert();
    if (!terminal) return PlayerFailureAction::alert();
    if (!*terminal) return PlayerFailureAction::none();
    const PlayerFailureReason reason = playerFailureReasonFromDiagnosis(diagnosis);
    if (!shown) {
        pending = reason;  // the last terminal error before the empty state wins
        return PlayerFailureAction::rememberPending(reason);
    }
    shown = reason;
    // From here on pending stays empty until reset, since terminal errors go straight to shown.
    return PlayerFailureAction::upgradeShown(reason);
}

PlayerFailureAction PlayerFailureTracker::registerError(const PlayerFailureReport& report) {
    std::optional<std::string_view> diagnosis;
    if (report.diagnosis) diagnosis = *report.diagnosis;
    return registerError(report.domain, diagnosis, report.terminal);
}

// Meant for one call per empty state: a second call without a reset finds nothing pending and
// replaces the shown reason with generic.
PlayerFailureReason PlayerFailureTracker::promotePending() {
    const PlayerFailureReason reason = pending.value_or(PlayerFailureReason::generic);
    pending.reset();
    shown = reason;
    return reason;
}
