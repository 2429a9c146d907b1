// The preparation of a caption job, run by the queue when the job's turn comes
// and before any engine exists: the language of a subtitle source from a text
// sample, or the spoken language over up to five 60 s samples when the person
// chose automatic detection; whether a translation is needed at all; and
// whether the pair can be translated here. What it does shows in the job's
// preparing message. Main thread; the reads and the recognition run on queues
// of their own and are waited for.
#include "captions/CaptionsController.hpp"

#include "captions/CaptionQueues.hpp"
#include "captions/CaptionSubtitleFiles.hpp"
#include "captions/CaptionTextRules.hpp"
#include "captions/CaptionTranscriber.hpp"
#include "support/LocalizedText.hpp"

#include "BrimloPlayerZovudArod/QXCaptionAudioReader.hpp"
#include "platform/DispatchQueue.hpp"
#include "platform/LanguageRecognizer.hpp"
#include "platform/LocalizedFormat.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/SpeechRecognizer.hpp"

#include <cmath>
#include <future>
#include <utility>

namespace {

using TaskPtr = CaptionTaskCenter::TaskPtr;

// The window a job's download panel opens over, when it still exists.
void* presentationWindowOf(const CaptionTaskCenter::Task& job) {
    return job.presentationWindow ? job.presentationWindow() : nullptr;
}

// The text sample of a caption file: its first 200 cues.
constexpr std::size_t kSampleCues = 200;
// Less text than this says too little about its language.
constexpr std::size_t kLeastRecognisedCharacters = 20;
// Detection: samples of 60 s from 0, 60, ... 240 s (the first five minutes);
// a sample under 3 s (48000 samples at 16 kHz) means the media ended; an
// answer this sure ends the detection at once.
constexpr int kDetectionSamples = 5;
constexpr double kDetectionSampleSeconds = 60;
constexpr std::size_t kLeastAnalysedSamples = 48000;
constexpr double kSureDetection = 0.45;

platform::Error preparationError(const std::string& message) {
    return CaptionsController::PreparationError{message}.asError();
}

template <class... Args>
std::string format(const char* key, const Args&... args) {
    return platform::formatLocalized(localizedText(key), args...);
}

// A stop of the job's preparation as a stop token: readers and checks that
// take one end with it.
std::stop_token stopTokenOf(const CaptionsController::PreparationHandle& handle) {
    auto source = std::make_shared<std::stop_source>();
    handle->onCancel([source] { source->request_stop(); });
    return source->get_token();
}

}  // namespace

// ---------------------------------------------------------------------------
// Pure steps

std::string CaptionsController::cueTextSample(const std::vector<CaptionSRT::ParsedCue>& cues) {
    std::string text;
    const std::size_t count = std::min(cues.size(), kSampleCues);
    for (std::size_t i = 0; i < count; ++i) {
        if (i) text += ' ';
        text += cues[i].text;
    }
    return text;
}

std::optional<std::string> CaptionsController::dominantTextLanguage(const std::string& text) {
    if (caption_text::characterCount(text) < kLeastRecognisedCharacters) return std::nullopt;
    const std::optional<platform::language::Hypothesis> found = platform::language::dominantLanguage(text);
    if (!found || found->code.empty()) return std::nullopt;
    // The recogniser names Simplified Chinese by the bare language: its caption tag needs the script.
    if (found->code == "zh") return std::string("zh-Hans");
    return found->code;
}

int CaptionsController::detectionPercent(double fraction) {
    if (!std::isfinite(fraction) || fraction < 0) return 0;
    return static_cast<int>(std::lround(std::min(fraction, 1.0) * 100));
}

std::variant<std::optional<CaptionLocale>, platform::Error> CaptionsController::runDetectionLoop(
    const DetectionStep& step, std::stop_token stop) {
    std::optional<CaptionLocale> best;
    for (int k = 0; k < kDetectionSamples; ++k) {
        if (stop.stop_requested()) return captionCancellationError();
        const double start = k * kDetectionSampleSeconds;
        auto read = step.readSample(start);
        if (stop.stop_requested()) return captionCancellationError();
        if (auto* failure = std::get_if<platform::Error>(&read)) return *failure;
        const auto& sample = std::get<std::vector<std::int16_t>>(read);
        if (sample.size() < kLeastAnalysedSamples) break;  // the media ended
        auto answer = step.detect(sample, start);
        if (stop.stop_requested()) return captionCancellationError();
        if (auto* failure = std::get_if<platform::Error>(&answer)) return *failure;
        const auto& detection = std::get<std::optional<CaptionTranscriber::Detection>>(answer);
        if (!detection) continue;
        if (detection->confidence >= kSureDetection) return detection->locale;
        // The first unsure answer stays, even when a later one scores higher:
        // so it is meant, and with one installed recogniser it cannot matter.
        if (!best) best = detection->locale;
    }
    return best;
}

// ---------------------------------------------------------------------------
// A subtitle job

void CaptionsController::prepareSubtitleJob(const TaskPtr& job, CaptionEngine::Configuration configuration,
                                            const SubtitleSource& source, const CaptionLanguage& target,
                                            const PreparationHandle& handle, PrepareDone done) {
    center().setPreparationMessage(job, localizedText("captions.status.preparing"));
    const std::stop_token stop = stopTokenOf(handle);
    auto config = std::make_shared<CaptionEngine::Configuration>(std::move(configuration));
    std::weak_ptr<CaptionsController*> weak = self_;

    // The text's language decides the rest.
    auto withText = [weak, job, config, target, handle, stop, done](std::optional<std::string> text) {
        if (handle->isCancelled()) return done(captionCancellationError());
        platform::globalQueue(platform::Qos::utility)->async([weak, job, config, target, handle, stop, done, text] {
            const std::optional<std::string> language = text ? dominantTextLanguage(*text) : std::nullopt;
            platform::postToMain([weak, job, config, target, handle, stop, done, language] {
                auto self = weak.lock();
                if (!self || handle->isCancelled()) return done(captionCancellationError());
                if (!language) return done(preparationError(localizedText("captions.error.noSubtitleText")));
                const std::string sourceTag = captionLanguageTag(CaptionLocale(*language));
                const std::string targetTag = captionLanguageTag(CaptionLocale(target.minimalIdentifier()));
                if (sourceTag == targetTag) {
                    return done(CaptionTaskCenter::Prepared(CaptionTaskCenter::NotNeeded{
                        format("captions.status.subtitleSameLanguage",
                               captionLanguageDisplayName(target, captionInterfaceLocale()))}));
                }
                config->sourceLocale = CaptionLocale(*language);
                (*self)->ensureTranslationAvailable(
                    CaptionLanguage(sourceTag), target, presentationWindowOf(*job), stop,
                    [config, done](std::optional<platform::Error> failure) {
                        if (failure) return done(*failure);
                        done(CaptionTaskCenter::Prepared(CaptionTaskCenter::Ready{*config, std::nullopt}));
                    });
            });
        });
    };

    if (const auto* track = std::get_if<CaptionEmbeddedSubtitle>(&source)) {
        config->embeddedSubtitleStream = track->index;
        embeddedSample(config->mediaURL, track->index, config->timelineOriginUs, stop,
                       [withText, done](SampleResult result) {
                           if (auto* failure = std::get_if<platform::Error>(&result)) return done(*failure);
                           withText(std::get<std::optional<std::string>>(result));
                       });
        return;
    }
    const platform::Url file = std::get<platform::Url>(source);
    auto token = CaptionSubtitleFiles::Cancellation::make();
    handle->onCancel([token] { token->cancel(); });
    CaptionSubtitleFiles::readCuesAsync(
        file, token, [] { return CaptionEngine::shouldPauseForPlayback(); },
        [config, file, handle, withText, done](std::optional<std::vector<CaptionSRT::ParsedCue>> cues) {
            if (handle->isCancelled()) return done(captionCancellationError());
            if (!cues || cues->empty()) {
                return done(preparationError(format("captions.error.readFailed", file.lastPathComponent())));
            }
            std::string text = cueTextSample(*cues);
            config->existingCues = std::move(*cues);
            config->sourceFileURL = file;
            withText(std::move(text));
        });
}

// ---------------------------------------------------------------------------
// A speech job

namespace {

// The detection of the platform: the media's audio read on the probe queue,
// each sample tried with every candidate recogniser. Blocks; any thread but
// the probe queue.
std::variant<std::optional<CaptionLocale>, platform::Error> detectWithPlatform(
    const CaptionEngine::Configuration& configuration, const std::vector<CaptionLocale>& candidates,
    const std::function<void(double)>& progress, std::stop_token stop) {
    auto reader = std::make_shared<QXCaptionAudioReader>(configuration.mediaURL.path(),
                                                         static_cast<std::int32_t>(configuration.audioStreamIndex));
    reader->setTimelineOriginUs(configuration.timelineOriginUs);
    const platform::QueuePtr queue = platform::makeSerialQueue(caption_queues::kProbe, platform::Qos::utility);
    std::stop_callback abortRead(stop, [reader] { reader->abort(); });

    CaptionsController::DetectionStep step;
    step.readSample = [&](double start) -> std::variant<std::vector<std::int16_t>, platform::Error> {
        std::promise<std::optional<std::vector<std::int16_t>>> read;
        auto answer = read.get_future();
        CaptionEngine::readSpeechSample(queue, reader, start, [&read](std::optional<std::vector<std::int16_t>> bytes) {
            read.set_value(std::move(bytes));
        });
        std::optional<std::vector<std::int16_t>> sample = answer.get();
        if (sample) return std::move(*sample);
        if (stop.stop_requested()) return captionCancellationError();
        if (auto failure = reader->lastError()) return *failure;
        platform::Error error;
        error.domain = kCaptionCocoaErrorDomain;
        error.code = kCaptionFileReadUnknownError;
        error.localizedDescription = localizedText("captions.error.readMedia");
        error.userInfo[kCaptionURLErrorKey] = configuration.mediaURL.absoluteString();
        return error;
    };
    step.detect = [&](const std::vector<std::int16_t>& sample, double start) {
        return CaptionTranscriber::detectLanguage(sample, candidates, progress, start, stop);
    };
    return CaptionsController::runDetectionLoop(step, stop);
}

}  // namespace

void CaptionsController::prepareSpeechJob(const TaskPtr& job, CaptionEngine::Configuration configuration,
                                          const std::optional<CaptionLocale>& locale,
                                          const std::optional<CaptionLanguage>& target, const PreparationHandle& handle,
                                          PrepareDone done) {
    const std::stop_token stop = stopTokenOf(handle);
    auto config = std::make_shared<CaptionEngine::Configuration>(std::move(configuration));
    config->targetLanguage = target;
    std::weak_ptr<CaptionsController*> weak = self_;

    // The spoken language known: is a translation needed, and can it be made?
    auto withLanguage = [weak, job, config, handle, stop, done](const CaptionLocale& resolved) {
        auto self = weak.lock();
        if (!self || handle->isCancelled()) return done(captionCancellationError());
        config->sourceLocale = resolved;
        const std::string sourceTag = captionLanguageTag(resolved);
        std::optional<std::string> note;
        if (config->targetLanguage &&
            captionLanguageTag(CaptionLocale(config->targetLanguage->minimalIdentifier())) == sourceTag) {
            // Into the spoken language: a transcription, and no pair to look for.
            note = format("captions.status.speechSameLanguage",
                          captionLanguageDisplayName(*config->targetLanguage, captionInterfaceLocale()));
            config->targetLanguage.reset();
        }
        if (!config->targetLanguage) return done(CaptionTaskCenter::Prepared(CaptionTaskCenter::Ready{*config, note}));
        (*self)->center().setPreparationMessage(job, localizedText("captions.status.preparing"));
        (*self)->ensureTranslationAvailable(CaptionLanguage(sourceTag), *config->targetLanguage,
                                            presentationWindowOf(*job), stop,
                                            [config, done](std::optional<platform::Error> failure) {
                                                if (failure) return done(*failure);
                                                done(CaptionTaskCenter::Prepared(
                                                    CaptionTaskCenter::Ready{*config, std::nullopt}));
                                            });
    };
    if (locale) {
        withLanguage(*locale);
        return;
    }

    center().setPreparationMessage(job, localizedText("captions.status.detecting"));
    auto installed = preparationServices.installedSpeechLocales;
    if (!installed) {
        installed = [] {
            std::vector<std::string> locales;
            for (const std::string& identifier : platform::speech::supportedLocales()) {
                if (platform::speech::modelInstalled(identifier)) locales.push_back(identifier);
            }
            return locales;
        };
    }
    auto detect = preparationServices.detectSpokenLanguage;
    if (!detect) detect = detectWithPlatform;
    std::weak_ptr<CaptionTaskCenter> weakCenter = center().weak_from_this();
    std::weak_ptr<CaptionTaskCenter::Task> weakJob = job;
    // Handed to the main thread before it touches the job.
    std::function<void(double)> progress = [weakCenter, weakJob](double fraction) {
        const int percent = detectionPercent(fraction);
        platform::postToMain([weakCenter, weakJob, percent] {
            auto queue = weakCenter.lock();
            auto j = weakJob.lock();
            if (queue && j) queue->setPreparationMessage(j, format("captions.status.detectingSample", percent));
        });
    };
    platform::globalQueue(platform::Qos::utility)
        ->async([installed, detect, progress, config, handle, stop, withLanguage, done] {
            std::vector<CaptionLocale> candidates;
            for (const std::string& identifier : installed()) candidates.emplace_back(identifier);
            if (stop.stop_requested()) {
                platform::postToMain([done] { done(captionCancellationError()); });
                return;
            }
            if (candidates.empty()) {
                platform::postToMain([done] { done(preparationError(localizedText("captions.error.detectFailed"))); });
                return;
            }
            auto found = detect(*config, candidates, progress, stop);
            platform::postToMain([found = std::move(found), handle, withLanguage, done] {
                if (handle->isCancelled()) return done(captionCancellationError());
                if (auto* failure = std::get_if<platform::Error>(&found)) return done(*failure);
                const auto& locale = std::get<std::optional<CaptionLocale>>(found);
                if (!locale) return done(preparationError(localizedText("captions.error.detectFailed")));
                if (platform::log::debugEnabled()) {
                    platform::log::debug("[Captions] 检测到语音语言：%s", locale->identifier().c_str());
                }
                withLanguage(*locale);
            });
        });
}
