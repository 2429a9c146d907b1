// The on-device translator of caption jobs: one source and target language,
// prepared once (the pair must be installed: a pair that is packaged but not
// installed answers notInstalled, any other unsupported), then cue texts in
// batches of at most 200, one translation per text in order. Translations
// into Chinese are converted to the script the target names (Simplified for
// "zh", "zh-Hans", "zh-CN"; Traditional for "zh-Hant", "zh-TW", "zh-HK").
//
// Threads: one caption task at a time; a stop during a call ends it with the
// caption cancellation error.
#pragma once

#include "captions/CaptionSpeechServices.hpp"
#include "platform/TranslationSession.hpp"

#include <memory>
#include <optional>
#include <string>

class OnDeviceCaptionTranslator final : public CaptionTranslator {
public:
    static constexpr std::size_t kBatchSize = 200;

    OnDeviceCaptionTranslator(CaptionLanguage source, CaptionLanguage target);
    ~OnDeviceCaptionTranslator() override;

    std::optional<platform::Error> prepare(std::stop_token stop) override;
    std::variant<std::vector<std::string>, platform::Error> translate(const std::vector<std::string>& texts,
                                                                     std::stop_token stop) override;

    // The script conversion applied to every translation ("Hant-Hans",
    // "Hans-Hant"), none for other targets.
    const std::optional<std::string>& normalizeTransform() const { return normalizeTransform_; }
    // Applies a transform; the text unchanged when the transform yields nothing.
    static std::string applyTransform(const std::string& transform, const std::string& text);

private:
    const CaptionLanguage source_;
    const CaptionLanguage target_;
    std::unique_ptr<platform::translation::Session> session_;
    const std::optional<std::string> normalizeTransform_;
};
