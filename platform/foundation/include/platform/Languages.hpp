// Which interface language to use. The user's choice is the "AppleLanguages"
// user default (an array of language codes; its first entry counts, as the
// application's language menu writes it); without one, the POSIX locale
// (LC_ALL, then LC_MESSAGES, then LANG); "en" last of all.
//
// Codes are BCP 47 style as the string tables are named: "de", "pt-BR",
// "zh-Hans". A POSIX locale "pt_BR.UTF-8@euro" reads as "pt-BR"; Chinese
// without a script gets one from its region (TW, HK, MO: "zh-Hant"; else
// "zh-Hans"). "C" and "POSIX" name no language.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class UserDefaults;

// "pt_BR.UTF-8" -> "pt-BR"; "zh_TW" -> "zh-Hant-TW"; empty for "C", "POSIX"
// or text that is not a language tag (letters, digits, "-" and "_" only).
std::string normalizeLanguageCode(std::string_view code);

// The user's languages, most wanted first, always ending in "en". The
// environment is read on every call; callers cache (the language of a
// running program does not change).
std::vector<std::string> preferredLanguages(const UserDefaults& defaults);

// The first preference that one of the available localizations serves:
// equal (ignoring case), else the preference with its last subtags dropped
// ("zh-Hant-TW" -> "zh-Hant" -> "zh"). Empty when none matches.
std::string matchLocalization(const std::vector<std::string>& preferences,
                              const std::vector<std::string>& available);

}  // namespace platform
