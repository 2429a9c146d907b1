// The dominant language of a text: its language code ("en", "es", "zh",
// "zh-Hant") and whether the guess is reliable. Bounded work: at most the
// first 64 KiB of the text are read, cut back to a whole UTF-8 character.
//
// Threads: any thread; no state.
#pragma once

#include <optional>
#include <string>

namespace platform::language {

struct Hypothesis {
    std::string code;
    double confidence = 0;  // share of the text in that language, 0..1
    bool reliable = false;
};

// None when the text is empty, is not UTF-8 or no language stands out.
std::optional<Hypothesis> dominantLanguage(const std::string& text);

}  // namespace platform::language
