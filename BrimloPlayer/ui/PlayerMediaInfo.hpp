// The text of the media information alert: what the engine knows about the
// open file, one "label: value" line per row, the known labels first in a
// fixed order and any others after them alphabetically.
#pragma once

#include "engine/PlayerMediaStatus.hpp"

#include <map>
#include <string>
#include <vector>

class PlayerMediaInfo {
public:
    // The localized labels of the alert, in display order; the engine's rows
    // use them as their keys.
    static std::vector<std::string> labels();
    // Known labels first in the list's order, then the others alphabetically.
    static bool order(const std::string& a, const std::string& b, const std::vector<std::string>& labels);
    // "label: value" ("label: " without a value).
    static std::string line(const std::string& label, const std::map<std::string, std::string>& info);
    // One line per row, in that order; empty without rows.
    static std::string text(const std::map<std::string, std::string>& info);
    static std::string text(const PlayerMediaStatus& media) { return text(media.mediaInfo()); }
};
