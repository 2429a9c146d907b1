// The text rules every captions component shares: what "trimmed" means, what
// counts as white space, and how characters are counted (user-perceived
// characters, extended grapheme clusters). UTF-8 in and out; bytes that are not
// valid UTF-8 count as one character each and are never white space.
// Pure functions, any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace caption_text {

// Without leading and trailing characters of general category Z and
// U+0009..U+000D, U+0085.
std::string trimmed(std::string_view text);
// Without leading and trailing characters of general category Zs and U+0009.
std::string trimmedOfSpacesAndTabs(std::string_view text);
// Extended grapheme clusters.
std::size_t characterCount(std::string_view text);
// The same text with every character of the Unicode White_Space property left out.
std::string withoutWhiteSpace(std::string_view text);
// Whether the text's last character is one of the marks (each mark one
// character, compared as a whole character).
bool endsWithMark(std::string_view text, const char* const* marks, std::size_t markCount);
// ASCII lower case; other bytes unchanged.
std::string asciiLower(std::string_view text);

}  // namespace caption_text
