// Recognised words to sentences (the units that are translated) and cues (the
// units shown on screen and saved). A sentence ends at sentence-final
// punctuation, at a long enough pause or where the recogniser began a new
// segment; a sentence still too long is cut, recursively, at its strongest
// inner boundary nearest its middle. Cues are filled greedily word by word
// inside each sentence under tighter limits, with a fallback cut at a clause
// mark (Latin scripts) or at the largest pause (CJK and Korean).
//
// Stateless: the engine runs it over the whole word list of a job after every
// window. Pure functions, any thread.
#pragma once

#include "captions/CaptionLanguage.hpp"
#include "captions/CaptionModel.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

struct CaptionSegmentationPolicy {
    CaptionScript script = CaptionScript::latin;
    std::int64_t maxChars = 84;        // characters in one cue
    double maxDuration = 7.0;          // longest cue, s
    double gap = 0.8;                  // pause that always ends a cue, s
    double sentenceGap = 0.6;          // pause that ends a sentence, s
    double sentenceMaxDuration = 8.0;  // longest sentence, s
    std::int64_t sentenceMaxChars = 168;

    // Latin: 84 characters, 7 s, 0.8 s; CJK and Korean: 36 characters, 6 s,
    // 0.5 s; sentences of every script: 0.6 s, 8 s, twice the cue characters.
    static CaptionSegmentationPolicy forScript(CaptionScript script);

    bool operator==(const CaptionSegmentationPolicy&) const = default;
};

// "ko": Korean; a language starting with "zh", "yue" or "ja": CJK; else Latin.
CaptionScript captionScript(const CaptionLocale& locale);

namespace CaptionSegmenter {

// Sentences in word-list order, ids 0, 1, 2 ...
std::vector<CaptionSentence> sentences(const std::vector<CaptionWord>& words, const CaptionSegmentationPolicy& policy);

// Cues sentence after sentence, in word order inside each sentence.
std::vector<CaptionCue> cues(const std::vector<CaptionWord>& words, const std::vector<CaptionSentence>& sentences,
                             const CaptionSegmentationPolicy& policy);

// For every word the position of its sentence; none for an unusable word or
// one outside every sentence.
std::vector<std::optional<std::int64_t>> sentenceIndexByWord(const std::vector<CaptionWord>& words,
                                                             const std::vector<CaptionSentence>& sentences);

// Counting and joining under the script's rules: trimmed texts; Korean counts
// no white space; Latin adds one separator per gap and joins with spaces, CJK
// joins with nothing, Korean with spaces. Words with empty trimmed text are
// skipped.
std::int64_t characterCount(const std::vector<const CaptionWord*>& words, CaptionScript script);
std::string joinWords(const std::vector<const CaptionWord*>& words, CaptionScript script);

// The scored cut points of one run of words, as a complete tree for range
// maximum queries. Cut point i lies between word i - 1 and word i.
class SentenceBoundaries {
public:
    struct Choice {
        double score = -HUGE_VAL;
        std::int64_t first = -1;
        std::int64_t last = -1;
        bool operator==(const Choice&) const = default;
    };
    // Higher score wins; equal scores take the smaller first and larger last.
    static Choice combine(const Choice& a, const Choice& b);

    // scores[i] for cut point i (index 0 unused).
    static SentenceBoundaries build(const std::vector<double>& scores);
    // The combined choice of cut points [from, until); the empty choice when
    // the range is empty.
    Choice best(std::int64_t from, std::int64_t until) const;

    std::int64_t base() const { return base_; }

private:
    std::int64_t base_ = 2;
    std::vector<Choice> tree_;
};

}  // namespace CaptionSegmenter
