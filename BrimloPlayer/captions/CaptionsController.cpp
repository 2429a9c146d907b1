// The captions controller's jobs: attaching to the caption job of the
// window's media, the status pill's texts for each state of the job, the
// final states with their hide timers, and the window's captions command.
#include "captions/CaptionsController.hpp"

#include "captions/CaptionEngine.hpp"
#include "captions/CaptionSubtitleFiles.hpp"

#include "engine/PlayerTracks.hpp"
#include "player/PlaybackTime.hpp"
#include "support/LocalizedText.hpp"

#include "platform/LocalizedFormat.hpp"
#include "platform/MainThreadCheck.hpp"
#include "platform/MainWorkItem.hpp"
#include "platform/SpeechRecognizer.hpp"
#include "platform/TranslationSession.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

namespace {

using TaskPtr = CaptionTaskCenter::TaskPtr;
using Kind = CaptionEngine::Phase::Kind;

// How long the status of a final state stays.
constexpr double kSupersededSeconds = 5;
constexpr double kNotNeededSeconds = 5;
constexpr double kSaveFailedSeconds = 8;
constexpr double kFailedSeconds = 6;
constexpr double kDoneSeconds = 4;

template <class... Args>
std::string format(const char* key, const Args&... args) {
    return platform::formatLocalized(localizedText(key), args...);
}

}  // namespace

// The callbacks hold self_ weakly: it is a heap cell with the raw this pointer, and nothing else
// here keeps a lasting strong reference to it. Once the controller is destroyed, lock() gives null
// and a late timer or listener call does nothing. Copying is deleted, so the stored pointer stays
// right.
CaptionsController::CaptionsController()
    : listenerOwner_(CaptionTaskCenter::ListenerOwner::make()),
      self_(std::make_shared<CaptionsController*>(this)) {}

// The job belongs to the task center and is not stopped here; only this controller's listener
// leaves it.
CaptionsController::~CaptionsController() {
    if (task_) task_->removeListener(*listenerOwner_);
    cancelHideTimer();
}

CaptionTaskCenter& CaptionsController::center() const {
    return taskCenter ? *taskCenter : CaptionTaskCenter::shared();
}

std::vector<CaptionRenderEvent> CaptionsController::eventsOf(const CaptionTaskCenter::Task& job) {
    return job.engine ? job.engine->committedEvents() : job.resultEvents;
}

std::optional<platform::Url> CaptionsController::captionFileOf(const CaptionTaskCenter::Task& job) {
    if (job.engine) return job.engine->sidecarURL();
    return job.resultSidecarURL;
}

// ---------------------------------------------------------------------------
// Attach and detach

void CaptionsController::syncTaskDisplay(const TaskPtr& job, const MediaContext& context) {
    // Binds this window to job: the former job is let go, task_ is set, the listener is
    // registered, and the present state is then shown once by hand, since the listener only brings
    // what happens later.
    platform::checkOnMainThread("CaptionsController::syncTaskDisplay");
    if (!job) return;
    // The same job again skips this block, so taskDisplayActive and the person's choice in
    // wantsTaskDisplay survive a second call.
    if (task_ != job) {
        if (task_) {
            // The cues shown so far stay available under the file's name.
            if (taskDisplayActive) {
                // This has to read task_ before it is replaced below. Without a caption file the
                // name falls back to the job's language label.
                displayedEvents = eventsOf(*task_);
                const std::optional<platform::Url> file = captionFileOf(*task_);
                displayedExistingName = file ? file->lastPathComponent() : task_->languageLabel;
            }
            // showTaskStatus does not compare its job with task_, so a progress call from the
            // former job would otherwise overwrite the new job's status.
            task_->removeListener(*listenerOwner_);
        }
        taskDisplayActive = false;
        // A choice against the former job's cues does not carry over to the new job.
        wantsTaskDisplay = true;
    }
    // Set before the final state is handled below, because handleTaskFinished ignores a job that
    // is not task_.
    task_ = job;
    core_ = context.core;
    job->presentationWindow = presenter.window;  // reaches the window only while it exists

    // The context outlives this call in the callbacks: without the window,
    // which the presenter reaches afresh each time.
    MediaContext kept = context;
    kept.window = nullptr;
    // The listener is handed to the job, so a strong reference to the job in its closures would
    // form a cycle, and one to self_ would make the callbacks outlive the controller's guard.
    std::weak_ptr<CaptionsController*> weak = self_;
    std::weak_ptr<CaptionTaskCenter::Task> weakJob = job;
    CaptionTaskCenter::Listener listener;
    listener.owner = listenerOwner_;
    // The event callback does not receive its job, hence the weak capture. The events go on as the
    // new ones only, where a null pointer would mean all of the job's cues.
    listener.onEvents = [weak, weakJob](const std::vector<CaptionRenderEvent>& events) {
        auto self = weak.lock();
        auto j = weakJob.lock();
        if (self && j) (*self)->refreshTaskDisplay(j, &events);
    };
    listener.onProgress = [weak](const TaskPtr& j) {
        if (auto self = weak.lock()) (*self)->showTaskStatus(j);
    };
    listener.onFinished = [weak, kept](const TaskPtr& j, const std::optional<platform::Error>& error) {
        if (auto self = weak.lock()) (*self)->handleTaskFinished(j, error, kept);
    };
    job->setListener(std::move(listener));

    // A job may have ended before this window attached; its final state is then applied by a
    // direct call, with the same windowless context the listener would use.
    if (job->isFinished) {
        handleTaskFinished(job, job->error, kept);
    } else {
        refreshTaskDisplay(job, nullptr);
        showTaskStatus(job);
    }
}

// Returns to the state without a job. The job itself goes on in its queue; only the listener and
// this window's display state are dropped.
void CaptionsController::resetForMediaChange() {
    platform::checkOnMainThread("CaptionsController::resetForMediaChange");
    // Answers under way carry the generation they began with. If a sheet request began at 3 and
    // the media changes, the value is 4 and optionsGathered drops the answer.
    sessionGeneration_ += 1;
    displayGeneration += 1;
    externalSelection.reset();
    // This only cancels the token, so the request's number and its claimed display generation are
    // cleared separately after it.
    cancelInterfaceRequestTask();
    interfaceRequestID_.reset();
    interfaceSelection_.reset();
    if (task_) {
        task_->removeListener(*listenerOwner_);
        task_.reset();
    }
    taskDisplayActive = false;
    wantsTaskDisplay = true;
    displayActive = false;
    displayedExistingName.reset();
    displayedEvents.clear();
    fedEvents_.clear();
    core_.reset();
    // Hiding also cancels the hide timer, so a timer started for the former media cannot take away
    // a status shown for the new one.
    hideStatus();
}

// ---------------------------------------------------------------------------
// Status

std::optional<CaptionsController::StatusLine> CaptionsController::taskStatusLine(
    const CaptionTaskCenter::Task& job) const {
    // The order of the checks decides: saving, stopping and waiting for playback win over the
    // queued text and over the phase, whatever the phase says at that moment.
    if (job.isSaving()) return StatusLine{localizedText("captions.status.saving")};
    if (job.isStopping) return StatusLine{localizedText("captions.status.stopping")};
    if (job.isWaitingForPlayback) return StatusLine{localizedText("captions.status.waitingForPlayback")};
    if (!job.hasStarted) {
        // A job that ended without ever starting is no longer queued and gets no line.
        if (job.isFinished) return std::nullopt;
        const CaptionTaskCenter& queue = center();
        // The text names the job this one waits behind: the running job if there is one, else the
        // one in savingRecovery, else an empty name. This is the only line that asks for the
        // dequeue button.
        const TaskPtr& ahead = queue.running() ? queue.running() : queue.savingRecovery();
        return StatusLine{format("captions.status.queued", ahead ? ahead->mediaName : std::string()), true};
    }
    if (job.isFinished) return std::nullopt;
    // The percentage comes from the job's overall progress, while the position in the transcribing
    // texts comes from phase.doneSeconds, so the two need not move together.
    const int percent = CaptionTaskCenter::progressPercent(job.progress);
    const CaptionEngine::Phase& phase = job.phase;
    switch (phase.kind) {
    case Kind::downloadingModel: return StatusLine{format("captions.status.downloading", percent)};
    case Kind::transcribing:
        // The estimate is named from a minute on, in hours and minutes from an hour on.
        if (const std::optional<std::string> left = CaptionTaskCenter::timeLeftText(phase.eta)) {
            return StatusLine{
                format("captions.status.transcribingETA", percent, formatPlaybackTime(phase.doneSeconds), *left)};
        }
        return StatusLine{format("captions.status.transcribingAt", percent, formatPlaybackTime(phase.doneSeconds))};
    case Kind::failed: return std::nullopt;
    case Kind::preparing:
        // The most specific text wins: the preparation's own message, then the job's note, then
        // the general text.
        if (job.preparationMessage) return StatusLine{*job.preparationMessage};
        if (job.note) return StatusLine{*job.note};
        return StatusLine{localizedText("captions.status.preparing")};
    case Kind::translating: return StatusLine{format("captions.status.translating", percent)};
    case Kind::saving: return StatusLine{localizedText("captions.status.saving")};
    case Kind::finished: return std::nullopt;
    }
    // Each kind listed above returns; this answers for a value without a case.
    return std::nullopt;
}

void CaptionsController::showTaskStatus(const TaskPtr& job) {
    if (!job) return;
    const std::optional<StatusLine> line = taskStatusLine(*job);
    // No line means the pill keeps its present text; it is not hidden here.
    if (!line) return;
    if (!line->dequeueButton) {
        showStatus(line->text);
        return;
    }
    std::weak_ptr<CaptionsController*> weak = self_;
    std::weak_ptr<CaptionTaskCenter::Task> weakJob = job;
    // The button stops the queued job through the center. Both captures are weak because the pill
    // may hold the handler longer than the controller or the job lives.
    showStatus(
        line->text,
        [weak, weakJob] {
            auto self = weak.lock();
            auto j = weakJob.lock();
            if (self && j) (*self)->center().stop(j);
        },
        localizedText("captions.button.dequeue"));
}

// Showing a text cancels a pending hide, so a timed status needs showStatus first and hideAfter
// second; the other way round the text would stay.
void CaptionsController::showStatus(const std::string& text, std::function<void()> handler,
                                    const std::optional<std::string>& buttonTitle) {
    if (presenter.showStatus) presenter.showStatus(text, std::move(handler), buttonTitle);
    cancelHideTimer();
}

void CaptionsController::hideStatus() {
    cancelHideTimer();
    if (presenter.hideStatus) presenter.hideStatus();
}

// Only one hide is pending at a time, as a new one replaces the former. The delay is rounded to
// whole microseconds: 5 seconds become 5000000.
void CaptionsController::hideAfter(double seconds) {
    cancelHideTimer();
    std::weak_ptr<CaptionsController*> weak = self_;
    hideTimer_ = platform::MainWorkItem::schedule(std::chrono::microseconds(std::llround(seconds * 1e6)), [weak] {
        if (auto self = weak.lock()) (*self)->hideStatus();
    });
}

// Safe to call without a timer; the pointer is dropped too, so hideScheduled then answers false.
void CaptionsController::cancelHideTimer() {
    if (hideTimer_) hideTimer_->cancel();
    hideTimer_.reset();
}

bool CaptionsController::hideScheduled() const { return hideTimer_ && !hideTimer_->isCancelled() && !hideTimer_->hasRun(); }

// ---------------------------------------------------------------------------
// Final states

void CaptionsController::handleTaskFinished(const TaskPtr& job, const std::optional<platform::Error>& error,
                                            const MediaContext& context) {
    // Only the attached job may change the display. An end reported by a job that was replaced in
    // the meantime is ignored.
    if (!job || job != task_) return;
    // A cancelled job leaves nothing behind: its cues go, and so does the attachment. Only a job
    // replaced by another says so for a few seconds; a plain stop hides the status at once.
    if (error && isCaptionCancellation(*error)) {
        if (job->supersededByName) {
            showStatus(format("captions.status.supersededBy", *job->supersededByName));
            hideAfter(kSupersededSeconds);
        } else {
            hideStatus();
        }
        // The cues are cleared only when the job itself held the display, so cues shown from
        // another source stay.
        if (taskDisplayActive) {
            if (displayActive) {
                if (auto core = core_.lock()) core->endGeneratedSubtitleTrack();
            }
            displayActive = false;
            displayedEvents.clear();
            displayedExistingName.reset();
        }
        taskDisplayActive = false;
        task_.reset();  // the queue drops a finished job's listeners itself
        return;
    }
    if (error) {
        if (const std::optional<CaptionSaveError> saveError = CaptionSaveError::from(*error)) {
            // Every committed cue shows, also those of a job attached only now.
            refreshTaskDisplay(job, nullptr);
            const std::string text = CaptionTaskCenter::saveErrorMessage(*saveError);
            // Trying again needs a job the center still returns for this media. Otherwise there is
            // nothing to act on, and the message leaves by itself without a button.
            if (center().runningTask(job->mediaURL) != job) {
                showStatus(text);
                hideAfter(kSaveFailedSeconds);
                return;
            }
            // The cues are kept for another try: the button stays until used.
            std::weak_ptr<CaptionsController*> weak = self_;
            std::weak_ptr<CaptionTaskCenter::Task> weakJob = job;
            // No hide follows, so the button remains. Pressing it attaches the job again, which
            // for a finished job comes back through this function and renews the status, and then
            // opens the save dialog without a regenerate action.
            showStatus(
                text,
                [weak, weakJob, context] {
                    auto self = weak.lock();
                    auto j = weakJob.lock();
                    if (!self || !j) return;
                    CaptionsController& controller = **self;
                    controller.syncTaskDisplay(j, context);
                    if (controller.presenter.presentSaveResult) controller.presenter.presentSaveResult(j, nullptr);
                },
                localizedText("captions.button.retrySave"));
            return;
        }
        // The job stays attached after such a failure, and the cues shown so far are left as they
        // are.
        showStatus(format("captions.status.failed", error->localizedDescription));
        hideAfter(kFailedSeconds);
        return;
    }
    if (job->completionMessage) {
        // The job was not needed: nothing of it stays with this window.
        task_->removeListener(*listenerOwner_);
        task_.reset();
        showStatus(*job->completionMessage);
        hideAfter(kNotNeededSeconds);
        return;
    }
    // A null event list asks for all of the job's cues, so a window that attached only after the
    // end gets the full set.
    refreshTaskDisplay(job, nullptr);
    const std::optional<platform::Url> file = captionFileOf(*job);
    if (!file) return;
    showStatus(format("captions.status.done", file->lastPathComponent()));
    hideAfter(kDoneSeconds);
}

// ---------------------------------------------------------------------------
// The captions command

void CaptionsController::presentTaskDialog(const MediaContext& context) {
    // Tries three things in order: a job from queuedTask, then one from runningTask, then the
    // caption sheet. The first that applies ends the call.
    platform::checkOnMainThread("CaptionsController::presentTaskDialog");
    CaptionTaskCenter& queue = center();
    if (TaskPtr job = queue.queuedTask(context.mediaURL)) {
        // A job already attached is not displaced; the dialog opens for the queued job either way.
        if (!task_) syncTaskDisplay(job, context);
        if (presenter.presentRunningDialog) presenter.presentRunningDialog(job);
        return;
    }
    if (TaskPtr kept = queue.runningTask(context.mediaURL)) {
        syncTaskDisplay(kept, context);
        const std::int64_t generation = sessionGeneration_;
        MediaContext later = context;
        later.window = nullptr;
        std::weak_ptr<CaptionsController*> weak = self_;
        std::weak_ptr<CaptionTaskCenter::Task> weakKept = kept;
        // The dialog may answer much later. The sheet opens only if the window still has the same
        // media session and the center still returns this very job; a media change or a replaced
        // job makes the answer do nothing.
        auto regenerate = [weak, weakKept, generation, later](const TaskPtr&) {
            auto self = weak.lock();
            if (!self) return;
            CaptionsController& controller = **self;
            const TaskPtr still = controller.center().runningTask(later.mediaURL);
            if (controller.sessionGeneration_ != generation || !still || still != weakKept.lock()) return;
            controller.openCaptionSheet(later);
        };
        if (presenter.presentSaveResult) presenter.presentSaveResult(kept, regenerate);
        return;
    }
    openCaptionSheet(context);
}

// ---------------------------------------------------------------------------
// The caption sheet

std::shared_ptr<CaptionSubtitleFiles::Cancellation> CaptionsController::beginInterfaceRequest() {
    // At most one request is current: the former token is cancelled before a new one is made.
    // Numbers start at 1 and are not reset on a media change, so a late callback cannot match a
    // newer request by chance.
    cancelInterfaceRequestTask();
    interfaceTask_ = CaptionSubtitleFiles::Cancellation::make();
    interfaceRequestID_ = ++lastInterfaceRequestID_;
    return interfaceTask_;
}

// Leaves interfaceRequestID_ alone; a caller that ends the request for good clears it too.
void CaptionsController::cancelInterfaceRequestTask() {
    if (interfaceTask_) interfaceTask_->cancel();
    interfaceTask_.reset();
}

// Gathers in two steps off the main thread, languages first and caption files second, and hands
// both to optionsGathered. The token, the session generation and the request number travel along
// so that an outdated answer can be told apart.
void CaptionsController::openCaptionSheet(const MediaContext& context) {
    platform::checkOnMainThread("CaptionsController::openCaptionSheet");
    // A second command while options are being gathered, or while a sheet is open, does nothing.
    if (interfaceTask_) return;
    if (presenter.showsSheet && presenter.showsSheet()) return;
    const std::int64_t generation = sessionGeneration_;
    auto token = beginInterfaceRequest();
    const std::int64_t requestID = *interfaceRequestID_;
    std::weak_ptr<CaptionsController*> weak = self_;
    showStatus(
        localizedText("captions.status.loadingOptions"),
        [weak, requestID] {
            auto self = weak.lock();
            // The button ends only the request it was shown for. Once the number is cleared or
            // replaced the comparison fails, and an old button has no effect.
            if (self && (*self)->interfaceRequestID_ == requestID) (*self)->setInterfaceSelection();
        },
        localizedText("captions.button.cancel"));

    MediaContext kept = context;
    kept.window = nullptr;
    struct Languages {
        std::vector<std::string> locales;
        std::vector<std::string> languages;
    };
    // Copied out here so that the work on the queue does not reach into the controller, which may
    // be gone by then.
    auto speechLocales = languageProbeServices.speechLocales;
    auto translationLanguages = languageProbeServices.translationLanguages;
    CaptionSubtitleFiles::onIOQueue<Languages>(
        token, Languages{},
        [speechLocales, translationLanguages](const CaptionSubtitleFiles::Cancellation&) {
            Languages found;
            found.locales = speechLocales ? speechLocales() : platform::speech::supportedLocales();
            found.languages = translationLanguages ? translationLanguages() : platform::translation::supportedLanguages();
            return found;
        },
        [weak, token, generation, requestID, kept](Languages languages) {
            // Checked between the two steps, so a cancelled request or a closed window does not
            // start the file search.
            if (token->isCancelled() || !weak.lock()) return;
            CaptionSubtitleFiles::findGeneratedSidecarsAsync(
                kept.mediaURL, token, [] { return CaptionEngine::shouldPauseForPlayback(); },
                [weak, token, generation, requestID, kept, languages](std::vector<platform::Url> files) {
                    auto self = weak.lock();
                    if (!self || token->isCancelled()) return;
                    (*self)->optionsGathered(generation, requestID, kept, languages.locales, languages.languages, files);
                });
        });
}

// A generated file that is also an external one appears once, in its external place: external
// files a and b with generated files b and c give a, b, c.
std::vector<CaptionsController::SubtitleSource> CaptionsController::sheetSources(
    const MediaContext& context, const std::vector<platform::Url>& captionFiles) {
    std::vector<SubtitleSource> sources;
    for (const EmbeddedTextTrack& track : context.embeddedTextTracks) sources.emplace_back(track);
    for (const platform::Url& file : context.externalSubtitleFiles) sources.emplace_back(file);
    for (const platform::Url& file : captionFiles) {
        const auto& listed = context.externalSubtitleFiles;
        if (std::find(listed.begin(), listed.end(), file) == listed.end()) sources.emplace_back(file);
    }
    return sources;
}

void CaptionsController::optionsGathered(std::int64_t generation, std::int64_t requestID, const MediaContext& context,
                                         const std::vector<std::string>& locales,
                                         const std::vector<std::string>& languages,
                                         const std::vector<platform::Url>& captionFiles) {
    // Any mismatch means the media changed, the request was cancelled or a newer one took over.
    // The status is left alone then, since it may already belong to something else.
    if (sessionGeneration_ != generation || interfaceRequestID_ != requestID || !interfaceTask_ ||
        interfaceTask_->isCancelled()) {
        return;
    }
    // The request ends before anything is presented, so a later captions command is not turned
    // away as if one were still pending.
    interfaceTask_.reset();
    interfaceRequestID_.reset();
    hideStatus();
    // One list is enough to go on: without spoken languages but with translation languages the
    // sheet still opens.
    if (locales.empty() && languages.empty()) {
        if (presenter.presentNotice) presenter.presentNotice(localizedText("captions.error.unavailable"));
        return;
    }
    CaptionSheetOptions options;
    options.mediaURL = context.mediaURL;
    options.displayedExternalSubtitle = context.displayedExternalSubtitle;
    options.displayedEmbeddedSubtitle = context.displayedEmbeddedSubtitle;
    options.uiLanguage = context.uiLanguage;
    // The recogniser may name one locale in both spellings ("en_US", "en-US"): offered once.
    for (const std::string& identifier : locales) {
        const CaptionLocale locale(identifier);
        // Locales are compared by language, script and region instead of by their text, and the
        // first spelling met is the one kept.
        const bool listed = std::any_of(options.locales.begin(), options.locales.end(), [&](const CaptionLocale& other) {
            return other.languageCode() == locale.languageCode() && other.script() == locale.script() &&
                   other.region() == locale.region();
        });
        if (!listed) options.locales.push_back(locale);
    }
    for (const std::string& language : languages) options.targets.emplace_back(language);
    options.sources = sheetSources(context, captionFiles);
    options.existingSidecars = captionFiles;
    if (!presenter.presentCaptionSheet) return;
    std::weak_ptr<CaptionsController*> weak = self_;
    // The choice comes back with the generation from the start of the request, so the media it was
    // made for can still be told from the window's present one.
    presenter.presentCaptionSheet(options, [weak, generation, context](std::optional<CaptionSheetChoice> choice) {
        if (auto self = weak.lock()) (*self)->handleSheetChoice(choice, generation, context);
    });
}
