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
    std::function<std::unique_ptr<CaptionTranscriber>(const CaptionLocale& locale)> makeTranscriber;
    // Null when the pair cannot be translated here.
    std::function<std::unique_ptr<CaptionTranslator>(const CaptionLanguage& source, const CaptionLanguage& target)>
        makeTranslator;

    // The services of this system.
    static CaptionSpeechServices platformServices();
};
