/*
 * Turns recognised words into sentences and then into on-screen cues, in two passes over the same
 * word list and policy. sentences() gathers usable words into runs, and splitSentence() cuts a
 * long run at the boundaries that cutScore() rates and a SentenceBoundaries tree looks up. cues()
 * then walks the word range of each sentence and packs words until a limit closes the group.
 * Ranges are half-open indices into the word list, so cues() and sentenceIndexByWord() need the
 * list that sentences() was given.
 */
#include "captions/CaptionSegmenter.hpp"

#include "captions/CaptionTextRules.hpp"

#include <algorithm>
#include <cmath>

namespace {

const char* const kSentenceFinalMarks[] = {".", "?", "!", "\u3002", "\uFF1F", "\uFF01", "\u2026"};
const char* const kClauseMarks[] = {",", ";", ":", "\uFF0C", "\uFF1B", "\uFF1A", "\u3001"};

bool endsSentence(const std::string& text) {
    return caption_text::endsWithMark(caption_text::trimmedOfSpacesAndTabs(text), kSentenceFinalMarks,
                                      std::size(kSentenceFinalMarks));
}

bool endsClause(const std::string& text) {
    return caption_text::endsWithMark(caption_text::trimmedOfSpacesAndTabs(text), kClauseMarks,
                                      std::size(kClauseMarks));
}

std::int64_t wordLength(const CaptionWord& word, CaptionScript script) {
    std::string text = caption_text::trimmed(word.text);
    if (script == CaptionScript::korean) text = caption_text::withoutWhiteSpace(text);
    return static_cast<std::int64_t>(caption_text::characterCount(text));
}

using CaptionSegmenter::SentenceBoundaries;

// One run of usable words (indices into the word list) and its measures.
struct Run {
    // References, not copies: all three must outlive the Run.
    const std::vector<CaptionWord>& words;
    const std::vector<std::size_t>& units;
    const CaptionSegmentationPolicy& policy;
    std::vector<std::int64_t> prefix;  // prefix[k]: summed lengths of units [0, k)

    Run(const std::vector<CaptionWord>& w, const std::vector<std::size_t>& u, const CaptionSegmentationPolicy& p)
        : words(w), units(u), policy(p), prefix(u.size() + 1, 0) {
        for (std::size_t k = 0; k < units.size(); ++k) prefix[k + 1] = prefix[k] + wordLength(words[units[k]], policy.script);
    }
    // Needs lo < hi. With unit lengths 3, 5 and 2 the prefix is 0, 3, 8, 10, and Latin chars(1, 3)
    // is 10 - 3 + 1 = 8, the 1 being the space between the two words.
    std::int64_t chars(std::size_t lo, std::size_t hi) const {
        const std::int64_t separators = policy.script == CaptionScript::latin ? static_cast<std::int64_t>(hi - lo) - 1 : 0;
        return prefix[hi] - prefix[lo] + separators;
    }
    double duration(std::size_t lo, std::size_t hi) const { return words[units[hi - 1]].end - words[units[lo]].start; }
    // Both limits are inclusive. A NaN duration compares false, so such a range counts as too
    // long.
    bool fits(std::size_t lo, std::size_t hi) const {
        return duration(lo, hi) <= policy.sentenceMaxDuration && chars(lo, hi) <= policy.sentenceMaxChars;
    }
};

// A clause mark outranks every pause. Otherwise whole microseconds make pauses tie that differ
// only by floating-point noise: 1.3 - 1.0 and 0.3 both score 300000. A NaN score would fail the
// comparisons in combine(), so a pause that is not finite scores 0.
double cutScore(const CaptionWord& before, const CaptionWord& after) {
    if (endsClause(before.text)) return HUGE_VAL;
    double pause = after.start - before.end;
    if (!std::isfinite(pause)) return 0;
    if (pause < 0) pause = 0;
    return std::round(pause * 1'000'000.0);  // halves away from zero
}

// Pieces [lo, hi) of unit positions, in word order.
std::vector<std::pair<std::size_t, std::size_t>> splitSentence(const Run& run) {
    const std::size_t n = run.units.size();
    if (n < 2 || run.fits(0, n)) return {{0, n}};
    std::vector<double> scores(n, 0);
    for (std::size_t i = 1; i < n; ++i) scores[i] = cutScore(run.words[run.units[i - 1]], run.words[run.units[i]]);
    const auto tree = SentenceBoundaries::build(scores);

    std::vector<std::pair<std::size_t, std::size_t>> pieces;
    std::vector<std::pair<std::size_t, std::size_t>> stack;
    std::pair<std::size_t, std::size_t> current{0, n};
    // An explicit stack replaces recursion, so a long sentence cannot exhaust the call stack. The
    // left part is handled next and the right part stacked, which brings the pieces out in word
    // order. A single word is accepted even over the limits.
    while (true) {
        const auto [lo, hi] = current;
        const std::size_t u = hi - lo;
        if (u == 1 || run.fits(lo, hi)) {
            pieces.push_back(current);
            if (stack.empty()) break;
            current = stack.back();
            stack.pop_back();
            continue;
        }
        // The left half has the cut points before mid, the right half mid and later. With two or
        // three units the left half is empty, but the right never is. Every cut lies strictly
        // between lo and hi, so both parts keep a word and the loop ends.
        const auto mid = static_cast<std::int64_t>(lo + u / 2);
        const auto left = tree.best(static_cast<std::int64_t>(lo) + 1, mid);
        const auto right = tree.best(mid, static_cast<std::int64_t>(hi));
        std::int64_t cut;
        if (left.first < 0) {
            cut = right.first;
        } else if (right.score > left.score) {
            cut = right.first;
        } else if (left.score > right.score) {
            cut = left.last;
        } else {
            // Equal scores: the cut nearer the middle wins, the left one at equal distance. For lo
            // 0 and hi 10, mid is 5; ties at 3 and 6 lie 2 and 1 away, so the cut is 6.
            cut = (right.first - mid) < (mid - left.last) ? right.first : left.last;
        }
        stack.emplace_back(static_cast<std::size_t>(cut), hi);
        current = {lo, static_cast<std::size_t>(cut)};
    }
    return pieces;
}

}  // namespace

CaptionSegmentationPolicy CaptionSegmentationPolicy::forScript(CaptionScript script) {
    CaptionSegmentationPolicy policy;
    policy.script = script;
    if (script != CaptionScript::latin) {
        policy.maxChars = 36;
        policy.maxDuration = 6.0;
        policy.gap = 0.5;
        policy.sentenceMaxChars = 72;
    }
    return policy;
}

CaptionScript captionScript(const CaptionLocale& locale) {
    const std::string code = caption_text::asciiLower(locale.languageCode().empty() ? locale.identifier()
                                                                                    : locale.languageCode());
    if (code == "ko") return CaptionScript::korean;
    if (code.starts_with("zh") || code.starts_with("yue") || code.starts_with("ja")) return CaptionScript::cjk;
    return CaptionScript::latin;
}

namespace CaptionSegmenter {

// The empty choice is neutral; its -1 must not reach std::min below. The order of the operands
// does not change the result, which best() relies on when it collects nodes out of order.
SentenceBoundaries::Choice SentenceBoundaries::combine(const Choice& a, const Choice& b) {
    if (a.score > b.score) return a;
    if (b.score > a.score) return b;
    if (a.first < 0) return b;
    if (b.first < 0) return a;
    return {a.score, std::min(a.first, b.first), std::max(a.last, b.last)};
}

SentenceBoundaries SentenceBoundaries::build(const std::vector<double>& scores) {
    SentenceBoundaries out;
    // Leaves start at base_, a power of two not below n, and node k combines nodes 2k and 2k + 1.
    // Five scores give base_ 8, with cut point 3 at node 11. Leaf 0 and the leaves past the end
    // stay empty.
    const auto n = static_cast<std::int64_t>(scores.size());
    while (out.base_ < n) out.base_ *= 2;
    out.tree_.assign(static_cast<std::size_t>(2 * out.base_), Choice{});
    for (std::int64_t i = 1; i < n; ++i) out.tree_[static_cast<std::size_t>(out.base_ + i)] = Choice{scores[static_cast<std::size_t>(i)], i, i};
    for (std::int64_t k = out.base_ - 1; k >= 1; --k)
        out.tree_[static_cast<std::size_t>(k)] = combine(out.tree_[static_cast<std::size_t>(2 * k)], out.tree_[static_cast<std::size_t>(2 * k + 1)]);
    return out;
}

SentenceBoundaries::Choice SentenceBoundaries::best(std::int64_t from, std::int64_t until) const {
    Choice result;
    from = std::max<std::int64_t>(from, 0);
    until = std::min(until, base_);
    if (from >= until) return result;
    std::int64_t l = from + base_;
    std::int64_t r = until + base_;
    // Climbs from both ends, taking a node when its parent would reach outside the range. With
    // base_ 8, best(1, 5) starts at l 9 and r 13, takes nodes 9 (cut 1), 12 (cut 4) and 5 (cuts 2
    // and 3), and stops at l = r = 3.
    while (l < r) {
        if (l & 1) result = combine(result, tree_[static_cast<std::size_t>(l++)]);
        if (r & 1) result = combine(result, tree_[static_cast<std::size_t>(--r)]);
        l >>= 1;
        r >>= 1;
    }
    return result;
}

std::int64_t characterCount(const std::vector<const CaptionWord*>& words, CaptionScript script) {
    std::int64_t total = 0;
    std::int64_t counted = 0;
    for (const CaptionWord* word : words) {
        if (caption_text::trimmed(word->text).empty()) continue;
        total += wordLength(*word, script);
        ++counted;
    }
    // Latin words of 5 and 4 letters count 5 + 4 + 1 = 10. The spaces that joinWords() puts
    // between Korean words are not counted.
    if (script == CaptionScript::latin && counted >= 2) total += counted - 1;
    return total;
}

std::string joinWords(const std::vector<const CaptionWord*>& words, CaptionScript script) {
    std::string out;
    bool first = true;
    for (const CaptionWord* word : words) {
        const std::string text = caption_text::trimmed(word->text);
        if (text.empty()) continue;
        if (!first && script != CaptionScript::cjk) out += ' ';
        out += text;
        first = false;
    }
    return out;
}

std::vector<CaptionSentence> sentences(const std::vector<CaptionWord>& words, const CaptionSegmentationPolicy& policy) {
    std::vector<CaptionSentence> out;
    std::vector<std::vector<std::size_t>> runs;
    const CaptionWord* previous = nullptr;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const CaptionWord& word = words[i];
        if (!captionWordUsable(word)) continue;
        bool split = previous == nullptr;
        // The pause runs from the last usable word. NaN needs its own test because it would fail
        // the >= and join the words. Overlapping words give a negative pause, which does not
        // split.
        if (previous) {
            const double pause = word.start - previous->end;
            split = endsSentence(previous->text) || std::isnan(pause) || pause >= policy.sentenceGap ||
                    word.segment != previous->segment;
        }
        if (split) runs.emplace_back();
        runs.back().push_back(i);
        previous = &word;
    }
    for (const auto& units : runs) {
        const Run run(words, units, policy);
        for (const auto& [lo, hi] : splitSentence(run)) {
            std::vector<const CaptionWord*> pieceWords;
            for (std::size_t k = lo; k < hi; ++k) pieceWords.push_back(&words[units[k]]);
            CaptionSentence sentence;
            sentence.id = static_cast<std::int64_t>(out.size());
            sentence.start = words[units[lo]].start;
            sentence.end = words[units[hi - 1]].end;
            sentence.text = joinWords(pieceWords, policy.script);
            // Maps unit positions back to word indices. Units 4, 5 and 7 give {4, 8}: the unusable
            // word 6 lies inside, so readers of a range must test each word again.
            sentence.wordRange = {static_cast<std::int64_t>(units[lo]), static_cast<std::int64_t>(units[hi - 1]) + 1};
            out.push_back(std::move(sentence));
        }
    }
    return out;
}

std::vector<CaptionCue> cues(const std::vector<CaptionWord>& words, const std::vector<CaptionSentence>& sentences,
                             const CaptionSegmentationPolicy& policy) {
    std::vector<CaptionCue> out;
    const auto count = static_cast<std::int64_t>(words.size());
    const bool latin = policy.script == CaptionScript::latin;
    for (const CaptionSentence& sentence : sentences) {
        const std::int64_t lo = std::clamp<std::int64_t>(sentence.wordRange.lowerBound, 0, count);
        const std::int64_t hi = std::clamp<std::int64_t>(sentence.wordRange.upperBound, 0, count);
        std::vector<const CaptionWord*> group;
        auto emit = [&](std::vector<const CaptionWord*> cueWords) {
            if (cueWords.empty()) return;
            out.push_back(CaptionCue{cueWords.front()->start, cueWords.back()->end, joinWords(cueWords, policy.script),
                                     sentence.id});
        };
        for (std::int64_t j = lo; j < hi; ++j) {
            const CaptionWord& w = words[static_cast<std::size_t>(j)];
            if (!captionWordUsable(w)) continue;
            // The first word enters without a test, so a word longer than maxChars still gets a
            // cue.
            if (group.empty()) {
                group.push_back(&w);
                continue;
            }
            const double pause = w.start - group.back()->end;
            // Measures the cue as if the word were added. With maxChars 84, a Latin group of 78
            // characters takes a word of 5 (78 + 5 + 1 = 84), while a word of 6 closes it. A pause
            // equal to the gap closes it too.
            const bool closed = characterCount(group, policy.script) + wordLength(w, policy.script) + (latin ? 1 : 0) >
                                    policy.maxChars ||
                                pause >= policy.gap || w.end - group.front()->start > policy.maxDuration;
            if (!closed) {
                group.push_back(&w);
                continue;
            }
            std::size_t cut = 0;  // 0: no cut; else the first position of the kept part
            // A group closed by a pause is written whole. One closed by length or duration may be
            // cut earlier, so that its tail continues with the new word.
            if (group.size() >= 3 && pause < policy.gap) {
                if (latin) {
                    // Finds the latest clause mark. The last word is left out because a cut there
                    // would be the whole group, and position 0 so that the written part has two
                    // words. Of six words with a comma at position 3, words 0 to 3 are written and
                    // 4 and 5 stay.
                    for (std::size_t p = group.size() - 2; p >= 1; --p) {
                        if (endsClause(group[p]->text)) {
                            cut = p + 1;
                            break;
                        }
                    }
                } else {
                    double largest = -HUGE_VAL;
                    std::size_t at = 0;
                    // Starting at 2 leaves at least two words in the written part; the strict
                    // comparison keeps the earliest of equal pauses.
                    for (std::size_t k = 2; k < group.size(); ++k) {
                        const double gapBefore = group[k]->start - group[k - 1]->end;
                        if (gapBefore > largest) {
                            largest = gapBefore;
                            at = k;
                        }
                    }
                    if (at != 0 && largest >= 0.12) cut = at;
                }
            }
            if (cut != 0) {
                emit(std::vector<const CaptionWord*>(group.begin(), group.begin() + static_cast<std::ptrdiff_t>(cut)));
                group.erase(group.begin(), group.begin() + static_cast<std::ptrdiff_t>(cut));
                group.push_back(&w);
            } else {
                emit(group);
                group = {&w};
            }
        }
        // Closing the group here keeps a cue from spanning two sentences.
        emit(group);
    }
    return out;
}

std::vector<std::optional<std::int64_t>> sentenceIndexByWord(const std::vector<CaptionWord>& words,
                                                             const std::vector<CaptionSentence>& sentences) {
    std::vector<std::optional<std::int64_t>> out(words.size());
    const auto count = static_cast<std::int64_t>(words.size());
    // Stores the position in the list, not the sentence id; where ranges overlap, the later
    // sentence wins.
    for (std::size_t p = 0; p < sentences.size(); ++p) {
        const auto& range = sentences[p].wordRange;
        for (std::int64_t j = std::max<std::int64_t>(range.lowerBound, 0); j < range.upperBound && j < count; ++j)
            if (captionWordUsable(words[static_cast<std::size_t>(j)])) out[static_cast<std::size_t>(j)] = static_cast<std::int64_t>(p);
    }
    return out;
}

}  // namespace CaptionSegmenter
