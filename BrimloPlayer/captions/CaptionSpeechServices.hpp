// What a caption job needs of the speech recogniser and the translation
// service: a transcriber for the spoken language of a job and a translator
// for its language pair. The caption engine reaches both only through these
// interfaces, made by the factories of CaptionSpeechServices; tests script them.
//
// Threads: a job calls its transcriber and translator from its own task, one
// call at a time. Blocking calls end early with the caption cancellation error
// once the stop token is set.
#pragma once

#include "captions/CaptionLanguage.hpp"
#include "captions/CaptionModel.hpp"
#include "platform/Error.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

class CaptionTranscriber {
public:
    // One final recognition result: its media time range and its words, times
    // on the media timeline, segment numbers counted from the firstSegment of
    // the call.
    struct Segment {
        double start = 0;
        double end = 0;
        std::vector<CaptionWord> words;
    };
    using Progress = std::function<void(double fraction)>;

    virtual ~CaptionTranscriber() = default;
    // Support check, speech asset installation (progress 0 to 1), input format.
    virtual std::optional<platform::Error> prepare(const Progress& progress, std::stop_token stop) = 0;
    // One recognition of a clip of 16-bit mono PCM at 16 kHz whose first sample
    // lies at startSeconds.
    virtual std::variant<std::vector<Segment>, platform::Error> transcribe(const std::vector<std::int16_t>& samples,
                                                                          std::int64_t firstSegment,
                                                                          double startSeconds, std::stop_token stop) = 0;
    // Gives the speech assets back; never fails. Called after every prepare.
    virtual void finish() = 0;

    // ---- spoken-language detection (CaptionSpokenLanguageDetection.cpp) ----
    //
    // No language-identification model: the sample is transcribed once per
    // language with that language's recogniser, and the language whose words
    // come back with the highest duration-weighted confidence wins. With only
    // the US English recogniser installed here, the answer is en_US or none.

    using Factory = std::function<std::unique_ptr<CaptionTranscriber>(const CaptionLocale& locale)>;
    struct Detection {
        CaptionLocale locale;
        double confidence = 0;  // the winning score: above 0, at most 1
    };

    // The variant preferred for its language when none matches the user's region.
    static const std::vector<std::string>& detectionDefaultLocales();
    // One locale per language (the language code, else the whole identifier),
    // in order of first appearance: the first of the group in the user's
    // region (a locale without region only when the user's locale has none),
    // else the first of detectionDefaultLocales, else the smallest identifier.
    static std::vector<CaptionLocale> detectionCandidates(const std::vector<CaptionLocale>& locales);
    static std::vector<CaptionLocale> detectionCandidates(const std::vector<CaptionLocale>& locales,
                                                          const std::optional<std::string>& currentRegion);
    // The region of the user's locale (LC_ALL, else LC_MESSAGES, else LANG), upper case; none without one.
    static std::optional<std::string> currentRegion();
    // Sum of duration x confidence over total duration of the usable words
    // (finite times, end after start, confidence 0..1, text not blank); 0
    // when they last less than 3 s.
    static double detectionScore(const std::vector<Segment>& segments);
    // Transcribes the sample (16 kHz mono, first sample at startSeconds) with
    // a transcriber of each candidate of `locales`, one after another, and
    // answers the best-scoring candidate, or none when no score is above 0.
    // A candidate that fails for any other reason than a stop is skipped.
    // Progress runs from 0 to 1 in equal parts per candidate, the first half
    // of a part following its asset installation; it may come from any
    // thread. Blocks the calling thread; fails only with the caption
    // cancellation error once stop is requested. makeTranscriber: the
    // platform's transcribers when empty.
    static std::variant<std::optional<Detection>, platform::Error> detectLanguage(
        const std::vector<std::int16_t>& sample, const std::vector<CaptionLocale>& locales, const Progress& progress,
        double startSeconds, std::stop_token stop, const Factory& makeTranscriber = {});
};

class CaptionTranslator {
public:
    static constexpr const char* kErrorDomain = "dev.brimloplayer.captions.translator";
    enum class TranslatorError : std::int64_t { notInstalled = 1, unsupported = 2 };
    static platform::Error error(TranslatorError kind);

    virtual ~CaptionTranslator() = default;
    virtual std::optional<platform::Error> prepare(std::stop_token stop) = 0;
    // One translation per text, in order.
    virtual std::variant<std::vector<std::string>, platform::Error> translate(const std::vector<std::string>& texts,
                                                                             std::stop_token stop) = 0;
};

struct CaptionSpeechServices {
    // Null when the locale cannot be transcribed here.
    CaptionTranscriber::Factory makeTranscriber;
    // Null when the pair cannot be translated here.
    std::function<std::unique_ptr<CaptionTranslator>(const CaptionLanguage& source, const CaptionLanguage& target)>
        makeTranslator;

    // The services of this system.
    static CaptionSpeechServices platformServices();
};
