/*
 * Table-driven checks of how a player error becomes either something to show in the empty state,
 * an alert or nothing. An error is reduced to domain, diagnosis and terminal mark, and the tracker
 * turns these into an action while updating two optional reasons, one pending and one shown. A
 * terminal error is held as pending until promotePending moves it to shown; once a reason is
 * shown, later terminal errors replace it directly. The tests follow that path from the diagnosis
 * text and the text keys through single registrations to a whole open, fail and reopen cycle.
 */
#include "player/PlayerFailureTracker.hpp"

#include "platform/Error.hpp"

#include <BrimloPlayerZovudArod/QXPlayerErrors.hpp>
#include <gtest/gtest.h>

#include <vector>

using R = PlayerFailureReason;
using A = PlayerFailureAction;

// GoogleTest finds this overload by argument-dependent lookup and uses it in failure messages, so
// it has to stay outside the anonymous namespace below.
void PrintTo(const PlayerFailureAction& a, std::ostream* os) {
    // Indexed by the numeric value of the kind, so the names must keep the order of the
    // enumerators; a new kind without an entry here would read past the array. The reason is
    // printed for each kind, even where equality ignores it.
    constexpr const char* kinds[] = {"rememberPending", "upgradeShown", "none", "alert"};
    *os << kinds[static_cast<int>(a.kind)] << "(" << rawValue(a.reason) << ")";
}

namespace {

// Code and description are fixed because the tests vary only the domain and the info entries.
platform::Error engineError(std::string domain, std::map<std::string, platform::ErrorInfoValue> info) {
    return platform::Error{std::move(domain), -1, "description", std::move(info)};
}

}  // namespace

TEST(PlayerFailureReason, FromDiagnosis) {
    struct Row {
        std::optional<std::string_view> diagnosis;
        R reason;
    };
    // An absent, empty or unrecognised diagnosis ends as generic instead of failing, so a new
    // diagnosis string stays generic until it is mapped.
    const Row rows[] = {
        {std::nullopt, R::generic},
        {"zeroHead", R::incomplete},
        {"indexAtTail", R::incomplete},
        {"missingMetadata", R::incomplete},
        {"indexAtTailDownloading", R::waitingForDownload},
        {"noPlayableTrack", R::noPlayableTrack},
        {"decoderCreate", R::unsupported},
        {"decodeFailed", R::decodeFailed},
        {"openFailed", R::generic},
        {"doviMetadataUnsupported", R::generic},
        {"subtitleLoad", R::generic},
        {"", R::generic},
        {"ZeroHead", R::generic},       // exact case only
        {"decodeFailed ", R::generic},  // no trimming
    };
    for (const auto& r : rows) {
        // The diagnosis is dereferenced only when present; the first row has none.
        SCOPED_TRACE(r.diagnosis ? std::string(*r.diagnosis) : "absent");
        EXPECT_EQ(playerFailureReasonFromDiagnosis(r.diagnosis), r.reason);
    }
}

// Each reason must survive the round trip through its raw value. Only waitingForDownload has a
// title of its own, and its message key ends in waitingForIndex, so keys can't be built from the
// raw value.
TEST(PlayerFailureReason, RawValuesAndEmptyStateKeys) {
    struct Row {
        R reason;
        const char* raw;
        const char* title;
        const char* message;
    };
    const Row rows[] = {
        {R::incomplete, "incomplete", "emptyState.title", "emptyState.reason.incomplete"},
        {R::waitingForDownload, "waitingForDownload", "emptyState.title.waitingForDownload",
         "emptyState.reason.waitingForIndex"},
        {R::noPlayableTrack, "noPlayableTrack", "emptyState.title", "emptyState.reason.noPlayableTrack"},
        {R::unsupported, "unsupported", "emptyState.title", "emptyState.reason.unsupported"},
        {R::decodeFailed, "decodeFailed", "emptyState.title", "emptyState.reason.decodeFailed"},
        {R::generic, "generic", "emptyState.title", "emptyState.reason.generic"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.raw);
        EXPECT_EQ(rawValue(r.reason), r.raw);
        EXPECT_EQ(playerFailureReasonFromRawValue(r.raw), r.reason);
        EXPECT_EQ(emptyStateTitle(r.reason), r.title);  // no table installed: the key is the text
        EXPECT_EQ(emptyStateMessage(r.reason), r.message);
    }
    // Unlike the diagnosis mapping, an unknown raw value gives no reason at all, not generic.
    EXPECT_EQ(playerFailureReasonFromRawValue("Generic"), std::nullopt);
    EXPECT_EQ(playerFailureReasonFromRawValue(""), std::nullopt);
}

TEST(PlayerFailureTracker, RegisterTable) {
    // The braces fill pending first, then shown; the rows below rely on that order.
    const PlayerFailureTracker fresh;
    const PlayerFailureTracker pendingIncomplete{R::incomplete, std::nullopt};
    const PlayerFailureTracker shownGeneric{std::nullopt, R::generic};
    struct Row {
        const char* name;
        PlayerFailureTracker before;
        std::string domain;
        std::optional<std::string_view> diagnosis;
        std::optional<bool> terminal;
        A action;
        PlayerFailureTracker after;
    };
    // The rows fix the precedence: a URL domain or a "url" diagnosis alerts even when terminal is
    // true, a missing mark alerts too, and false asks for nothing. Only terminal true changes the
    // tracker: with nothing shown it overwrites pending, otherwise it overwrites shown and leaves
    // pending as it was.
    const std::vector<Row> rows = {
        {"URL domain wins over a terminal diagnosis", pendingIncomplete, "QXURLError", "zeroHead", true, A::alert(),
         pendingIncomplete},
        {"url diagnosis in another domain", fresh, "QXDemuxerError", "url", true, A::alert(), fresh},
        {"no terminal mark", shownGeneric, "QXDecodeError", "decodeFailed", std::nullopt, A::alert(), shownGeneric},
        {"not terminal", pendingIncomplete, "QXDemuxerError", "readWarning", false, A::none(), pendingIncomplete},
        {"subtitle load failure", fresh, "BrimloPlayer", "subtitleLoad", false, A::none(), fresh},
        {"terminal before the empty state", fresh, "QXDemuxerError", "zeroHead", true, A::rememberPending(R::incomplete),
         pendingIncomplete},
        {"terminal without diagnosis", fresh, "QXDecodeError", std::nullopt, true, A::rememberPending(R::generic),
         {R::generic, std::nullopt}},
        {"the last pending error wins", pendingIncomplete, "QXDecodeError", "decoderCreate", true,
         A::rememberPending(R::unsupported), {R::unsupported, std::nullopt}},
        {"a shown state is upgraded", shownGeneric, "QXDecodeError", "decoderCreate", true,
         A::upgradeShown(R::unsupported), {std::nullopt, R::unsupported}},
        {"upgrading leaves a pending reason alone", {R::incomplete, R::generic}, "QXDecodeError", "decodeFailed", true,
         A::upgradeShown(R::decodeFailed), {R::incomplete, R::decodeFailed}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Registration changes the tracker, so each row works on a copy and both the returned
        // action and the state left behind are compared.
        PlayerFailureTracker tracker = r.before;
        EXPECT_EQ(tracker.registerError(r.domain, r.diagnosis, r.terminal), r.action);
        EXPECT_EQ(tracker, r.after);
    }
}

TEST(PlayerFailureTracker, ReportFromEngineError) {
    struct Row {
        const char* name;
        platform::Error error;
        std::optional<std::string> diagnosis;
        std::optional<bool> terminal;
    };
    // Numeric marks count as booleans, 0 as false and 1.0 as true, while a value of the wrong type
    // is treated as missing. The checks after the loop pick rows by index, so a row inserted
    // before them shifts what they test.
    const std::vector<Row> rows = {
        {"Boolean mark and string diagnosis",
         engineError("QXDemuxerError", {{QXPlayerErrorDiagnosisKey, std::string("zeroHead")},
                                        {QXPlayerErrorTerminalKey, true},
                                        {QXPlayerErrorPhaseKey, std::string("open")}}),
         "zeroHead", true},
        {"integer mark", engineError("QXDecodeError", {{QXPlayerErrorTerminalKey, std::int64_t{0}}}), std::nullopt,
         false},
        {"real mark", engineError("QXDecodeError", {{QXPlayerErrorTerminalKey, 1.0}}), std::nullopt, true},
        {"string mark counts as absent", engineError("QXDecodeError", {{QXPlayerErrorTerminalKey, std::string("1")}}),
         std::nullopt, std::nullopt},
        {"non-string diagnosis counts as absent",
         engineError("QXDecodeError", {{QXPlayerErrorDiagnosisKey, std::int64_t{3}}, {QXPlayerErrorTerminalKey, true}}),
         std::nullopt, true},
        {"no user info", engineError("QXDecodeError", {}), std::nullopt, std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const auto report = PlayerFailureReport::fromError(r.error);
        EXPECT_EQ(report.domain, r.error.domain);
        EXPECT_EQ(report.diagnosis, r.diagnosis);
        EXPECT_EQ(report.terminal, r.terminal);
    }

    // A string "1" as the terminal mark is no mark: the user gets an alert.
    PlayerFailureTracker tracker;
    // An alert leaves the tracker empty, which is why the next registration is remembered as
    // pending and not shown as an upgrade.
    EXPECT_EQ(tracker.registerError(PlayerFailureReport::fromError(rows[3].error)), A::alert());
    // A terminal error with a non-string diagnosis is remembered as generic.
    EXPECT_EQ(tracker.registerError(PlayerFailureReport::fromError(rows[4].error)), A::rememberPending(R::generic));
}

// The steps share one tracker and depend on their order: register, promote, refine, reset, promote
// again.
TEST(PlayerFailureTracker, EmptyStateLifecycle) {
    PlayerFailureTracker tracker;
    // Waiting for a download: the pending reason shows when the failed state arrives.
    EXPECT_EQ(tracker.registerError("QXDemuxerError", "indexAtTailDownloading", true),
              A::rememberPending(R::waitingForDownload));
    // Promotion returns the pending reason, stores it as shown and clears pending, as the
    // comparison of the whole tracker below confirms.
    const R shown = tracker.promotePending();
    EXPECT_EQ(shown, R::waitingForDownload);
    EXPECT_EQ(emptyStateTitleKey(shown), "emptyState.title.waitingForDownload");
    EXPECT_EQ(emptyStateMessageKey(shown), "emptyState.reason.waitingForIndex");
    // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
    // inside the braces.
    EXPECT_EQ(tracker, (PlayerFailureTracker{std::nullopt, R::waitingForDownload}));

    // A later, more precise error refines what is on screen.
    EXPECT_EQ(tracker.registerError("QXDecodeError", "noPlayableTrack", true), A::upgradeShown(R::noPlayableTrack));
    EXPECT_EQ(tracker.shown, R::noPlayableTrack);

    // A new open resets; a failed state without any error before it shows generic.
    tracker.reset();
    EXPECT_EQ(tracker, PlayerFailureTracker{});
    // With nothing pending, promotion still records generic as shown, so a later terminal error
    // would upgrade it.
    EXPECT_EQ(tracker.promotePending(), R::generic);
    EXPECT_EQ(tracker, (PlayerFailureTracker{std::nullopt, R::generic}));
}

TEST(PlayerFailureAction, EqualityIgnoresTheReasonOfKindsWithoutOne) {
    EXPECT_EQ(A::rememberPending(R::generic), A::rememberPending(R::generic));
    EXPECT_NE(A::rememberPending(R::generic), A::rememberPending(R::incomplete));
    EXPECT_NE(A::rememberPending(R::generic), A::upgradeShown(R::generic));
    // Built directly to carry a reason that the factory function was not given; the two must still
    // compare equal.
    EXPECT_EQ(A::none(), (A{A::Kind::none, R::incomplete}));
    EXPECT_NE(A::none(), A::alert());
}
