/*
 * Connects caption jobs to the on-device recogniser and translator through two factories, and
 * turns a translator failure kind into an error with a domain, a code and localized text.
 */
#include "captions/CaptionSpeechServices.hpp"

#include "captions/CaptionTranscriber.hpp"
#include "captions/CaptionTranslator.hpp"
#include "support/LocalizedText.hpp"

// The code is the enum's own number, so unsupported gives 2 and notInstalled 1; renumbering the
// enum changes what callers see. A kind other than unsupported gets the not-installed text.
platform::Error CaptionTranslator::error(TranslatorError kind) {
    platform::Error out;
    out.domain = kErrorDomain;
    out.code = static_cast<std::int64_t>(kind);
    out.localizedDescription = localizedText(kind == TranslatorError::unsupported
                                                 ? "captions.error.translationUnavailable"
                                                 : "captions.error.translationNotInstalled");
    return out;
}

CaptionSpeechServices CaptionSpeechServices::platformServices() {
    CaptionSpeechServices services;
    // Every locale and pair gets an on-device service; preparing it answers
    // whether the locale or pair can be served here.
    services.makeTranscriber = [](const CaptionLocale& locale) -> std::unique_ptr<CaptionTranscriber> {
        return std::make_unique<OnDeviceCaptionTranscriber>(locale);
    };
    services.makeTranslator = [](const CaptionLanguage& source,
                                 const CaptionLanguage& target) -> std::unique_ptr<CaptionTranslator> {
        return std::make_unique<OnDeviceCaptionTranslator>(source, target);
    };
    // The factories capture nothing, so the returned value can be copied and kept freely.
    return services;
}
