// File-manager order: numbers by value, case ignored, accents after the plain
// letter, equal names in their given order.
#include "folders/FinderOrder.hpp"
#include "folders/QXDirectoryMediaIndex.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> kExpected = {
    "1.mkv",          "2.mkv",          "10.mkv",          "apple.mkv",        "Banana.mkv",
    "cherry.mkv",     "\xC3\x89mile.mkv" /* Émile */,       "Episode 2.mkv",    "Episode 10.mkv",
    "episode 11.mkv", "Eve.mkv",        "resume.mkv",      "r\xC3\xA9sum\xC3\xA9.mkv" /* résumé */,
    "Season 1 Episode 9.mkv", "Season 1 Episode 10.mkv", "Season 10 Episode 1.mkv", "Zebra.mkv",
};

}  // namespace

TEST(FinderOrder, MixedNamesSortAsAFileManagerShowsThem) {
    std::mt19937 shuffle(7);
    for (int round = 0; round < 5; ++round) {
        auto names = kExpected;
        std::shuffle(names.begin(), names.end(), shuffle);
        sortNamesFinderOrder(names);
        EXPECT_EQ(names, kExpected);
    }
}

TEST(FinderOrder, UrlsSortByTheirLastComponent) {
    std::vector<platform::Url> urls;
    for (auto it = kExpected.rbegin(); it != kExpected.rend(); ++it) urls.push_back(platform::Url::fileURL("/zz/" + *it));
    QXDirectoryMediaIndex::sortFinderOrder(urls);
    ASSERT_EQ(urls.size(), kExpected.size());
    for (std::size_t i = 0; i < urls.size(); ++i) EXPECT_EQ(urls[i].lastPathComponent(), kExpected[i]);
}

TEST(FinderOrder, CaseOnlyDifferencesAndEquivalentFormsKeepTheirOrder) {
    EXPECT_EQ(finderOrderCompare("movie.MKV", "Movie.mkv"), 0);
    EXPECT_LT(finderOrderCompare("Episode 2", "episode 10"), 0);
    // Canonically equivalent names are distinct files that compare equal: the
    // listing keeps both, in the folder's order.
    std::vector<std::string> names = {"Cafe\xCC\x81.mkv", "Caf\xC3\xA9.mkv", "B.mkv"};
    sortNamesFinderOrder(names);
    EXPECT_EQ(names, (std::vector<std::string>{"B.mkv", "Cafe\xCC\x81.mkv", "Caf\xC3\xA9.mkv"}));
    // Not UTF-8: sorted somewhere, never lost.
    std::vector<std::string> odd = {"b.mkv", "\xFF\xFE.mkv", "a.mkv"};
    sortNamesFinderOrder(odd);
    EXPECT_EQ(odd.size(), 3u);
    EXPECT_NE(std::find(odd.begin(), odd.end(), "\xFF\xFE.mkv"), odd.end());
}
