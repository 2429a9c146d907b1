// Counted texts by each language's plural rules: English tells one from
// other, Russian one (1, 21), few (2) and many (5); a pattern ICU cannot read
// comes back as it stands.
#include "platform/PluralFormat.hpp"

#include <gtest/gtest.h>

namespace {

// Argument 0 is the count. It selects the branch, and # prints it there.
constexpr const char* kEnglish = "{0, plural, one {# file} other {# files}} not saved";
// ICU requires an "other" branch in a plural pattern, even though whole numbers in Russian fall
// under one, few or many.
constexpr const char* kRussian = "{0, plural, one {# файл} few {# файла} many {# файлов} other {# файла}} не сохранено";

TEST(PluralFormat, EachLanguageCountsByItsOwnRules) {
    struct Case {
        const char* pattern;
        const char* language;
        std::int64_t count;
        const char* expected;
    };
    // 21 tells the languages apart: Russian treats it like 1, since it ends in 1 and is not 11,
    // while English uses "other" for it. The last row shows that an empty language code still
    // yields the English singular here.
    const Case cases[] = {
        {kEnglish, "en", 1, "1 file not saved"},          {kEnglish, "en", 2, "2 files not saved"},
        {kEnglish, "en", 5, "5 files not saved"},         {kEnglish, "en", 21, "21 files not saved"},
        {kRussian, "ru", 1, "1 файл не сохранено"},       {kRussian, "ru", 2, "2 файла не сохранено"},
        {kRussian, "ru", 5, "5 файлов не сохранено"},     {kRussian, "ru", 21, "21 файл не сохранено"},
        {kEnglish, "", 1, "1 file not saved"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::formatPlural(c.pattern, c.count, {}, c.language), c.expected)
            << c.language << " " << c.count;
}

TEST(PluralFormat, FurtherTextsFillTheirArguments) {
    // The count takes position 0, so the further texts start at {1}: "5.1" fills {1} and 6 selects
    // "other".
    EXPECT_EQ(platform::formatPlural("{1}, {0, plural, one {# channel} other {# channels}}", 6, {"5.1"}, "en"),
              "5.1, 6 channels");
    EXPECT_EQ(platform::formatPlural("{1}, {0, plural, one {# channel} other {# channels}}", 1, {"mono"}, "en"),
              "mono, 1 channel");
    // A single apostrophe is text, as French and Italian write it.
    EXPECT_EQ(platform::formatPlural("{0, plural, one {# fichier} other {# fichiers}} n'a pas", 2, {}, "fr"),
              "2 fichiers n'a pas");
}

TEST(PluralFormat, APatternICUCannotReadComesBackAsItStands) {
    // The outer brace is never closed, so the pattern cannot be parsed and is returned unchanged
    // instead of an empty text.
    EXPECT_EQ(platform::formatPlural("{0, plural, one {# file}", 2, {}, "en"), "{0, plural, one {# file}");
    EXPECT_EQ(platform::formatPlural("no count here", 2, {}, "en"), "no count here");
}

TEST(PluralFormat, CategoriesAreTheLanguagesAndThePatternsOwn) {
    EXPECT_EQ(platform::pluralCategories("en"), (std::vector<std::string>{"one", "other"}));
    // The names come back in alphabetical order, so the expected lists have to be written that
    // way.
    EXPECT_EQ(platform::pluralCategories("ru"), (std::vector<std::string>{"few", "many", "one", "other"}));
    EXPECT_EQ(platform::pluralCategories("ja"), (std::vector<std::string>{"other"}));
    EXPECT_EQ(platform::pluralCategoriesOffered(kRussian), (std::vector<std::string>{"few", "many", "one", "other"}));
    // An exact match such as "=0" counts as an offered category under its own name, and the {1}
    // inside a branch does not disturb the search.
    EXPECT_EQ(platform::pluralCategoriesOffered("{1} and {0, plural, =0 {none} other {# of {1}}}"),
              (std::vector<std::string>{"=0", "other"}));
    // A pattern that cannot be parsed offers nothing, the same answer as for a text without a
    // plural.
    EXPECT_TRUE(platform::pluralCategoriesOffered("{0, plural, one {x}").empty());
    EXPECT_TRUE(platform::pluralCategoriesOffered("plain").empty());
}

}  // namespace
