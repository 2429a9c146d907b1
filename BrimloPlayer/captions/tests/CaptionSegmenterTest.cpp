/*
 * Checks how timed words become sentences and then display cues under the limits of a script
 * policy. Words go first through the sentence splitter, which returns index ranges into the word
 * list, and then, with those ranges and the same policy, through the cue splitter. Many word times
 * are exact binary fractions, so that pauses compare as equal, or just above or below a limit,
 * without rounding noise.
 */
#include "captions/CaptionSegmenter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using CaptionSegmenter::SentenceBoundaries;

const auto kLatin = CaptionSegmentationPolicy::forScript(CaptionScript::latin);
const auto kCJK = CaptionSegmentationPolicy::forScript(CaptionScript::cjk);
const auto kKorean = CaptionSegmentationPolicy::forScript(CaptionScript::korean);

// Confidence is fixed and the segment stays 0 unless a test sets it, because a change of segment
// alone ends a sentence.
CaptionWord word(double start, double end, std::string text, std::int64_t segment = 0) {
    return CaptionWord{start, end, std::move(text), 0.9, segment};
}

// n words of text, each 0.25 s long, every 0.3125 s (pauses of exactly 0.0625 s).
std::vector<CaptionWord> evenWords(int n, const std::string& text) {
    std::vector<CaptionWord> words;
    // Both steps are exact in binary, so all pauses tie exactly and position alone decides between
    // them. Thirty words end at 29 * 0.3125 + 0.25 = 9.3125 s.
    for (int i = 0; i < n; ++i) words.push_back(word(0.3125 * i, 0.3125 * i + 0.25, text));
    return words;
}

std::vector<std::pair<std::int64_t, std::int64_t>> ranges(const std::vector<CaptionSentence>& sentences) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    // Ranges are half-open and count positions in the full word list, unusable words included.
    for (const auto& s : sentences) out.emplace_back(s.wordRange.lowerBound, s.wordRange.upperBound);
    return out;
}

std::vector<std::string> cueTexts(const std::vector<CaptionWord>& words, const CaptionSegmentationPolicy& policy) {
    std::vector<std::string> out;
    // Sentences are cut first, so a test of cue limits needs words that stay within the sentence
    // limits; otherwise the cut it sees may come from the sentence step.
    for (const auto& cue : CaptionSegmenter::cues(words, CaptionSegmenter::sentences(words, policy), policy))
        out.push_back(cue.text);
    return out;
}

TEST(CaptionSegmentationPolicy, ValuesPerScript) {
    EXPECT_EQ(kLatin.maxChars, 84);
    EXPECT_EQ(kLatin.maxDuration, 7.0);
    EXPECT_EQ(kLatin.gap, 0.8);
    EXPECT_EQ(kLatin.sentenceMaxChars, 168);
    for (const auto& p : {kCJK, kKorean}) {
        EXPECT_EQ(p.maxChars, 36);
        EXPECT_EQ(p.maxDuration, 6.0);
        EXPECT_EQ(p.gap, 0.5);
        EXPECT_EQ(p.sentenceGap, 0.6);
        EXPECT_EQ(p.sentenceMaxDuration, 8.0);
        EXPECT_EQ(p.sentenceMaxChars, 72);
    }
    // The six limits above are equal for both, so the policies must differ in something else;
    // Korean joins words with spaces and CJK does not.
    EXPECT_NE(kCJK, kKorean);
}

TEST(CaptionScript, FromTheLanguageCode) {
    const struct {
        const char* locale;
        CaptionScript script;
    } cases[] = {
        {"ko", CaptionScript::korean}, {"ko_KR", CaptionScript::korean}, {"kok", CaptionScript::latin},
        {"zh_Hant_TW", CaptionScript::cjk}, {"yue", CaptionScript::cjk},   {"ja_JP", CaptionScript::cjk},
        {"en_US", CaptionScript::latin},   {"fr", CaptionScript::latin},    {"JA", CaptionScript::cjk},
    };
    // The whole language code decides, not its first letters: kok begins with ko but is not
    // Korean. Case, region and script subtags make no difference.
    for (const auto& c : cases) EXPECT_EQ(captionScript(CaptionLocale(c.locale)), c.script) << c.locale;
}

TEST(CaptionSegmenter, CountingAndJoiningPerScript) {
    const CaptionWord a = word(0, 1, " Hello ");
    const CaptionWord b = word(1, 2, "\tworld\n");
    const CaptionWord blank = word(2, 3, "  ");
    const CaptionWord accented = word(3, 4, "cafe\u0301");   // e + combining acute: one character
    const CaptionWord thumbs = word(4, 5, "\U0001F44D\U0001F3FD");  // thumbs up with skin tone: one character
    const CaptionWord hangul = word(5, 6, "\uC548\uB155 \uD558\uC138\uC694");
    using CaptionSegmenter::characterCount;
    using CaptionSegmenter::joinWords;
    // Outer blanks are trimmed and the blank word adds neither characters nor a separator: 5 + 1 +
    // 5 = 11. CJK joins without a space, hence 10 on the next line.
    EXPECT_EQ(characterCount({&a, &b, &blank}, CaptionScript::latin), 11);
    EXPECT_EQ(characterCount({&a, &b, &blank}, CaptionScript::cjk), 10);
    // Four characters for the accented word, one joining space and one for the emoji make 6,
    // although the code points are more.
    EXPECT_EQ(characterCount({&accented, &thumbs}, CaptionScript::latin), 6);
    EXPECT_EQ(characterCount({&hangul}, CaptionScript::korean), 5);  // the inner space does not count
    EXPECT_EQ(characterCount({&hangul}, CaptionScript::latin), 6);
    EXPECT_EQ(joinWords({&a, &blank, &b}, CaptionScript::latin), "Hello world");
    EXPECT_EQ(joinWords({&a, &b}, CaptionScript::cjk), "Helloworld");
    EXPECT_EQ(joinWords({&a, &b}, CaptionScript::korean), "Hello world");
}

TEST(CaptionSegmenter, SentenceBoundariesCombineWithTieRules) {
    const SentenceBoundaries::Choice empty;
    const SentenceBoundaries::Choice x{5, 3, 3};
    const SentenceBoundaries::Choice y{5, 7, 7};
    const SentenceBoundaries::Choice z{9, 4, 4};
    EXPECT_EQ(SentenceBoundaries::combine(empty, x), x);
    EXPECT_EQ(SentenceBoundaries::combine(x, empty), x);
    // A choice holds a value and the first and last index where it occurs. The higher value wins,
    // and on a tie the span widens to the lowest first and highest last index, so the order of the
    // arguments does not matter. An empty choice changes nothing.
    EXPECT_EQ(SentenceBoundaries::combine(x, y), (SentenceBoundaries::Choice{5, 3, 7}));
    EXPECT_EQ(SentenceBoundaries::combine(y, x), (SentenceBoundaries::Choice{5, 3, 7}));
    EXPECT_EQ(SentenceBoundaries::combine(x, z), z);

    const auto tree = SentenceBoundaries::build({0, 1, 5, 2, 5, 1});
    EXPECT_EQ(tree.base(), 8);
    // The upper bound is exclusive: indexes 1 to 5 hold 1, 5, 2, 5, 1, so the best value 5 occurs
    // first at 2 and last at 4.
    EXPECT_EQ(tree.best(1, 6), (SentenceBoundaries::Choice{5, 2, 4}));
    EXPECT_EQ(tree.best(3, 4), (SentenceBoundaries::Choice{2, 3, 3}));
    EXPECT_EQ(tree.best(3, 3), empty);
    EXPECT_EQ(SentenceBoundaries::build({}).base(), 2);
}

// Sentences of Latin, CJK and mixed-script word lists: (word ranges).
TEST(CaptionSegmenter, SentenceTable) {
    struct Case {
        const char* name;
        std::vector<CaptionWord> words;
        CaptionSegmentationPolicy policy;
        std::vector<std::pair<std::int64_t, std::int64_t>> expected;
    };
    // The comma after word 5 allows a cut at 6, and the longer pause before word 20 stays under
    // the 0.6 s that would end a sentence by itself. After the cut, words 6 to 29 run from 1.875
    // to 9.8125 s, 7.9375 s in all, so no second cut follows.
    auto longRunWithComma = evenWords(30, "w");
    longRunWithComma[5].text = "w,";
    for (int i = 20; i < 30; ++i) {  // a pause of 0.5625 s before word 20
        longRunWithComma[i].start += 0.5;
        longRunWithComma[i].end += 0.5;
    }
    // The marks allow cuts at 4 and at 12. The middle of 30 words is 15, so 12 is expected.
    auto twoCommas = evenWords(30, "w");
    twoCommas[3].text = "w,";
    twoCommas[11].text = "w\u3001";
    std::vector<CaptionWord> cjk73;
    // The last word ends at about 2.27 s and the pauses are 1/64 s, so only the limit of 72
    // characters can force a cut.
    for (int i = 0; i < 73; ++i) cjk73.push_back(word(i / 32.0, i / 32.0 + 1 / 64.0, "\u5B57"));
    std::vector<CaptionWord> korean73 = cjk73;
    for (auto& w : korean73) w.text = "\uAC00 ";  // a syllable and a space: one character each
    std::vector<CaptionWord> hangulSpaced;
    // Each word has two syllables and an inner space. Thirty of them count as 60, within 72; with
    // the spaces counted they would be 90 and the sentence would be cut.
    for (int i = 0; i < 30; ++i) hangulSpaced.push_back(word(i / 32.0, i / 32.0 + 1 / 64.0, "\uAC00 \uAC00"));

    // A word is unusable when its text is blank, its start is negative, its end is not after its
    // start, or a time is not finite. Such a word may lie inside a range without splitting it. The
    // pause of 0.59 s appears twice to show that the new segment, not the pause, makes the second
    // cut.
    const std::vector<Case> cases = {
        {"empty", {}, kLatin, {}},
        {"only unusable words",
         {word(0, 1, "  "), word(-1, 1, "a"), word(2, 2, "b"), word(std::nan(""), 1, "c"), word(0, INFINITY, "d")},
         kLatin,
         {}},
        {"sentence mark", {word(0, 0.5, "Hello."), word(0.6, 1, "World"), word(1.1, 1.5, "again")}, kLatin, {{0, 1}, {1, 3}}},
        {"mark before trailing tab", {word(0, 0.5, "Why?\t"), word(0.6, 1, "So")}, kLatin, {{0, 1}, {1, 2}}},
        {"ellipsis", {word(0, 0.5, "Well\u2026"), word(0.6, 1, "no")}, kLatin, {{0, 1}, {1, 2}}},
        {"pause of 0.6 s", {word(0, 0.4, "a"), word(1.0, 1.4, "b")}, kLatin, {{0, 1}, {1, 2}}},
        {"pause of 0.59 s", {word(0, 0.40, "a"), word(0.99, 1.4, "b")}, kLatin, {{0, 2}}},
        {"new segment", {word(0, 0.40, "a", 1), word(0.99, 1.4, "b", 2)}, kLatin, {{0, 2 - 1}, {1, 2}}},
        {"unusable word inside", {word(0, 0.5, "a"), word(0.5, 0.6, ""), word(0.6, 1, "b")}, kLatin, {{0, 3}}},
        {"30 short words over 9 s are halved", evenWords(30, "w"), kLatin, {{0, 15}, {15, 30}}},
        {"a clause mark wins over a longer pause", longRunWithComma, kLatin, {{0, 6}, {6, 30}}},
        {"of two clause marks the one nearer the middle", twoCommas, kLatin, {{0, 12}, {12, 30}}},
        {"73 CJK characters within 3 s", cjk73, kCJK, {{0, 36}, {36, 73}}},
        {"73 Korean syllables with spaces", korean73, kKorean, {{0, 36}, {36, 73}}},
        {"60 Korean syllables and 30 inner spaces fit", hangulSpaced, kKorean, {{0, 30}}},
        {"CJK marks",
         {word(0, 0.3, "\u6211\u7528"), word(0.35, 0.6, "iPhone"), word(0.65, 0.9, "\u62CD\u7167\u3002"),
          word(1.0, 1.3, "\u5F88\u597D\uFF01"), word(1.35, 1.6, "\u5BF9")},
         kCJK,
         {{0, 3}, {3, 4}, {4, 5}}},
    };
    for (const auto& c : cases) {
        const auto sentences = CaptionSegmenter::sentences(c.words, c.policy);
        EXPECT_EQ(ranges(sentences), c.expected) << c.name;
        for (std::size_t i = 0; i < sentences.size(); ++i) EXPECT_EQ(sentences[i].id, static_cast<std::int64_t>(i)) << c.name;
    }
}

TEST(CaptionSegmenter, SentenceFieldsAndMixedScriptText) {
    const std::vector<CaptionWord> words = {word(0, 0.3, "\u6211\u7528"), word(0.35, 0.6, " iPhone "),
                                            word(0.65, 0.9, "\u62CD\u7167\u3002"), word(1.0, 1.3, "\u5F88\u597D")};
    const auto cjk = CaptionSegmenter::sentences(words, kCJK);
    ASSERT_EQ(cjk.size(), 2u);
    EXPECT_EQ(cjk[0].text, "\u6211\u7528iPhone\u62CD\u7167\u3002");
    EXPECT_EQ(cjk[0].start, 0);
    EXPECT_EQ(cjk[0].end, 0.9);
    EXPECT_EQ(cjk[1].text, "\u5F88\u597D");
    // The same words under the Latin policy: spaces between them.
    const auto latin = CaptionSegmenter::sentences(words, kLatin);
    ASSERT_EQ(latin.size(), 2u);
    // The Latin policy still ends the sentence at the CJK full stop; the policy changes how words
    // are joined and measured, not which marks are known.
    EXPECT_EQ(latin[0].text, "\u6211\u7528 iPhone \u62CD\u7167\u3002");
}

// Cues of one sentence's words, as texts.
TEST(CaptionSegmenter, CueTable) {
    struct Case {
        const char* name;
        std::vector<CaptionWord> words;
        CaptionSegmentationPolicy policy;
        std::vector<std::string> expected;
    };
    const std::string ten = "abcdefghij";
    auto latinWords = [](const std::vector<std::string>& texts) {
        std::vector<CaptionWord> out;
        for (std::size_t i = 0; i < texts.size(); ++i) out.push_back(word(0.4 * i, 0.4 * i + 0.3, texts[i]));
        return out;
    };
    // Seven tens and six spaces are 76 characters. Two more words of three letters with their
    // spaces make 84, exactly the Latin limit, so a fourth letter in the last word pushes it into
    // a new cue.
    const std::string seventy = ten + " " + ten + " " + ten + " " + ten + " " + ten + " " + ten + " " + ten;
    // Five of these words with a comma and four spaces make 85, so the fifth overflows. The cue
    // then ends after the comma, at 51 characters, and the two words behind it open the next cue.
    const std::string sixteen = "abcdefghijklmnop";
    std::vector<CaptionWord> cjk37;
    for (int i = 0; i < 37; ++i) cjk37.push_back(word(i / 32.0, i / 32.0 + 1 / 64.0, "\u5B57"));
    std::vector<CaptionWord> cjkPause = {word(0, 0.2, "\u4F60"), word(0.75, 0.9, "\u597D")};  // 0.55 s: a cue gap
    std::vector<CaptionWord> cjkLongPause = cjk37;
    for (int i = 20; i < 37; ++i) {  // 0.125 s before word 20: cut there
        cjkLongPause[i].start += 0.109375;
        cjkLongPause[i].end += 0.109375;
    }
    std::vector<CaptionWord> cjkShortPause = cjk37;
    for (int i = 20; i < 37; ++i) {  // 0.109375 s before word 20: too short to cut at
        cjkShortPause[i].start += 0.09375;
        cjkShortPause[i].end += 0.09375;
    }
    std::vector<CaptionWord> longDuration;
    // Seven words end at 6.6 s and the eighth at 7.55 s, past the 7 s of a cue but still within
    // one sentence.
    for (int i = 0; i < 8; ++i) longDuration.push_back(word(0.95 * i, 0.95 * i + 0.9, "go"));

    // The strings of NUL bytes and the pair of empty strings are placeholders that the loop below
    // replaces, choosing the cases by the beginning of their names. Renaming such a case without
    // changing the loop leaves the placeholder as the expectation.
    const std::vector<Case> cases = {
        {"80 characters plus 3 fit",
         latinWords({ten, ten, ten, ten, ten, ten, ten, "abc", "abc"}),
         kLatin,
         {seventy + " abc abc"}},
        {"the word that would make 85 starts a new cue",
         latinWords({ten, ten, ten, ten, ten, ten, ten, "abc", "abcd"}),
         kLatin,
         {seventy + " abc", "abcd"}},
        {"cut after the latest inner clause mark",
         latinWords({sixteen, sixteen, sixteen + ",", sixteen, sixteen, "b"}),
         kLatin,
         {sixteen + " " + sixteen + " " + sixteen + ",", sixteen + " " + sixteen + " b"}},
        {"two words that overflow are emitted whole",
         latinWords({std::string(60, 'a') + ",", std::string(10, 'b'), std::string(30, 'c')}),
         kLatin,
         {std::string(60, 'a') + ", " + std::string(10, 'b'), std::string(30, 'c')}},
        {"a cue lasts at most 7 s", longDuration, kLatin, {"go go go go go go go", "go"}},
        {"a CJK cue stops before the 37th character",
         cjk37,
         kCJK,
         {std::string(36 * 3, '\0'), "\u5B57"}},
        {"a CJK cue never spans 0.5 s", cjkPause, kCJK, {"\u4F60", "\u597D"}},
        {"a CJK overflow is cut at its largest pause of 0.12 s or more", cjkLongPause, kCJK, {"", ""}},
        {"a largest pause of 0.11 s is no cut", cjkShortPause, kCJK, {std::string(36 * 3, '\0'), "\u5B57"}},
        {"Korean cues join with spaces",
         {word(0, 0.2, "\uC548\uB155"), word(0.25, 0.5, "\uD558\uC138\uC694")},
         kKorean,
         {"\uC548\uB155 \uD558\uC138\uC694"}},
    };
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    // Each case is copied because the table is const and some expectations are filled in here.
    for (auto c : cases) {
        // Placeholders: runs of the CJK character.
        if (std::string(c.name).starts_with("a CJK cue stops") || std::string(c.name).starts_with("a largest"))
            c.expected[0] = repeat("\u5B57", 36);
        if (std::string(c.name).starts_with("a CJK overflow")) c.expected = {repeat("\u5B57", 20), repeat("\u5B57", 17)};
        EXPECT_EQ(cueTexts(c.words, c.policy), c.expected) << c.name;
    }
}

TEST(CaptionSegmenter, CueFieldsAndUnusableWords) {
    const std::vector<CaptionWord> words = {word(0, 0.5, "a"), word(0.5, 0.6, " "), word(0.6, 1, "b."),
                                            word(1.2, 1.5, "c"), word(NAN, 2, "d"), word(1.6, 1.9, "e")};
    const auto sentences = CaptionSegmenter::sentences(words, kLatin);
    ASSERT_EQ(ranges(sentences), (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 3}, {3, 6}}));
    const auto cues = CaptionSegmenter::cues(words, sentences, kLatin);
    ASSERT_EQ(cues.size(), 2u);
    EXPECT_EQ(cues[0], (CaptionCue{0, 1, "a b.", 0}));
    EXPECT_EQ(cues[1], (CaptionCue{1.2, 1.9, "c e", 1}));
    // The result has one entry per word. Words 1 and 4 lie inside sentence ranges but get no index
    // because they are unusable.
    const auto index = CaptionSegmenter::sentenceIndexByWord(words, sentences);
    const std::vector<std::optional<std::int64_t>> expected = {0, std::nullopt, 0, 1, std::nullopt, 1};
    EXPECT_EQ(index, expected);

    // Ranges beyond the word list are clamped.
    CaptionSentence wide{0, 0, 1, "x", {-3, 99}};
    // The range -3 to 99 becomes 0 to 6. One cue results although the text holds a full stop, so
    // cues trust the given sentence and do not split at its marks again.
    EXPECT_EQ(CaptionSegmenter::cues(words, {wide}, kLatin).size(), 1u);
    EXPECT_EQ(CaptionSegmenter::sentenceIndexByWord(words, {wide})[5], std::optional<std::int64_t>(0));
}

TEST(CaptionSegmenter, AnHourLongRunIsCutIntoShortSentences) {
    // An hour of speech without a sentence mark or a long pause.
    std::vector<CaptionWord> words;
    // 20000 words at 0.18 s make 3600 s with pauses of only 0.03 s. At most 8 s per sentence means
    // at least 450 sentences, so the check for more than 400 leaves some room.
    for (int i = 0; i < 20000; ++i) words.push_back(word(i * 0.18, i * 0.18 + 0.15, "word"));
    const auto sentences = CaptionSegmenter::sentences(words, kLatin);
    EXPECT_GT(sentences.size(), 400u);
    for (const auto& s : sentences) {
        EXPECT_LE(s.end - s.start, 8.0);
        // One overlong sentence is enough to report; without the break a failure could repeat
        // thousands of times.
        if (s.end - s.start > 8.0) break;
    }
    const auto cues = CaptionSegmenter::cues(words, sentences, kLatin);
    EXPECT_GE(cues.size(), sentences.size());
}

}  // namespace
