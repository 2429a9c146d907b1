// Spoken-language detection: which of the installed speech locales a sample
// of a film's sound is spoken in, found by transcribing the sample once per
// language and comparing how sure each recogniser was of its words.
#include "captions/CaptionSpeechServices.hpp"

#include "captions/CaptionTextRules.hpp"
#include "captions/CaptionTranscriber.hpp"

#include "platform/Env.hpp"
#include "platform/Languages.hpp"
#include "platform/Log.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

namespace {

// Less speech than this says too little about the language to be scored.
constexpr double kLeastScoredSeconds = 3.0;

// The fallback keeps locales without a language code apart; under a shared empty key they would
// compete for one place.
std::string groupKey(const CaptionLocale& locale) {
    return locale.languageCode().empty() ? locale.identifier() : locale.languageCode();
}

bool isDefaultLocale(const CaptionLocale& locale) {
    const auto& table = CaptionTranscriber::detectionDefaultLocales();
    return std::find(table.begin(), table.end(), locale.identifier()) != table.end();
}

// The group must not be empty, since the last step dereferences the smallest element;
// detectionCandidates ensures this by adding a locale whenever it makes a group. The result refers
// to a locale in the caller's list, not to a copy.
const CaptionLocale& chooseInGroup(const std::vector<const CaptionLocale*>& group,
                                   const std::optional<std::string>& currentRegion) {
    for (const CaptionLocale* locale : group) {
        const bool matches = currentRegion ? locale->region() == *currentRegion : locale->region().empty();
        if (matches) return *locale;
    }
    // Group order decides here, not table order. With en_AU and en_US in the group and FR as the
    // region, nothing matches the region and en_US is taken from the table.
    for (const CaptionLocale* locale : group)
        if (isDefaultLocale(*locale)) return *locale;
    // Makes the last resort independent of the input order: de_AT comes before de_CH however they
    // were listed.
    return **std::min_element(group.begin(), group.end(), [](const CaptionLocale* a, const CaptionLocale* b) {
        return a->identifier() < b->identifier();
    });
}

// A NaN confidence fails both comparisons, so such a word is dropped along with those out of
// range. A negative start is refused too.
bool wordCounts(const CaptionWord& word) {
    return std::isfinite(word.start) && word.start >= 0 && std::isfinite(word.end) && word.end > word.start &&
           word.confidence >= 0 && word.confidence <= 1 && !caption_text::trimmed(word.text).empty();
}

}  // namespace

const std::vector<std::string>& CaptionTranscriber::detectionDefaultLocales() {
    static const std::vector<std::string> table = {"en_US", "zh_CN", "yue_CN", "ja_JP", "ko_KR",
                                                   "es_ES", "fr_FR", "de_DE",  "it_IT", "pt_BR"};
    return table;
}

std::optional<std::string> CaptionTranscriber::currentRegion() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const auto value = platform::env::value(name);
        // An empty variable counts as unset, so the search moves on to the next name.
        if (!value || value->empty()) continue;
        // The first one set decides, as for every POSIX locale category.
        const CaptionLocale locale(platform::normalizeLanguageCode(*value));
        // A set variable without a region ends the search: LANG is not consulted when LC_ALL has a
        // value that names no region.
        if (locale.region().empty()) return std::nullopt;
        return locale.region();
    }
    return std::nullopt;
}

std::vector<CaptionLocale> CaptionTranscriber::detectionCandidates(const std::vector<CaptionLocale>& locales) {
    return detectionCandidates(locales, currentRegion());
}

std::vector<CaptionLocale> CaptionTranscriber::detectionCandidates(const std::vector<CaptionLocale>& locales,
                                                                   const std::optional<std::string>& currentRegion) {
    // The map sorts by key, so the order of first appearance is kept here; it matters because
    // detectLanguage settles ties in favour of the earlier candidate.
    std::vector<std::string> keys;
    std::map<std::string, std::vector<const CaptionLocale*>> groups;
    for (const auto& locale : locales) {
        auto& group = groups[groupKey(locale)];
        // Must run before the push below: an empty group means the key is new, which records each
        // key once.
        if (group.empty()) keys.push_back(groupKey(locale));
        group.push_back(&locale);
    }
    std::vector<CaptionLocale> candidates;
    candidates.reserve(keys.size());
    for (const auto& key : keys) candidates.push_back(chooseInGroup(groups[key], currentRegion));
    return candidates;
}

// Long words weigh more: 3 s at 0.9 and 1 s at 0.5 give (2.7 + 0.5) / 4 = 0.8, where a plain mean
// would give 0.7.
double CaptionTranscriber::detectionScore(const std::vector<Segment>& segments) {
    double sum = 0, total = 0;
    for (const auto& segment : segments)
        for (const auto& word : segment.words) {
            if (!wordCounts(word)) continue;
            sum += (word.end - word.start) * word.confidence;
            total += word.end - word.start;
        }
    // Finite times can still add up to infinity, hence the check on the sums. The minimum length
    // also rules out a division by zero when no word was usable.
    if (!std::isfinite(sum) || !std::isfinite(total) || total < kLeastScoredSeconds) return 0;
    return sum / total;
}

std::variant<std::optional<CaptionTranscriber::Detection>, platform::Error> CaptionTranscriber::detectLanguage(
    const std::vector<std::int16_t>& sample, const std::vector<CaptionLocale>& locales, const Progress& progress,
    double startSeconds, std::stop_token stop, const Factory& makeTranscriber) {
    if (stop.stop_requested()) return captionCancellationError();
    const Factory make = makeTranscriber ? makeTranscriber : CaptionSpeechServices::platformServices().makeTranscriber;
    const auto candidates = detectionCandidates(locales);
    // With no candidates this is 0, but the loop that divides by it never runs; the answer is then
    // none, without any progress report.
    const auto n = static_cast<double>(candidates.size());
    const bool logging = platform::log::debugEnabled();
    if (logging) {
        std::string names;
        for (const auto& candidate : candidates) names += (names.empty() ? "" : " ") + candidate.identifier();
        platform::log::debug("[Captions] 语音语言检测候选：%s", names.c_str());
    }
    const auto report = [&progress](double fraction) {
        if (progress) progress(fraction);
    };

    std::optional<Detection> best;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (stop.stop_requested()) return captionCancellationError();
        const CaptionLocale& candidate = candidates[i];
        const auto began = std::chrono::steady_clock::now();
        const double part = static_cast<double>(i);
        // The installation, when one is needed, fills the first half of the candidate's part.
        const Progress installation = [report, part, n](double f) {
            if (!std::isfinite(f)) return;
            // Clamps to 0..1 and halves. For the second of four candidates (part 1), f = 0.5 gives
            // g = 0.25 and reports 1.25 / 4 = 0.3125.
            const double g = f >= 0 ? std::min(f, 1.0) * 0.5 : 0.0;
            report((g + part) / n);
        };

        // Starts as a failure so that a null transcriber takes the same path as one that failed:
        // the candidate is skipped.
        std::variant<std::vector<Segment>, platform::Error> outcome =
            OnDeviceCaptionTranscriber::error(OnDeviceCaptionTranscriber::TranscriberError::unsupportedLocale);
        if (auto transcriber = make ? make(candidate) : nullptr) {
            if (auto failure = transcriber->prepare(installation, stop)) outcome = *failure;
            else outcome = transcriber->transcribe(sample, 0, startSeconds, stop);
            // Reached after a failed prepare or transcription as well, so the speech assets go
            // back before the next candidate starts.
            transcriber->finish();
        }

        if (const auto* segments = std::get_if<std::vector<Segment>>(&outcome)) {
            const double score = detectionScore(*segments);
            if (logging) {
                const double elapsed =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
                platform::log::debug("[Captions]   候选 %s：置信分 %.2f，%.1fs", candidate.identifier().c_str(), score,
                                     elapsed);
            }
            // The strict comparison keeps the earlier candidate on a tie. The first score is
            // stored even when it is 0; the check after the loop filters that out.
            if (!best || score > best->confidence) best = Detection{candidate, score};
        } else {
            const auto& failure = std::get<platform::Error>(outcome);
            if (isCaptionCancellation(failure)) return failure;
            // A stop can surface as some other error; with stop requested, that error is reported
            // as a cancellation instead of skipping the candidate.
            if (stop.stop_requested()) return captionCancellationError();
            if (logging)
                platform::log::debug("[Captions]   候选 %s 失败：%s", candidate.identifier().c_str(),
                                     failure.localizedDescription.c_str());
        }
        // Skipped candidates count too, so progress reaches 1 after the last one whatever the
        // outcomes were.
        report(static_cast<double>(i + 1) / n);
    }
    // A stop that arrives during the last candidate wins over a result already found.
    if (stop.stop_requested()) return captionCancellationError();
    if (best && best->confidence > 0) return best;
    return std::optional<Detection>{};
}
