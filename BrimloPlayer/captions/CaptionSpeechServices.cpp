#include "captions/CaptionSpeechServices.hpp"

#include "support/LocalizedText.hpp"

platform::Error CaptionTranslator::error(TranslatorError kind) {
    platform::Error out;
    out.domain = kErrorDomain;
    out.code = static_cast<std::int64_t>(kind);
    out.localizedDescription = localizedText(kind == TranslatorError::unsupported
                                                 ? "captions.error.translationUnsupported"
                                                 : "captions.error.translationNotInstalled");
    return out;
}

CaptionSpeechServices CaptionSpeechServices::platformServices() {
    CaptionSpeechServices services;
    // TODO(captions-speech): the on-device recogniser and translation service
    // plug in here; until then no locale is transcribed and no pair translated.
    services.makeTranscriber = [](const CaptionLocale&) { return std::unique_ptr<CaptionTranscriber>(); };
    services.makeTranslator = [](const CaptionLanguage&, const CaptionLanguage&) {
        return std::unique_ptr<CaptionTranslator>();
    };
    return services;
}
