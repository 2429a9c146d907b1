// The JSON form of the recent list: an array of objects with exactly the keys
// "path" and "title" (strings) and "position", "duration" and "lastPlayedAt"
// (numbers). Pure functions, any thread.
#pragma once

#include "recents/RecentPlay.hpp"

#include <cstdint>
#include <optional>
#include <vector>

// UTF-8 JSON text; none when a double is infinite or NaN (JSON has no form
// for them) or a text is not UTF-8.
std::optional<std::vector<std::uint8_t>> encodeRecentPlays(const std::vector<RecentPlay>& list);

// The list in stored order; none when the bytes are not a JSON array or any
// element lacks one of the five keys or has it with another type. Unknown keys
// are ignored.
std::optional<std::vector<RecentPlay>> decodeRecentPlays(const std::vector<std::uint8_t>& bytes);
