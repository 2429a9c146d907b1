/*
 * Translates failure reasons to and from text and picks the wording shown for them. Two constant
 * tables, searched from the top, serve the raw values and the engine's diagnosis words; the title
 * and message functions choose a key and pass it to localizedText. No state is kept.
 */
#include "player/PlayerFailureReason.hpp"

#include "support/LocalizedText.hpp"

#include <array>
#include <utility>

namespace {

// The array size must equal the number of rows: a spare slot would be zero-initialized to
// incomplete with empty text, and an empty string would then read as incomplete.
constexpr std::array<std::pair<PlayerFailureReason, std::string_view>, 6> kRawValues{{
    {PlayerFailureReason::incomplete, "incomplete"},
    {PlayerFailureReason::waitingForDownload, "waitingForDownload"},
    {PlayerFailureReason::noPlayableTrack, "noPlayableTrack"},
    {PlayerFailureReason::unsupported, "unsupported"},
    {PlayerFailureReason::decodeFailed, "decodeFailed"},
    {PlayerFailureReason::generic, "generic"},
}};

// Several words may share a reason, so this table cannot be read backwards. Whole words are
// compared, so indexAtTail does not catch indexAtTailDownloading, whatever the row order.
constexpr std::array<std::pair<std::string_view, PlayerFailureReason>, 7> kDiagnoses{{
    {"zeroHead", PlayerFailureReason::incomplete},
    {"indexAtTail", PlayerFailureReason::incomplete},
    {"missingMetadata", PlayerFailureReason::incomplete},
    {"indexAtTailDownloading", PlayerFailureReason::waitingForDownload},
    {"noPlayableTrack", PlayerFailureReason::noPlayableTrack},
    {"decoderCreate", PlayerFailureReason::unsupported},
    {"decodeFailed", PlayerFailureReason::decodeFailed},
}};

}  // namespace

std::string_view rawValue(PlayerFailureReason reason) {
    for (const auto& [r, raw] : kRawValues) {
        if (r == reason) return raw;
    }
    // Reached only for a reason without a row, which would then not survive a round trip through
    // its raw value.
    return "generic";
}

std::optional<PlayerFailureReason> playerFailureReasonFromRawValue(std::string_view raw) {
    for (const auto& [reason, text] : kRawValues) {
        if (text == raw) return reason;
    }
    return std::nullopt;
}

PlayerFailureReason playerFailureReasonFromDiagnosis(std::optional<std::string_view> diagnosis) {
    if (!diagnosis) return PlayerFailureReason::generic;
    for (const auto& [word, reason] : kDiagnoses) {
        if (word == *diagnosis) return reason;
    }
    return PlayerFailureReason::generic;
}

std::string_view emptyStateTitleKey(PlayerFailureReason reason) {
    return reason == PlayerFailureReason::waitingForDownload ? "emptyState.title.waitingForDownload"
                                                             : "emptyState.title";
}

std::string_view emptyStateMessageKey(PlayerFailureReason reason) {
    // There is no default case, so a compiler can warn about a reason added without a key; generic
    // and values outside the enumeration take the last return.
    switch (reason) {
    case PlayerFailureReason::incomplete: return "emptyState.reason.incomplete";
    case PlayerFailureReason::waitingForDownload: return "emptyState.reason.waitingForIndex";
    case PlayerFailureReason::noPlayableTrack: return "emptyState.reason.noPlayableTrack";
    case PlayerFailureReason::unsupported: return "emptyState.reason.unsupported";
    case PlayerFailureReason::decodeFailed: return "emptyState.reason.decodeFailed";
    case PlayerFailureReason::generic: break;
    }
    return "emptyState.reason.generic";
}

std::string emptyStateTitle(PlayerFailureReason reason) { return localizedText(emptyStateTitleKey(reason)); }
std::string emptyStateMessage(PlayerFailureReason reason) { return localizedText(emptyStateMessageKey(reason)); }
