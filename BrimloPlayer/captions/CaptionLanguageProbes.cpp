// Caption language probes: what the preparation of a caption job asks about
// languages before any engine exists.
#include "captions/CaptionsController.hpp"

#include "captions/CaptionDownloadHostLoader.hpp"
#include "captions/CaptionEngine.hpp"
#include "captions/CaptionModel.hpp"
#include "captions/CaptionQueues.hpp"
#include "captions/CaptionSRT.hpp"
#include "captions/CaptionTextRules.hpp"
#include "support/LocalizedText.hpp"

#include "BrimloPlayerZovudArod/QXCaptionSubtitleReader.hpp"
#include "platform/DispatchQueue.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/MainThreadCheck.hpp"

#include <memory>
#include <utility>

namespace {

// The sample reads 120 s windows from the start of the film, at most up to
// the window starting at 1080 s (the first 20 minutes), and stops once it
// holds more than 299 characters: enough text to recognise its language.
constexpr double kSampleWindowSeconds = 120;
constexpr double kLastSampleWindowStart = 1080;
constexpr std::size_t kSampleCharacters = 299;

CaptionsController::LanguageProbeServices withPlatformDefaults(CaptionsController::LanguageProbeServices services) {
    if (!services.translationStatus)
        services.translationStatus = [](const CaptionLanguage& source, const CaptionLanguage& target) {
            return platform::translation::availability(source.languageCode(), target.languageCode());
        };
    if (!services.downloadLanguages) services.downloadLanguages = CaptionDownloadHostLoader::download;
    return services;
}

// Asks for the pair's state off the main thread (the package system may
// take a while) and hands it to done on the main thread.
void queryStatus(const CaptionsController::LanguageProbeServices& services, const CaptionLanguage& source,
                 const CaptionLanguage& target, std::function<void(platform::translation::Status)> done) {
    platform::globalQueue(platform::Qos::utility)
        ->async([status = services.translationStatus, source, target, done = std::move(done)]() mutable {
            const auto answer = status(source, target);
            platform::postToMain([answer, done = std::move(done)] { done(answer); });
        });
}

// The one answer of a translation check: its result, or the cancellation as
// soon as a stop comes, without waiting for a package-system query under way.
// Main thread, but for the stop, which may come from any thread.
class CheckAnswer {
public:
    using Completion = std::function<void(std::optional<platform::Error>)>;

    static std::shared_ptr<CheckAnswer> make(std::stop_token stop, Completion completion) {
        auto answer = std::shared_ptr<CheckAnswer>(new CheckAnswer(std::move(completion)));
        answer->onStop_.emplace(stop, std::function<void()>([weak = std::weak_ptr<CheckAnswer>(answer)] {
            platform::postToMain([weak] {
                if (auto answer = weak.lock()) answer->give(captionCancellationError());
            });
        }));
        return answer;
    }
    // The first call answers; later ones do nothing.
    void give(std::optional<platform::Error> result) {
        if (!completion_) return;
        const Completion completion = std::exchange(completion_, nullptr);
        onStop_.reset();
        completion(std::move(result));
    }

private:
    explicit CheckAnswer(Completion completion) : completion_(std::move(completion)) {}
    Completion completion_;
    std::optional<std::stop_callback<std::function<void()>>> onStop_;
};

platform::Error pairError(const char* key, const CaptionLanguage& source, const CaptionLanguage& target) {
    return CaptionsController::PreparationError{
        fillTextFormat(localizedText(key), {source.minimalIdentifier(), target.minimalIdentifier()})}
        .asError();
}

}  // namespace

platform::Error CaptionsController::PreparationError::asError() const {
    platform::Error error;
    error.domain = kErrorDomain;
    error.code = 1;
    error.localizedDescription = message;
    return error;
}

std::optional<CaptionsController::PreparationError> CaptionsController::PreparationError::from(
    const platform::Error& error) {
    if (error.domain != kErrorDomain) return std::nullopt;
    return PreparationError{error.localizedDescription};
}

std::optional<std::string> CaptionsController::collectCueTextSample(const CueWindowRead& readWindow) {
    std::string text;
    for (double start = 0;; start += kSampleWindowSeconds) {
        if (caption_text::characterCount(text) > kSampleCharacters) break;
        const auto cues = readWindow(start, kSampleWindowSeconds);
        if (!cues) return std::nullopt;
        for (const auto& raw : *cues) {
            const std::string clean = CaptionSRT::cleanCueText(raw);
            if (!clean.empty()) text += clean + " ";
        }
        if (start >= kLastSampleWindowStart) break;
    }
    return text;
}

void CaptionsController::embeddedSample(const platform::Url& mediaURL, std::int32_t streamIndex,
                                        std::int64_t timelineOriginUs, std::stop_token stop,
                                        std::function<void(SampleResult)> completion) {
    platform::checkOnMainThread("CaptionsController::embeddedSample");
    auto reader = std::make_shared<QXCaptionSubtitleReader>(mediaURL.path(), streamIndex);
    reader->setTimelineOriginUs(timelineOriginUs);
    const auto queue = platform::makeSerialQueue(caption_queues::kSample, platform::Qos::utility);

    // A stop aborts the read under way; the handler goes when the answer is back on the main thread.
    struct StopHandler {
        std::optional<std::stop_callback<std::function<void()>>> onStop;
    };
    auto handler = std::make_shared<StopHandler>();
    handler->onStop.emplace(stop, std::function<void()>([reader] { reader->abort(); }));

    queue->async([reader, handler, stop, completion = std::move(completion)]() mutable {
        const auto pause = [] { return CaptionEngine::shouldPauseForPlayback(); };
        const auto text = collectCueTextSample([&reader, &pause](double start, double duration) {
            auto cues = reader->readCuesFromSeconds(start, duration, pause);
            if (!cues) return std::optional<std::vector<std::string>>{};
            std::vector<std::string> texts;
            texts.reserve(cues->size());
            for (const auto& cue : *cues) texts.push_back(cue.text());
            return std::optional<std::vector<std::string>>(std::move(texts));
        });
        SampleResult result;
        if (!text) result = reader->lastError().value_or(captionCancellationError());
        else if (text->empty()) result = std::optional<std::string>{};
        else result = std::optional<std::string>(*text);
        platform::postToMain([handler, stop, result = std::move(result), completion = std::move(completion)]() mutable {
            handler->onStop.reset();
            if (std::holds_alternative<platform::Error>(result)) return completion(std::move(result));
            if (stop.stop_requested()) return completion(captionCancellationError());
            completion(std::move(result));
        });
    });
}

void CaptionsController::ensureTranslationAvailable(const CaptionLanguage& source, const CaptionLanguage& target,
                                                    void* window, std::stop_token stop,
                                                    std::function<void(std::optional<platform::Error>)> completion) {
    platform::checkOnMainThread("CaptionsController::ensureTranslationAvailable");
    const auto services = withPlatformDefaults(languageProbeServices);
    const auto answer = CheckAnswer::make(stop, std::move(completion));
    queryStatus(services, source, target, [=](platform::translation::Status status) {
        if (stop.stop_requested()) return answer->give(captionCancellationError());
        switch (status) {
        case platform::translation::Status::installed: return answer->give(std::nullopt);
        case platform::translation::Status::supported: break;
        case platform::translation::Status::unsupported:
            return answer->give(pairError("captions.error.translationUnsupported", source, target));
        }
        services.downloadLanguages(source, target, window, stop, [=](std::optional<platform::Error> failure) {
            if (failure) return answer->give(std::move(failure));
            if (stop.stop_requested()) return answer->give(captionCancellationError());
            queryStatus(services, source, target, [=](platform::translation::Status after) {
                if (stop.stop_requested()) return answer->give(captionCancellationError());
                if (after == platform::translation::Status::installed) return answer->give(std::nullopt);
                // The panel ended without an error, yet the pair is missing
                // (the installation did not bring it): say so, rather than
                // end the job as if the person had stopped it.
                answer->give(pairError("captions.error.translationStillMissing", source, target));
            });
        });
    });
}

std::string CaptionsController::jobLanguageLabel(const CaptionLocale& locale,
                                                 const std::optional<CaptionLanguage>& target) {
    return captionJobLanguageLabel(locale, target, captionInterfaceLocale());
}
