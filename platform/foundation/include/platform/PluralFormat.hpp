// formatPlural: fills a counted text ("1 file", "2 files"; in Russian "1 файл",
// "2 файла", "5 файлов", "21 файл") by the plural rules of its language.
//
// A counted text in a string table is an ICU message pattern whose argument 0
// is the count and whose arguments 1, 2, ... are further texts, e.g.
//   "{0, plural, one {Subtitles for # file} other {Subtitles for # files}} could not be saved."
//   "{1}, {0, plural, one {# channel} other {# channels}}"
// "#" inside a branch is the count written for the language. Each table
// carries the branches its own language needs (English: one, other; Russian:
// one, few, many, other), so a text never reads "1 files".
//
// A pattern ICU cannot read (or an ICU failure) gives the pattern as it
// stands, never a crash. Pure function: call from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Fills pattern with count (argument 0) and texts (1, 2, ...) by the rules of
// language (a BCP 47 tag or ICU identifier, "ru", "zh-Hans"; empty: English).
std::string formatPlural(std::string_view pattern, std::int64_t count, std::initializer_list<std::string_view> texts = {},
                         std::string_view language = {});

// The same in the main bundle's interface language (Bundle::localization).
std::string formatPluralLocalized(std::string_view pattern, std::int64_t count,
                                  std::initializer_list<std::string_view> texts = {});

// The plural categories the language tells apart ("one", "few", "many",
// "other", ...), sorted; what a counted text in its table must offer.
std::vector<std::string> pluralCategories(std::string_view language);

// The categories a pattern's plural argument offers ("=0" and the like
// included as written), sorted; empty when ICU cannot read the pattern or it
// has no plural argument.
std::vector<std::string> pluralCategoriesOffered(std::string_view pattern);

}  // namespace platform
