/*
 * Checks dominantLanguage() on one clear sentence in each of four languages, then on input that
 * must give no answer and on a text beyond the 64 KiB limit.
 */
#include "platform/LanguageRecognizer.hpp"

#include <gtest/gtest.h>

using platform::language::dominantLanguage;

TEST(LanguageRecognizer, NamesTheDominantLanguage) {
    struct Case {
        const char* text;
        const char* code;
    } cases[] = {
        {"The weather is lovely today and we are going to walk along the river to the old bridge.", "en"},
        {"El tiempo es precioso hoy y vamos a caminar junto al río hasta el puente viejo.", "es"},
        {"Le temps est magnifique aujourd'hui et nous allons marcher le long de la rivière.", "fr"},
        {"Das Wetter ist heute wunderschön und wir gehen am Fluss entlang zur alten Brücke.", "de"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto found = dominantLanguage(c.text);
        // ASSERT rather than EXPECT: found is dereferenced below, so an empty optional has to end
        // the test here.
        ASSERT_TRUE(found);
        EXPECT_EQ(found->code, c.code);
        EXPECT_GT(found->confidence, 0.5);
    }
}

TEST(LanguageRecognizer, NoAnswerForEmptyOrBrokenText) {
    EXPECT_FALSE(dominantLanguage(""));
    // The byte 0xff never occurs in UTF-8, so the valid prefix falls short of the length and the
    // answer is empty.
    EXPECT_FALSE(dominantLanguage("\xff\xfe\x80 broken"));
    // A huge text is read only in part and still answers.
    std::string big;
    while (big.size() < 200 * 1024) big += "This sentence is written in plain English for the test. ";
    auto found = dominantLanguage(big);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->code, "en");
}
