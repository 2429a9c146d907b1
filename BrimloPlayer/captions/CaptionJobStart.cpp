// How a request becomes a caption job: the caption sheet's choice (a speech
// job, a subtitle translation, or the caption file made earlier loaded into
// the generated track), the automation commands of QX_CAPTIONS_AUTO, and the
// queueing of a job, asking first before another media's running job is
// stopped for it.
#include "captions/CaptionsController.hpp"

#include "captions/CaptionSRT.hpp"
#include "captions/CaptionTextRules.hpp"
#include "support/LocalizedText.hpp"

#include "platform/MainThreadCheck.hpp"

#include <unicode/locid.h>

#include <charconv>
#include <utility>

namespace {

using TaskPtr = CaptionTaskCenter::TaskPtr;

// Longer identifiers are not languages: they are refused before ICU sees them.
constexpr std::size_t kLongestLanguageIdentifier = 64;

// Empty text passes, so callers test for emptiness themselves. The ranges are plain ASCII, so the
// outcome doesn't depend on the C locale, and a byte of a multi-byte UTF-8 character is refused.
bool onlyTagCharacters(std::string_view text, bool underscore) {
    for (char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        (underscore && c == '_');
        if (!ok) return false;
    }
    return true;
}

// The whole text has to be the number: "3" gives 3, while "3x" stops before the end and gives
// nothing. Empty text and values too large for an int are refused as well.
std::optional<int> decimalIndex(std::string_view text) {
    int value = 0;
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || at != end) return std::nullopt;
    return value;
}

}  // namespace

// ---------------------------------------------------------------------------
// The sheet's choice

bool CaptionsController::isBilingualCaptionFile(const platform::Url& file, const platform::Url& mediaURL) {
    // A caption file counts as bilingual when its name carries exactly two language tags and its
    // media part equals the media's own file name. Only last path components are compared, so the
    // folder plays no part.
    const std::optional<CaptionSRT::SidecarName> name = CaptionSRT::sidecarLanguageTag(file.lastPathComponent());
    return name && name->mediaName == mediaURL.lastPathComponent() && name->tags.size() == 2;
}

// The generation passed in has to match the controller's current one. An answer that belongs to an
// earlier session is dropped, since its context describes media the controller has moved on from.
void CaptionsController::handleSheetChoice(const std::optional<CaptionSheetChoice>& choice, std::int64_t generation,
                                           const MediaContext& context) {
    if (!choice || sessionGeneration_ != generation) return;
    // An existing caption file wins over the mode: it is loaded and no job is queued.
    if (choice->useExisting) {
        loadExistingSidecar(*choice->useExisting, isBilingualCaptionFile(*choice->useExisting, context.mediaURL),
                            context);
        return;
    }
    // The speech case has to return here, because the std::get below throws if the mode holds
    // anything but a subtitle choice.
    if (const auto* speech = std::get_if<CaptionSheetChoice::Speech>(&choice->mode)) {
        // The last argument lets a job chosen in the sheet ask to replace a running one. Commands
        // that come through start() pass false.
        startSpeechJob(speech->locale, choice->target, context, true);
        return;
    }
    // A subtitle source without a target: nothing to translate into.
    const auto& subtitle = std::get<CaptionSheetChoice::Subtitle>(choice->mode);
    if (choice->target) startSubtitleJob(subtitle.source, *choice->target, context, true);
}

// ---------------------------------------------------------------------------
// Jobs

namespace {

// What both kinds of job start from; the preparation completes it.
CaptionEngine::Configuration jobConfiguration(const CaptionsController::MediaContext& context,
                                              CaptionLocale sourceLocale, std::optional<CaptionLanguage> target) {
    CaptionEngine::Configuration configuration;
    configuration.mediaURL = context.mediaURL;
    configuration.audioStreamIndex = context.audioStreamIndex;
    configuration.sourceLocale = std::move(sourceLocale);
    configuration.targetLanguage = std::move(target);
    configuration.durationSeconds = context.durationSeconds;
    configuration.timelineOriginUs = context.timelineOriginUs;
    return configuration;
}

}  // namespace

CaptionEngine::Configuration CaptionsController::subtitleJobConfiguration(const MediaContext& context,
                                                                          const CaptionLanguage& target) {
    return jobConfiguration(context, CaptionLocale("und"), target);  // the preparation reads it from the text
}

CaptionEngine::Configuration CaptionsController::speechJobConfiguration(const MediaContext& context,
                                                                        const std::optional<CaptionLocale>& locale,
                                                                        const std::optional<CaptionLanguage>& target) {
    // "und": detected by the preparation
    return jobConfiguration(context, locale.value_or(CaptionLocale("und")), target);
}

namespace {

// The preparation runs for the queue, not for the window: a job goes on when
// its window changes media or closes. It gets a preparer of its own that
// carries the window's services and queue, alive until it answered.
// prepare(preparer, job, handle, done) starts the job's own preparation.
template <class Prepare>
TaskPtr makePreparedJob(const CaptionsController& owner, CaptionTaskCenter* center, const platform::Url& mediaURL,
                        std::string label, Prepare prepare) {
    auto preparer = std::make_shared<CaptionsController>();
    // Only these three members are handed over. Whatever else the preparation reads from its
    // controller has the value of a newly built one, not that of the window's controller.
    preparer->languageProbeServices = owner.languageProbeServices;
    preparer->preparationServices = owner.preparationServices;
    preparer->taskCenter = center;
    return CaptionTaskCenter::Task::make(
        mediaURL, std::move(label),
        [preparer, prepare = std::move(prepare)](const TaskPtr& job,
                                                 const CaptionsController::PreparationHandle& handle,
                                                 CaptionsController::PrepareDone done) {
            // The answer may come after this call has returned, so the callback holds the preparer
            // too. Without that capture, its lifetime would hang on the task keeping this
            // function.
            prepare(*preparer, job, handle,
                    [preparer, done](CaptionTaskCenter::PrepareResult result) { done(std::move(result)); });
        });
}

}  // namespace

void CaptionsController::startSubtitleJob(const SubtitleSource& source, const CaptionLanguage& target,
                                          const MediaContext& context, bool maySupersede) {
    // Configuration, source and target are captured by value. The parameters are references, and
    // the preparation may run long after the caller's objects are gone.
    TaskPtr job = makePreparedJob(
        *this, taskCenter, context.mediaURL, captionLanguageDisplayName(target, captionInterfaceLocale()),
        [configuration = subtitleJobConfiguration(context, target), source, target](
            CaptionsController& preparer, const TaskPtr& job, const PreparationHandle& handle, PrepareDone done) {
            preparer.prepareSubtitleJob(job, configuration, source, target, handle, std::move(done));
        });
    enqueue(job, context, maySupersede);
}

void CaptionsController::startSpeechJob(const std::optional<CaptionLocale>& locale,
                                        const std::optional<CaptionLanguage>& target, const MediaContext& context,
                                        bool maySupersede) {
    // Without a chosen locale the label is the text for automatic detection alone, even when a
    // target is set. The empty locale is passed on as it is, while the configuration carries "und"
    // in its place.
    TaskPtr job = makePreparedJob(
        *this, taskCenter, context.mediaURL,
        locale ? jobLanguageLabel(*locale, target) : localizedText("captions.language.auto"),
        [configuration = speechJobConfiguration(context, locale, target), locale, target](
            CaptionsController& preparer, const TaskPtr& job, const PreparationHandle& handle, PrepareDone done) {
            preparer.prepareSpeechJob(job, configuration, locale, target, handle, std::move(done));
        });
    enqueue(job, context, maySupersede);
}

// Both kinds of job come through here. A job ends in one of three ways: the user is asked about
// the running job, the media's existing task is shown instead, or the job is queued behind what is
// there.
void CaptionsController::enqueue(const TaskPtr& job, const MediaContext& context, bool maySupersede) {
    platform::checkOnMainThread("CaptionsController::enqueue");
    CaptionTaskCenter& queue = center();
    const TaskPtr& running = queue.running();
    // The question is put only when stopping would help: the media has no task yet, and the
    // running job belongs to other media and can be stopped. With media A running, a sheet job for
    // B asks, while an automation job for B skips the question and waits.
    if (maySupersede && !queue.queuedTask(job->mediaURL) && running && running->mediaKey != job->mediaKey &&
        running->canStop()) {
        confirmSupersede(running, job, context);
        return;
    }
    if (TaskPtr existing = queue.queuedTask(job->mediaURL)) {
        // The media has its job already: that one is shown, the new one dropped.
        syncTaskDisplay(existing, context);
        if (presenter.presentRunningDialog) presenter.presentRunningDialog(existing);
        return;
    }
    // False leaves the running job alone. The display follows the task the queue returns, which
    // need not be the one passed in.
    const TaskPtr queued = queue.enqueue(job, false);
    syncTaskDisplay(queued, context);
}

// Nothing is queued until the answer arrives. The answer closure owns all it needs, since the
// controller, the session or the window may be gone by then.
void CaptionsController::confirmSupersede(const TaskPtr& running, const TaskPtr& job, const MediaContext& context) {
    const std::int64_t generation = sessionGeneration_;
    MediaContext kept = context;
    // The window may close while the question is open, so the kept context carries no pointer to
    // it.
    kept.window = nullptr;
    // The weak pointer refers to a shared slot that holds the controller's address. Once that slot
    // is released, lock() fails and the answer does nothing.
    std::weak_ptr<CaptionsController*> weak = self_;
    auto answer = [weak, generation, job, kept](bool stopPrevious) {
        auto self = weak.lock();
        if (!self) return;
        CaptionsController& controller = **self;
        // If the session changed while the question was open, the job is dropped, whichever way
        // the user answered.
        if (controller.sessionGeneration_ != generation) return;
        // The queue may have changed since the question was put, so its return value decides. If
        // it hands back a different task and the user chose not to stop the previous job, the
        // dialog for that task is shown, as enqueue() does for media that already has one.
        const TaskPtr queued = controller.center().enqueue(job, stopPrevious);
        controller.syncTaskDisplay(queued, kept);
        if (queued != job && !stopPrevious && controller.presenter.presentRunningDialog) {
            controller.presenter.presentRunningDialog(queued);
        }
    };
    // Without a window to ask on, the job waits its turn.
    if (!presenter.confirmSupersede) {
        answer(false);
        return;
    }
    presenter.confirmSupersede(running, std::move(answer));
}

// ---------------------------------------------------------------------------
// The captions automation

std::optional<std::string> CaptionsController::canonicalLanguageIdentifier(const std::string& identifier) {
    // Turns user-written identifiers into one hyphenated spelling, or nothing: "zh_Hant_TW"
    // becomes "zh-Hant-TW". Underscores are accepted on input and replaced first, because the
    // strict tag parser takes hyphens only.
    if (identifier.empty() || identifier.size() > kLongestLanguageIdentifier) return std::nullopt;
    if (!onlyTagCharacters(identifier, true)) return std::nullopt;
    std::string tag = identifier;
    for (char& c : tag)
        if (c == '_') c = '-';
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::forLanguageTag(tag, status);  // strict: ill-formed tags fail
    // A tag can be well formed and still name no language, as "und" does. Such a tag is refused,
    // so it can't be passed off as a chosen language.
    if (U_FAILURE(status) || locale.isBogus() || locale.getLanguage()[0] == '\0') return std::nullopt;
    locale.canonicalize(status);
    if (U_FAILURE(status) || locale.isBogus()) return std::nullopt;
    std::string canonical = locale.toLanguageTag<std::string>(status);
    // What reaches a caption file name holds letters, digits and hyphens only.
    if (U_FAILURE(status) || canonical.empty() || !onlyTagCharacters(canonical, false)) return std::nullopt;
    return canonical;
}

// Reads "source>target", where the target is optional. The source is "auto", a spoken language,
// "file:" with a path, or "sub:" with a track index. For example, "ja>en" is a speech job
// translated to English, and "sub:2>fr" translates track 2.
std::optional<CaptionsController::AutomationCommand> CaptionsController::parseAutomationCommand(
    const std::string& command, const std::vector<EmbeddedTextTrack>& tracks) {
    std::string text = caption_text::trimmed(command);
    // One closing "!" is cut off and leaves no trace in the parsed command.
    if (!text.empty() && text.back() == '!') text.pop_back();
    std::vector<std::string> parts;
    const std::size_t arrow = text.find('>');
    // The split is at the first ">", so a second one stays in the target and makes its tag check
    // fail. Empty halves are dropped: "en>" reads the same as "en".
    for (std::string part : {text.substr(0, arrow), arrow == std::string::npos ? std::string() : text.substr(arrow + 1)}) {
        part = caption_text::trimmed(part);
        if (!part.empty()) parts.push_back(std::move(part));
    }
    if (parts.empty()) return std::nullopt;

    AutomationCommand out;
    if (parts.size() > 1) {
        const std::optional<std::string> target = canonicalLanguageIdentifier(parts[1]);
        // An unreadable target refuses the whole command, rather than starting a job without the
        // translation that was asked for.
        if (!target) return std::nullopt;
        out.target = CaptionLanguage(*target);
    }
    const std::string& first = parts[0];
    // The size test demands at least one character after the five of "file:". The rest is taken as
    // a path with its case untouched.
    if (out.target && first.rfind("file:", 0) == 0 && first.size() > 5) {
        out.subtitle = SubtitleSource(platform::Url::fileURL(first.substr(5)));
        return out;
    }
    if (out.target && first.rfind("sub:", 0) == 0) {
        if (const std::optional<int> index = decimalIndex(std::string_view(first).substr(4))) {
            // The index isn't checked against the track list here. If no track has index 7, the
            // source is still built, titled "#7".
            std::string title = "#" + std::to_string(*index);
            for (const EmbeddedTextTrack& track : tracks) {
                if (track.index == *index) {
                    title = track.title;
                    break;
                }
            }
            out.subtitle = SubtitleSource(EmbeddedTextTrack{*index, std::move(title)});
            return out;
        }
    }
    // Anything else names the spoken language ("file:" or "sub:" without a target too).
    if (first == "auto") return out;
    // A leftover "file:" or "sub:" text is refused here, since a colon is not a tag character. For
    // "auto" the locale stays empty, which startSpeechJob takes as a request for detection.
    const std::optional<std::string> spoken = canonicalLanguageIdentifier(first);
    if (!spoken) return std::nullopt;
    out.locale = CaptionLocale(*spoken);
    return out;
}

// A command that can't be parsed is ignored without a message. The parser sets a subtitle source
// only when it also has a target, so the target dereferenced below is present.
void CaptionsController::start(const MediaContext& context, const std::string& command) {
    platform::checkOnMainThread("CaptionsController::start");
    const std::optional<AutomationCommand> parsed = parseAutomationCommand(command, context.embeddedTextTracks);
    if (!parsed) return;
    if (parsed->subtitle) {
        startSubtitleJob(*parsed->subtitle, *parsed->target, context, false);
        return;
    }
    startSpeechJob(parsed->locale, parsed->target, context, false);
}
