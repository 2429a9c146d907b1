// The value rules of one recent play: the two "finished" rules, the remaining
// time text and the JSON form.
#include "recents/RecentPath.hpp"
#include "recents/RecentPlay.hpp"
#include "recents/RecentPlayCoding.hpp"
#include "recents/RecentPlays.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

// Pins the rules of a recent play by calling them on plain values, so no defaults file or change
// notice takes part. The two timing tests walk tables of position and duration that include the
// NaN and infinity declared here. The coding tests feed the encoder's output back to the decoder,
// then give each side input it must refuse as a whole rather than in part. The last test covers
// the path comparison, under which two spellings of one name count as one file.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Both flags are expected from the same pair of numbers. In the table below a play done for resume
// is also finished for display, but not the other way round.
struct FinishedCase {
    double position, duration;
    bool doneForResume, finishedForDisplay;
};

// A play is done for resume only past both limits: more than 85 % played and fewer than 120 s
// left. 520 of 600 passes both; 6800 of 7200 is 94.4 % but has 400 s left, so it still resumes.
// Display also accepts a high share alone, with its limit somewhere between 6600/7200 (91.7 %) and
// 6800/7200 (94.4 %).
TEST(RecentPlayRules, ResumeAndDisplayRules) {
    const FinishedCase cases[] = {
        {100, 110, true, true},     // 91 %, 10 s left
        {6800, 7200, false, true},  // 94 %, 400 s left: shown finished, still resumes
        {6600, 7200, false, false}, // 92 %, 600 s left
        {85, 100, false, false},    // exactly 85 % is not more than 85 %
        {86, 100, true, true},
        {480, 600, false, false},   // 120 s left is not fewer than 120 s
        {481, 600, false, false},   // 119 s left but only 80 %
        {520, 600, true, true},     // 80 s left, 86.7 %
        {50, 0, false, false},      // no known length
        {50, -5, false, false},
        {50, kInf, false, false},
        {50, kNaN, false, false},
        {kNaN, 100, false, false},
        {200, 100, true, true},     // past the end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.position << " of " << c.duration);
        EXPECT_EQ(RecentPlays::isDoneForResume(c.position, c.duration), c.doneForResume);
        // The extra parentheses keep the macro from splitting its argument at the commas inside
        // the braces.
        EXPECT_EQ((RecentPlay{"/m/a.mkv", "a.mkv", c.position, c.duration, 0}.isFinished()), c.finishedForDisplay);
    }
}

// The text is hours and two-digit minutes, rounded up: 3725 s is 62.08 minutes, so 63, shown as
// 1:03, and 61 s gives 0:02. A position that is NaN or past the end leaves 0:00, while a zero,
// negative, NaN or infinite duration gives no text.
TEST(RecentPlayRules, RemainingTimeText) {
    const struct {
        double position, duration;
        const char* text;
    } cases[] = {
        {0, 3725, "1:03"},   {3666, 3725, "0:01"}, {100, 100, "0:00"}, {500, 100, "0:00"},
        {kNaN, 100, "0:00"}, {0, 0, ""},           {0, -1, ""},        {0, kNaN, ""},
        {0, kInf, ""},       {0, 60, "0:01"},      {0, 61, "0:02"},    {0, 36000, "10:00"},
        {0, 1e22, ""},  // minutes beyond 64-bit integers: no text rather than a wrapped one
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.position << " of " << c.duration);
        EXPECT_EQ((RecentPlay{"/m/a.mkv", "a.mkv", c.position, c.duration, 0}.remainingTimeText()), c.text);
    }
}

// The doubles are compared for equality, so the stored text must carry enough digits:
// 12.345678901234567 would not survive being printed with six. Zero, negative numbers and an empty
// title must come back unchanged too.
TEST(RecentPlayCoding, RoundTripKeepsEveryFieldAndTheOrder) {
    const std::vector<RecentPlay> list = {
        {"/Movies/Café \"quoted\".mkv", "Café", 12.345678901234567, 5400.5, 1.7e9 + 0.25},
        {"/Movies/b.mp4", "", 0, 0, 1.6e9},
        {"/Movies/c.webm", "c", -1, -2, 0},
    };
    const auto data = encodeRecentPlays(list);
    ASSERT_TRUE(data);
    EXPECT_EQ(decodeRecentPlays(*data), list);
}

// JSON has no NaN or infinity and its text must be valid Unicode, so one such value in any of the
// three numbers, or a broken path, refuses the whole list.
TEST(RecentPlayCoding, RefusesToEncodeWhatJsonCannotHold) {
    for (double bad : {kNaN, kInf, -kInf}) {
        EXPECT_FALSE(encodeRecentPlays({{"/a", "a", bad, 10, 1}}));
        EXPECT_FALSE(encodeRecentPlays({{"/a", "a", 1, bad, 1}}));
        EXPECT_FALSE(encodeRecentPlays({{"/a", "a", 1, 10, bad}}));
    }
    EXPECT_FALSE(encodeRecentPlays({{"/a/\xff\xfe.mkv", "a", 1, 10, 1}}));
    // An empty list is a value of its own and must not be mistaken for a refusal.
    EXPECT_TRUE(encodeRecentPlays({}));
}

TEST(RecentPlayCoding, DecodingNeedsAllFiveKeysWithTheirTypes) {
    const auto decode = [](const std::string& text) {
        return decodeRecentPlays(std::vector<std::uint8_t>(text.begin(), text.end()));
    };
    const std::string good = R"({"path":"/a","title":"a","position":1,"duration":2.5,"lastPlayedAt":3})";
    ASSERT_TRUE(decode("[" + good + "]"));
    EXPECT_EQ(decode("[" + good + "]")->at(0), (RecentPlay{"/a", "a", 1, 2.5, 3}));
    // Unknown keys and any key order are fine.
    EXPECT_TRUE(decode(R"([{"lastPlayedAt":3,"extra":[1],"duration":2,"position":1,"title":"a","path":"/a"}])"));
    EXPECT_TRUE(decode("[]"));

    // One fault rejects everything: a good entry followed by 7 gives no list, not a list of one.
    // Types are strict, so "1" and true are not numbers, and 1e400 is refused because it exceeds
    // the range of a double.
    const char* bad[] = {
        "",
        "not json",
        "{}",
        R"("text")",
        "[1]",
        "[null]",
        R"([{"path":"/a","title":"a","position":1,"duration":2}])",
        R"([{"path":"/a","title":"a","position":"1","duration":2,"lastPlayedAt":3}])",
        R"([{"path":1,"title":"a","position":1,"duration":2,"lastPlayedAt":3}])",
        R"([{"path":"/a","title":null,"position":1,"duration":2,"lastPlayedAt":3}])",
        R"([{"path":"/a","title":"a","position":true,"duration":2,"lastPlayedAt":3}])",
        R"([{"path":"/a","title":"a","position":1e400,"duration":2,"lastPlayedAt":3}])",
        R"([{"path":"/a","title":"a","position":1,"duration":2,"lastPlayedAt":3}, 7])",
        R"([{"path":"/a","title":"a","position":1,"duration":2,"lastPlayedAt":3})",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(decode(text));
    }
}

// The two spellings differ in bytes, c3 a9 against 65 cc 81, but are canonically equivalent in
// Unicode. Nothing beyond that is evened out: case, a trailing slash and a missing accent still
// make different paths.
TEST(RecentPath, CanonicallyEquivalentTextIsTheSamePath) {
    const std::string composed = "/Movies/Caf\xc3\xa9.mkv";     // é as one character
    const std::string decomposed = "/Movies/Cafe\xcc\x81.mkv";  // e + combining acute
    EXPECT_TRUE(recentPathsEqual(composed, decomposed));
    EXPECT_TRUE(recentPathsEqual("/a/b", "/a/b"));
    EXPECT_FALSE(recentPathsEqual("/a/B", "/a/b"));       // no case folding
    EXPECT_FALSE(recentPathsEqual("/a/b/", "/a/b"));      // no path clean-up
    EXPECT_FALSE(recentPathsEqual(composed, "/Movies/Cafe.mkv"));
    // Broken UTF-8 compares as bytes: two different broken names stay different.
    EXPECT_FALSE(recentPathsEqual("/a/\xff", "/a/\xfe"));
    EXPECT_TRUE(recentPathsEqual("/a/\xff", "/a/\xff"));
}

}  // namespace
