/*
 * Checks the lookup of text by key, a cached lookup that has to notice table changes, and the
 * filling of %@ placeholders. ScopedTextLookup installs a table for the length of its scope;
 * outside it a key comes back as its own text.
 */
#include "doubles/ScopedTextLookup.hpp"
#include "support/LocalizedText.hpp"

#include <gtest/gtest.h>

TEST(LocalizedText, KeyStandsForItselfWithoutATable) {
    EXPECT_EQ(localizedText("alert.playFailed"), "alert.playFailed");
    ScopedTextLookup table({{"alert.playFailed", "Cannot play"}});
    EXPECT_EQ(localizedText("alert.playFailed"), "Cannot play");
    EXPECT_EQ(localizedText("alert.other"), "alert.other");
}

TEST(LocalizedText, CachedTextIsLookedUpAgainAfterTheTableChanges) {
    CachedLocalizedText cached("chrome.memc.status.noMedia");
    EXPECT_EQ(cached.get(), "chrome.memc.status.noMedia");
    {
        ScopedTextLookup table({{"chrome.memc.status.noMedia", "No video"}});
        EXPECT_EQ(cached.get(), "No video");
    }
    // The inner scope took its table with it, so the cache must also drop "No video" and not
    // merely notice an installation.
    EXPECT_EQ(cached.get(), "chrome.memc.status.noMedia");
}

TEST(LocalizedText, FillFormat) {
    struct Row {
        const char* format;
        const char* result;
    };
    // Positions count from 1: %2$@ takes "23.976", while %3$@ and %0$@ name no argument and become
    // empty.
    const Row rows[] = {
        {"%@ (%@ fps)", "on (23.976 fps)"},
        {"%2$@ / %1$@", "23.976 / on"},
        {"100%% %@", "100% on"},
        {"%@ %@ %@", "on 23.976 "},    // a missing argument is empty
        {"%s %d %n %", "%s %d %n %"},  // printf conversions stay text
        {"%3$@|%0$@", "|%0$@"},
        {"", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.format);
        EXPECT_EQ(fillTextFormat(r.format, {"on", "23.976"}), r.result);
    }
    // Arguments are inserted as they stand, never read as formats themselves.
    EXPECT_EQ(fillTextFormat("[%@]", {"%@%%%s"}), "[%@%%%s]");
}
