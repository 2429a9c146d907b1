// The ranking of a folder's subtitle files for one video: the scores of the
// worked examples and edge cases, the order, cancellation, and the window's
// ranking runs.
#include "folders/SiblingSubtitleMatcher.hpp"
#include "folders/SiblingSubtitleRanking.hpp"

#include "platform/RunLoop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace {

// The score of one subtitle name, or none when it does not match.
std::optional<int> scoreOf(const std::string& video, const std::string& name, const std::string& language) {
    // Scoring a list of one name keeps the order of results out of the question; an empty result
    // means that the name was rejected.
    const auto scored = scoreSiblingSubtitles(video, {name}, language);
    if (scored.empty()) return std::nullopt;
    EXPECT_EQ(scored.front().first, name);
    return scored.front().second;
}

// One line of the score table; a score of nullopt means that the subtitle must not match the video
// at all.
struct Row {
    const char* video;
    const char* subtitle;
    const char* language;
    std::optional<int> score;
};

}  // namespace

// The scores are sums. An exact stem gives 1000 and a stem with extra tokens 500; ass or ssa adds
// 20, srt 10 and vtt nothing. The interface language adds 200 and another language takes off 100;
// forced takes off 150, sdh, cc or hi 50, and ai 30. So Movie.forced.en.srt for zh is 500 - 150 -
// 100 + 10 = 260, and Movie.zh.ai.srt is 500 + 200 - 30 + 10 = 680.
TEST(SiblingSubtitleMatcher, ScoresTable) {
    const Row rows[] = {
        // Worked examples, interface language zh.
        {"Movie.mkv", "Movie.ass", "zh", 1020},
        {"Movie.mkv", "Movie.ssa", "zh", 1020},
        {"Movie.mkv", "Movie.srt", "zh", 1010},
        {"Movie.mkv", "Movie.vtt", "zh", 1000},
        {"Movie.mkv", "Movie.chs.srt", "zh", 710},
        {"Movie.mkv", "Movie.en.srt", "zh", 410},
        {"Movie.mkv", "Movie.forced.en.srt", "zh", 260},
        {"Movie.mkv", "Movie.zh.ai.srt", "zh", 680},
        {"Movie.mkv", "Movie2.srt", "zh", std::nullopt},
        {"Movie.mkv", "Movie.txt", "zh", std::nullopt},
        {"Movie.mkv", "Other.srt", "zh", std::nullopt},
        // Composition and case.
        {"movie.mkv", "MOVIE.SRT", "zh", 1010},
        {"Caf\xC3\xA9.mkv", "Cafe\xCC\x81.srt", "en", 1010},
        {"CAFE\xCC\x81.mkv", "caf\xC3\xA9.en.srt", "en", 710},
        // Separators and tokens.
        {"movie.mkv", "movie-en.srt", "zh", 410},
        {"movie.mkv", "movie.en-us.srt", "zh", 410},
        {"movie.mkv", "movie.en-us.srt", "en", 710},
        {"movie.mkv", "movie.2.srt", "zh", 510},
        {"movie.mkv", "movie (sdh).srt", "en", 460},
        {"movie.mkv", "movie [cc] eng.srt", "en", 660},
        {"movie.mkv", "movie_hi.srt", "zh", 460},
        {"movie.mkv", "movie.chs&eng.ass", "en", 720},  // interface language seen beats the other
        {"movie.mkv", "movie.chs+eng.ass", "ja", 420},
        {"movie.mkv", "movie..srt", "zh", 510},
        {"Movie 2.mkv", "Movie.srt", "zh", std::nullopt},
        {"Movie.mkv", "Movie 2.srt", "zh", 510},
        // Hidden names are skipped, whatever their extension.
        {"movie.mkv", "._movie.srt", "zh", std::nullopt},
        {"movie.mkv", ".movie.srt", "zh", std::nullopt},
        // Generated captions: this video's stay, another file's go.
        {"movie.mkv", "movie.mkv.ai.zh.srt", "zh", 500 - 30 + 200 + 10},
        {"movie.mkv", "movie.mp4.ai.zh.srt", "zh", std::nullopt},
        {"movie.mkv", "movie.ai.zh.srt", "zh", std::nullopt},  // made for a file named "movie"
        // Interface language en.
        {"movie.mkv", "movie.\xE7\xAE\x80\xE4\xBD\x93.srt", "en", 410},  // 简体
        {"movie.mkv", "movie.eng.srt", "en", 710},
        {"movie.mkv", "movie.eng.srt", "en_US", 710},
        {"movie.mkv", "movie.chs.srt", "zh-Hans", 710},
        // No video stem.
        {".mkv", "x.srt", "zh", std::nullopt},
    };
    // The trace names the row in a failure message, and EXPECT lets the remaining rows run.
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.video) + " / " + row.subtitle + " / " + row.language);
        EXPECT_EQ(scoreOf(row.video, row.subtitle, row.language), row.score);
    }
}

TEST(SiblingSubtitleMatcher, OrdersByScoreThenLengthThenName) {
    const std::vector<std::string> names = {"movie.eng.srt", "Movie.en.srt", "movie.en.srt", "movie.vtt",
                                            "movie.forced.srt", "movie.ass", "readme.txt", "movie.chs.srt",
                                            "movie.srt"};
    const auto ranked = matchSiblingSubtitles("movie.mkv", names, "zh");
    EXPECT_EQ(ranked, (std::vector<std::string>{"movie.ass", "movie.srt", "movie.vtt", "movie.chs.srt",
                                                "Movie.en.srt", "movie.en.srt", "movie.eng.srt",
                                                "movie.forced.srt"}));
}

TEST(SiblingSubtitleMatcher, CancellationIsAskedEvery64NamesAndAtTheEnd) {
    // The names are all equal, so the size check below also shows that duplicates are kept.
    std::vector<std::string> names(130, "movie.srt");
    int asked = 0;
    const auto ranked = matchSiblingSubtitles("movie.mkv", names, "en", [&] {
        ++asked;
        return false;
    });
    EXPECT_EQ(ranked.size(), 130u);
    EXPECT_EQ(asked, 4);  // names 0, 64, 128 and the end

    int calls = 0;
    // The third question, at name 128, is answered with yes. The result is then empty rather than
    // partial, and the callback is not asked again.
    EXPECT_TRUE(matchSiblingSubtitles("movie.mkv", names, "en", [&] { return ++calls > 2; }).empty());
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(matchSiblingSubtitles("movie.mkv", {"movie.srt"}, "en", [] { return true; }).empty());
}

// The primary subtag is the part before a hyphen or an underscore, in lower case. An unknown alias
// gives an empty string, not the input.
TEST(SiblingSubtitleMatcher, LanguageSubtagsAndAliases) {
    EXPECT_EQ(primaryLanguageSubtag("zh-Hans"), "zh");
    EXPECT_EQ(primaryLanguageSubtag("en_US"), "en");
    EXPECT_EQ(primaryLanguageSubtag("DE"), "de");
    EXPECT_EQ(primaryLanguageSubtag(""), "");
    EXPECT_EQ(canonicalLanguageOfAlias("big5"), "zh");
    EXPECT_EQ(canonicalLanguageOfAlias("dut"), "nl");
    EXPECT_EQ(canonicalLanguageOfAlias("\xE6\x97\xA5\xE8\xAF\xAD"), "ja");  // 日语
    EXPECT_EQ(canonicalLanguageOfAlias("xx"), "");
}

TEST(SiblingSubtitleRanking, DeliversTheFirst12OnTheMainThreadAndDropsCancelledRuns) {
    // Results are delivered through the main loop, so a loop has to exist before the first run is
    // started.
    platform::RunLoop loop;
    SiblingSubtitleRanking ranking;
    EXPECT_EQ(ranking.queue()->label(), "dev.brimloplayer.directory-subtitle-ranking");

    std::vector<std::string> names;
    // These 20 names score 510 each. The exact match movie.srt is added last, so finding it at the
    // front shows that ranking happens before the cut to 12.
    for (int i = 0; i < 20; ++i) names.push_back("movie." + std::to_string(i) + ".srt");
    names.push_back("movie.srt");

    std::atomic<int> firstRuns{0};
    std::optional<std::vector<std::string>> delivered;
    // The first run is replaced before the main loop turns: only the second is delivered.
    ranking.rank("movie.mkv", names, "en", [&](std::vector<std::string>) { ++firstRuns; });
    ranking.rank("movie.mkv", names, "en", [&](std::vector<std::string> result) {
        EXPECT_TRUE(platform::isMainThread());
        delivered = std::move(result);
    });
    ASSERT_TRUE(loop.runUntil([&] { return delivered.has_value(); }, std::chrono::seconds(10)));
    // Waits until the queue has finished both runs. Anything the first run may still have posted
    // then gets its chance in the 20 ms below, which makes the zero a real result.
    ranking.queue()->sync([] {});
    loop.runFor(std::chrono::milliseconds(20));
    EXPECT_EQ(firstRuns.load(), 0);
    ASSERT_EQ(delivered->size(), 12u);
    EXPECT_EQ(delivered->front(), "movie.srt");
}
