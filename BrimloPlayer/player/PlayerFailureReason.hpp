// What kind of failure ended a session, derived from the engine's diagnosis
// word, and the texts of the empty state that presents it. Plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

enum class PlayerFailureReason : std::uint8_t {
    incomplete,          // the file lacks data its container needs
    waitingForDownload,  // the index is at the tail of a file still downloading
    noPlayableTrack,
    unsupported,         // no decoder could be created
    decodeFailed,
    generic,
};

// The raw value is the case name; any other text gives no reason.
std::string_view rawValue(PlayerFailureReason reason);
std::optional<PlayerFailureReason> playerFailureReasonFromRawValue(std::string_view raw);

// The reason for an engine diagnosis: exact, case-sensitive matches only;
// absent or any unlisted word gives generic.
PlayerFailureReason playerFailureReasonFromDiagnosis(std::optional<std::string_view> diagnosis);

// Keys of the empty state's title and reason texts.
std::string_view emptyStateTitleKey(PlayerFailureReason reason);
std::string_view emptyStateMessageKey(PlayerFailureReason reason);
// Their localized texts.
std::string emptyStateTitle(PlayerFailureReason reason);
std::string emptyStateMessage(PlayerFailureReason reason);
