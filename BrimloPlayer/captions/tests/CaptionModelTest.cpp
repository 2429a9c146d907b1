/*
 * Checks the small value types and pure functions that the captions code builds on: language tags
 * and names, the playback wait notice, cell counts, render events and errors. The tests call them
 * directly with fixed input, so they need no run loop, media or controller, and times are passed
 * in as plain numbers. They share no fixture. The error test alone replaces the global text
 * lookup, and it puts the default back at its end.
 */
#include "captions/CaptionLanguage.hpp"
#include "captions/CaptionModel.hpp"
#include "support/LocalizedText.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_set>

namespace {

// A tag is the lowercased language, with a script added for Chinese when it is Hans or Hant. So
// "zh_hans_CN" gives "zh-Hans", while "zh_TW" stays "zh" because no script is derived from the
// region. Cantonese drops even a written script. Both separators are accepted.
TEST(CaptionLanguageTag, SpecialTagsAndLanguageParts) {
    const struct {
        const char* identifier;
        const char* tag;
    } cases[] = {
        {"en_US", "en"},        {"pt_BR", "pt"},       {"zh_Hant_TW", "zh-Hant"}, {"zh-Hans", "zh-Hans"},
        {"zh_hans_CN", "zh-Hans"}, {"zh", "zh"},       {"zh_TW", "zh"},           {"zh_Latn", "zh"},
        {"yue_CN", "yue"},      {"yue", "yue"},        {"YUE-HK", "yue"},         {"yue_Hant", "yue"},
        {"yue-Hans", "yue"},    {"yue_Hant_HK", "yue"}, {"EN", "en"},             {"fil", "fil"},
        {"de-CH-1996", "de"},   {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(captionLanguageTag(CaptionLocale(c.identifier)), c.tag) << c.identifier;
}

// Parts that the language implies are dropped and the others kept. "zh-Hant-TW" loses its region
// because Taiwan is the default for that script, while Hong Kong is not and stays.
TEST(CaptionLanguage, MinimalIdentifierKeepsAChineseScript) {
    EXPECT_EQ(CaptionLanguage("en-US").minimalIdentifier(), "en");
    EXPECT_EQ(CaptionLanguage("pt_PT").minimalIdentifier(), "pt-PT");
    EXPECT_EQ(CaptionLanguage("zh-Hans-CN").minimalIdentifier(), "zh-Hans");
    EXPECT_EQ(CaptionLanguage("zh-Hant-TW").minimalIdentifier(), "zh-Hant");
    EXPECT_EQ(CaptionLanguage("zh-Hant-HK").minimalIdentifier(), "zh-Hant-HK");
    // A translation into Traditional Chinese is tagged as such in file names.
    EXPECT_EQ(captionLanguageTag(CaptionLocale(CaptionLanguage("zh-Hant").minimalIdentifier())), "zh-Hant");
}

TEST(CaptionLanguage, DisplayNames) {
    const CaptionLocale english("en_US");
    const std::string traditional = captionLanguageDisplayName(CaptionLanguage("zh-Hant-TW"), english);
    // Searches for the two words instead of comparing the whole name, whose exact form depends on
    // the locale data.
    EXPECT_NE(traditional.find("Chinese"), std::string::npos) << traditional;
    EXPECT_NE(traditional.find("Traditional"), std::string::npos) << traditional;
    EXPECT_EQ(captionLanguageDisplayName(CaptionLanguage("fr"), english), "French");
    EXPECT_EQ(captionLanguageDisplayName(CaptionLanguage("fr"), CaptionLocale("de")), "Französisch");
    // A code no locale names is shown as its identifier.
    EXPECT_EQ(captionLanguageDisplayName(CaptionLanguage("xq"), english), "xq");
}

// An update returns true to show the notice, false to withdraw it and nothing when there is no
// change.
TEST(CaptionPlaybackWaitState, AnnouncesOnceAfterOneBusySecondAndWithdrawsOnce) {
    CaptionPlaybackWaitState short_;
    EXPECT_EQ(short_.update(true, 10.0), std::nullopt);
    EXPECT_EQ(short_.update(true, 10.9), std::nullopt);
    // Busy for less than a second, so nothing was announced and there is nothing to withdraw. The
    // state must then equal a fresh one.
    EXPECT_EQ(short_.update(false, 11.0), std::nullopt);
    EXPECT_EQ(short_, CaptionPlaybackWaitState{});

    CaptionPlaybackWaitState s;
    EXPECT_EQ(s.update(true, 5.0), std::nullopt);
    // Exactly one second after 5.0 is already enough.
    EXPECT_EQ(s.update(true, 6.0), std::optional(true));
    EXPECT_EQ(s.update(true, 60.0), std::nullopt);
    EXPECT_EQ(s.update(false, 61.0), std::optional(false));
    EXPECT_EQ(s.update(false, 62.0), std::nullopt);
    // A new busy stretch counts from its own start.
    EXPECT_EQ(s.update(true, 100.0), std::nullopt);
    // Half a second into the new stretch. Had the old start of 5.0 survived, the update at 100.0
    // would have announced at once.
    EXPECT_EQ(s.update(true, 100.5), std::nullopt);

    CaptionPlaybackWaitState nan;
    EXPECT_EQ(nan.update(true, std::nan("")), std::nullopt);
    EXPECT_EQ(nan.update(true, 5.0), std::nullopt);  // the difference is not a number
}

// Partial cells round up: 30.001 seconds in cells of 30 need two. Durations that are not positive
// and finite, and a cell length of zero, give no cells instead of a meaningless count.
TEST(CaptionCellCount, CoversTheDuration) {
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(captionCellCount(0, 30), 0);
    EXPECT_EQ(captionCellCount(-5, 30), 0);
    EXPECT_EQ(captionCellCount(inf, 30), 0);
    EXPECT_EQ(captionCellCount(std::nan(""), 30), 0);
    EXPECT_EQ(captionCellCount(30, 30), 1);
    EXPECT_EQ(captionCellCount(30.001, 30), 2);
    EXPECT_EQ(captionCellCount(0.0001, 30), 1);
    EXPECT_EQ(captionCellCount(60, 0), 0);
    EXPECT_EQ(captionCellCount(1e300, 1), 0);  // beyond 64 bits
}

TEST(CaptionRenderEvent, AbsentAndEmptyTranslationsDiffer) {
    const CaptionRenderEvent a{1, 2, "Hi", std::nullopt};
    const CaptionRenderEvent b{1, 2, "Hi", std::string()};
    EXPECT_NE(a, b);
    // Inserting an equal event twice keeps one copy, so three insertions leave two entries. This
    // needs equal events to hash alike and equality to tell a missing translation from an empty
    // one.
    std::unordered_set<CaptionRenderEvent, CaptionRenderEventHash> set{a, b, a};
    EXPECT_EQ(set.size(), 2u);
}

// A typed error is turned into a platform error and recovered by its type's own function, which
// yields nothing for an error of another type.
TEST(CaptionErrors, TravelThroughPlatformErrors) {
    // Supplies a template with a placeholder, so the check below can tell that the file name was
    // filled in. Other keys come back as themselves.
    setTextLookup([](std::string_view key) {
        return key == "captions.error.saveOutput" ? std::string("Could not save %@.") : std::string(key);
    });
    const CaptionSaveError save{platform::Url::fileURL("/m/film.mkv.ai.en.srt"),
                                platform::Error{"NSPOSIXErrorDomain", 13, "Permission denied", {}}};
    const auto error = save.asError();
    EXPECT_NE(error.localizedDescription.find("film.mkv.ai.en.srt"), std::string::npos) << error.localizedDescription;
    const auto back = CaptionSaveError::from(error);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->url, save.url);
    // The cause of the failed save must survive the round trip with its code and domain.
    EXPECT_EQ(back->underlying.code, 13);
    EXPECT_EQ(back->underlying.domain, "NSPOSIXErrorDomain");
    EXPECT_FALSE(CaptionSaveError::from(CaptionNoContentError{true}.asError()));
    EXPECT_TRUE(CaptionNoContentError::from(CaptionNoContentError{true}.asError())->speech);
    EXPECT_FALSE(CaptionNoContentError::from(CaptionNoContentError{false}.asError())->speech);
    EXPECT_TRUE(isCaptionCancellation(captionCancellationError()));
    setTextLookup({});
}

}  // namespace
