/*
 * Runs caption jobs one at a time, with its queue-changing operations bound to the main thread. A
 * task enters through enqueue, startNext makes the front one the running task, an optional
 * preparation supplies its configuration, and an engine then does the work and reports back
 * through callbacks. Each job that ends goes through finish, which stores the results, keeps a
 * failed save for a later retry, tells the listeners and starts the next job. A media's normalised
 * path is its identity throughout: it prevents double queueing and ties unsaved results to new
 * jobs.
 */
#include "captions/CaptionTaskCenter.hpp"

#include "captions/CaptionLanguage.hpp"
#include "captions/CaptionProbeRegistry.hpp"
#include "captions/CaptionSRT.hpp"
#include "captions/CaptionTranslator.hpp"

#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>

namespace {

std::string standardizedPath(const std::string& path) {
    // Purely textual: "/a/./b/../c" becomes "/a/c", but symbolic links are not followed, so one
    // file reached through two links counts as two media.
    std::string normal = std::filesystem::path(path).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
}

std::string mediaKeyOf(const platform::Url& url) { return standardizedPath(url.path()); }

bool isCancellation(const std::optional<platform::Error>& error) { return error && isCaptionCancellation(*error); }

}  // namespace

// ---- listener owners, preparation handles, tasks -----------------------------------

std::shared_ptr<CaptionTaskCenter::ListenerOwner> CaptionTaskCenter::ListenerOwner::make() {
    // A running number, unlike an address, is never reused, so a new owner cannot take over the
    // listener entry of a dead one.
    static std::atomic<std::uint64_t> next{1};
    return std::shared_ptr<ListenerOwner>(new ListenerOwner(next.fetch_add(1)));
}

void CaptionTaskCenter::PreparationTask::cancel() {
    if (cancelled_) return;
    // Set before the actions run: an action registered by one of them then runs at once, and a
    // second cancel does nothing.
    cancelled_ = true;
    // Moved out first, so an action that touches this handle cannot disturb the list being walked.
    auto actions = std::move(onCancel_);
    onCancel_.clear();
    for (auto& action : actions)
        if (action) action();
}

void CaptionTaskCenter::PreparationTask::onCancel(std::function<void()> action) {
    if (!action) return;
    // A step that registers after the cancel is told immediately; otherwise it would run on with
    // nobody left to stop it.
    if (cancelled_) action();
    else onCancel_.push_back(std::move(action));
}

// The name and key are read from the mediaURL member because url has been moved from by then. This
// relies on mediaURL being declared ahead of them in the class.
CaptionTaskCenter::Task::Task(platform::Url url, std::string label, Prepare prepareOperation)
    : mediaURL(std::move(url)),
      mediaName(mediaURL.lastPathComponent()),
      mediaKey(mediaKeyOf(mediaURL)),
      languageLabel(std::move(label)),
      prepare(std::move(prepareOperation)) {}

CaptionTaskCenter::TaskPtr CaptionTaskCenter::Task::make(platform::Url mediaURL, std::string languageLabel,
                                                         Prepare prepare) {
    return TaskPtr(new Task(std::move(mediaURL), std::move(languageLabel), std::move(prepare)));
}

bool CaptionTaskCenter::Task::isSaving() const {
    // Comes first because a retried save belongs to a task that has already finished.
    if (isRetryingSave) return true;
    if (isFinished || !engine) return false;
    return engine->outputCommitStarted();
}

bool CaptionTaskCenter::Task::canStop() const {
    if (isFinished || isStopping || isRetryingSave) return false;
    // Without an engine the task is waiting or preparing and can still be stopped. Once the engine
    // has begun to commit its output, it cannot.
    return !engine || !engine->outputCommitStarted();
}

std::optional<std::string> CaptionTaskCenter::Task::targetTag() const {
    // finish clears the configuration, so from then on the tag stored there answers instead.
    if (config && config->targetLanguage)
        return captionLanguageTag(CaptionLocale(config->targetLanguage->minimalIdentifier()));
    return resultTargetTag;
}

void CaptionTaskCenter::Task::setListener(Listener listener) {
    auto owner = listener.owner.lock();
    if (!owner) return;
    // An owner has one listener per task: setting another replaces the first.
    listeners[owner->id()] = std::move(listener);
}

void CaptionTaskCenter::Task::removeListener(const ListenerOwner& owner) { listeners.erase(owner.id()); }

// ---- the center ------------------------------------------------------------------

CaptionTaskCenter& CaptionTaskCenter::shared() {
    // Never destroyed: engines' late callbacks may still look for it at exit.
    static auto* const instance = new std::shared_ptr<CaptionTaskCenter>(make());
    return **instance;
}

std::shared_ptr<CaptionTaskCenter> CaptionTaskCenter::make() {
    return std::shared_ptr<CaptionTaskCenter>(new CaptionTaskCenter());
}

void CaptionTaskCenter::checkMainThread(const char* operation) {
    if (platform::isMainThread()) return;
    platform::log::printf("[Captions] %s called off the main thread", operation);
    std::abort();
}

CaptionTaskCenter::TaskPtr CaptionTaskCenter::enqueue(const TaskPtr& task, bool ahead) {
    checkMainThread("enqueue");
    if (!task) return nullptr;
    // A media has one task at most among the running and waiting ones. Callers must go on with the
    // returned task, since the one they passed may have been dropped.
    if (auto existing = queuedTask(task->mediaURL)) {
        if (ahead) jumpAhead(existing);
        return existing;
    }
    queue_.push_back(task);
    if (ahead) jumpAhead(task);
    // Does nothing while another job runs, even one that jumpAhead has just told to stop; that
    // job's finish starts this one.
    startNext();
    return task;
}

void CaptionTaskCenter::startNext() {
    checkMainThread("startNext");
    if (running_ || queue_.empty()) return;
    // A job waits while a save of the same media is retried.
    if (savingRecovery_ && savingRecovery_->mediaKey == queue_.front()->mediaKey) return;
    TaskPtr task = queue_.front();
    queue_.pop_front();
    // A new job for a media discards its unsaved earlier result.
    std::erase_if(recoverableSaves_, [&](const TaskPtr& kept) { return kept->mediaKey == task->mediaKey; });
    running_ = task;
    task->hasStarted = true;
    // The stored outcome of an earlier job nobody was listening to lasts only until the next job
    // starts.
    lastOutcome_.reset();
    notify(task);
    // The waiting tasks hear of it because their place has changed. A copy is walked because a
    // listener may enqueue or stop tasks, which changes the queue.
    const std::vector<TaskPtr> waiting(queue_.begin(), queue_.end());
    for (const auto& queued : waiting) notify(queued);
    // A listener may have stopped the task during the notifications above. stop only marks a
    // running task, and with no engine or preparation yet to report the end, it has to be finished
    // here.
    if (task->isStopping) {
        finish(task, captionCancellationError());
    } else if (task->prepare) {
        startPreparation(task);
    } else {
        startEngine(task);
    }
}

void CaptionTaskCenter::startPreparation(const TaskPtr& task) {
    auto handle = std::make_shared<PreparationTask>();
    // The handle is in place before the preparation starts on a later turn, so a stop in between
    // cancels it and the posted block ends the task without preparing.
    task->preparationTask = handle;
    std::weak_ptr<CaptionTaskCenter> weakCenter = weak_from_this();
    std::weak_ptr<Task> weakTask = task;
    platform::postToMain([weakCenter, weakTask, handle] {
        auto center = weakCenter.lock();
        auto task = weakTask.lock();
        if (!center || !task) return;
        if (handle->isCancelled()) {
            task->prepare = nullptr;
            task->preparationTask.reset();
            center->finish(task, captionCancellationError());
            return;
        }
        // A local copy, because the answer may arrive within this very call, and prepared then
        // clears the task's own function while it is still running.
        Prepare prepare = task->prepare;
        if (!prepare) return;
        // Shared by all copies of the answer callback, so only the first answer counts.
        auto answered = std::make_shared<bool>(false);
        prepare(task, handle, [weakCenter, weakTask, handle, answered](PrepareResult result) {
            if (*answered) return;
            *answered = true;
            auto center = weakCenter.lock();
            auto task = weakTask.lock();
            if (!center || !task) return;
            center->prepared(task, handle, std::move(result));
        });
    });
}

void CaptionTaskCenter::prepared(const TaskPtr& task, const std::shared_ptr<PreparationTask>& handle,
                                 PrepareResult result) {
    checkMainThread("prepared");
    // A preparation that is no longer the task's own (it finished meanwhile) changes nothing.
    if (task->isFinished || task->preparationTask != handle) return;
    task->prepare = nullptr;
    task->preparationTask.reset();
    if (auto* failure = std::get_if<platform::Error>(&result)) {
        // After a stop, an error is most likely the result of the cancelling, so it is reported as
        // a cancellation and not as a failure.
        finish(task, task->isStopping ? captionCancellationError() : *failure);
        return;
    }
    // A result that was ready just as the task was cancelled is dropped, so no engine is started
    // for it.
    if (handle->isCancelled()) {
        finish(task, captionCancellationError());
        return;
    }
    auto& outcome = std::get<Prepared>(result);
    if (auto* notNeeded = std::get_if<NotNeeded>(&outcome)) {
        // Ends as a success without an engine: the message is all there is to show and there are
        // no result events.
        task->completionMessage = notNeeded->message;
        finish(task, std::nullopt);
        return;
    }
    auto& ready = std::get<Ready>(outcome);
    task->config = ready.configuration;
    task->note = ready.note;
    task->preparationMessage.reset();
    // The label given at creation is replaced, as the languages are settled only now.
    task->languageLabel = languageLabel(ready.configuration);
    startEngine(task);
}

void CaptionTaskCenter::startEngine(const TaskPtr& task) {
    if (!task->config) return;
    if (task != running_ || task->isFinished || task->isStopping) return;
    // makeEngine, when set, replaces the usual factory. No engine from either one ends the task
    // with the unsupported error.
    auto engine = makeEngine ? makeEngine(*task->config) : CaptionEngine::make(*task->config);
    if (!engine) {
        finish(task, CaptionTranslator::error(CaptionTranslator::TranslatorError::unsupported));
        return;
    }
    task->engine = engine;
    std::weak_ptr<CaptionTaskCenter> weakCenter = weak_from_this();
    std::weak_ptr<Task> weakTask = task;
    engine->yieldProbe = [] { return CaptionProbeRegistry::shared().allIdle(); };
    // The task owns the engine and the engine owns these callbacks, so a strong pointer to the
    // task in them would form a cycle that never frees either.
    engine->onProgress = [weakCenter, weakTask](double fraction, const CaptionEngine::Phase& phase) {
        auto center = weakCenter.lock();
        auto task = weakTask.lock();
        if (center && task) center->engineProgress(task, fraction, phase);
    };
    engine->onEvents = [weakCenter, weakTask](const std::vector<CaptionRenderEvent>& events) {
        auto center = weakCenter.lock();
        auto task = weakTask.lock();
        if (center && task) center->engineEvents(task, events);
    };
    engine->onPlaybackWaitChanged = [weakCenter, weakTask](bool waiting) {
        auto center = weakCenter.lock();
        auto task = weakTask.lock();
        if (center && task) center->engineWaiting(task, waiting);
    };
    engine->onFinished = [weakCenter, weakTask](const std::optional<platform::Error>& error) {
        auto center = weakCenter.lock();
        auto task = weakTask.lock();
        if (center && task && !task->isFinished) center->finish(task, error);
    };
    // The engine takes its own lock inside start; none is held here.
    engine->start();
    notify(task);
}

void CaptionTaskCenter::engineProgress(const TaskPtr& task, double fraction, const CaptionEngine::Phase& phase) {
    // Late reports of a stopping job are ignored, so they cannot overwrite the state its listeners
    // were last shown.
    if (task != running_ || task->isStopping) return;
    using Kind = CaptionEngine::Phase::Kind;
    task->progress = fraction;
    task->phase = phase;
    // Cleared on each report, so an estimate from the transcribing phase does not linger in a
    // later one.
    task->eta.reset();
    if (phase.kind == Kind::transcribing) task->eta = phase.eta;
    // Only these phases show a percentage, 0.426 becoming "43%"; in the others the text is empty.
    if (phase.kind == Kind::downloadingModel || phase.kind == Kind::transcribing || phase.kind == Kind::translating) {
        // Not capped: the engine reports fractions between 0 and 1.
        task->progressText = std::to_string(static_cast<long long>(std::llround(fraction * 100.0))) + "%";
    } else {
        task->progressText.clear();
    }
    notify(task);
}

void CaptionTaskCenter::engineEvents(const TaskPtr& task, const std::vector<CaptionRenderEvent>& events) {
    if (task->isStopping || task->isFinished) return;
    // Copied because a callback may add or remove listeners on this task. Whether the owner still
    // lives is tested right before each call, since an earlier callback may have released it.
    std::vector<Listener> listeners;
    for (const auto& [id, listener] : task->listeners) listeners.push_back(listener);
    for (const auto& listener : listeners)
        if (!listener.owner.expired() && listener.onEvents) listener.onEvents(events);
}

void CaptionTaskCenter::engineWaiting(const TaskPtr& task, bool waiting) {
    if (task != running_ || task->isStopping) return;
    task->isWaitingForPlayback = waiting;
    notify(task);
}

void CaptionTaskCenter::notify(const TaskPtr& task) {
    std::vector<Listener> listeners;
    for (const auto& [id, listener] : task->listeners) listeners.push_back(listener);
    for (const auto& listener : listeners)
        if (!listener.owner.expired() && listener.onProgress) listener.onProgress(task);
    scheduleMenuUpdate();
}

void CaptionTaskCenter::stop(TaskPtr task) {
    checkMainThread("stop");
    if (!task || task->isFinished || task->isStopping || task->isRetryingSave) return;
    if (task->engine && task->engine->outputCommitStarted()) return;
    if (task == running_) {
        // cancel answers false when the commit began after the test above. The task is then not
        // marked as stopping, so its results are kept as usual.
        if (task->engine && !task->engine->cancel()) {
            // The commit began meanwhile: the job finishes by itself.
            task->phase = CaptionEngine::Phase::of(CaptionEngine::Phase::Kind::saving);
            notify(task);
            return;
        }
        // The task stays the running one until its engine or preparation reports back and finish
        // is called, so two jobs never overlap. A preparation must therefore answer even after it
        // was cancelled.
        task->isStopping = true;
        if (task->preparationTask) task->preparationTask->cancel();
        notify(task);
        return;
    }
    auto it = std::find(queue_.begin(), queue_.end(), task);
    if (it == queue_.end()) return;
    // Taken out before finish, which calls startNext and could otherwise start the task being
    // cancelled.
    queue_.erase(it);
    finish(task, captionCancellationError());
}

void CaptionTaskCenter::jumpAhead(TaskPtr task) {
    checkMainThread("jumpAhead");
    // With nothing running there is nobody to overtake, and a running job for the same media is
    // not interrupted for its own file.
    if (!task || task->isFinished || task->hasStarted || !running_ || running_->mediaKey == task->mediaKey) return;
    auto it = std::find(queue_.begin(), queue_.end(), task);
    // Removed from its old place first, so the task cannot stand in the queue twice.
    if (it != queue_.end()) queue_.erase(it);
    queue_.push_front(task);
    // A job that is already saving is left to end by itself; this task is next in either case. The
    // stopped job is not queued again.
    if (running_->canStop()) {
        TaskPtr previous = running_;
        // Set before stop, which notifies the listeners, so they can already say which media took
        // over.
        previous->supersededByName = task->mediaName;
        stop(previous);
    }
}

// Taken by value: the caller may pass running_ itself, and the task must outlive the reset of that
// pointer below.
void CaptionTaskCenter::finish(TaskPtr task, const std::optional<platform::Error>& error) {
    checkMainThread("finish");
    if (!task || task->isFinished) return;
    // Set before anything else, so a second call, a late engine callback or a listener calling
    // back in finds the task finished and stops there.
    task->isFinished = true;
    task->isWaitingForPlayback = false;
    task->error = error;

    if (auto engine = std::move(task->engine)) {
        task->engine = nullptr;
        // A cancelled job keeps no events. After any other error the committed ones stay, because
        // a failed save can be retried from them.
        task->resultEvents = isCancellation(error) ? std::vector<CaptionRenderEvent>{} : engine->committedEvents();
        task->resultSidecarURL = engine->sidecarURL();
        task->resultTranscriptURL = engine->transcriptURL();
        // Must be read before the configuration is cleared below, as targetTag looks there first.
        task->resultTargetTag = task->targetTag();
        if (task->config) task->resultSourceTag = captionLanguageTag(task->config->sourceLocale);
        else task->resultSourceTag.reset();
        // Cleared on a later turn: this may run inside one of them. Until
        // then they find the task finished and do nothing.
        platform::postToMain([engine] {
            engine->onEvents = nullptr;
            engine->onProgress = nullptr;
            engine->onFinished = nullptr;
            engine->onPlaybackWaitChanged = nullptr;
        });
    }
    task->config.reset();
    task->prepare = nullptr;
    task->preparationTask.reset();

    if (error) {
        // Kept for a retry only if the error is a failed save, there is something to write and the
        // caption file's place is known.
        if (auto save = CaptionSaveError::from(*error);
            save && CaptionSRT::hasContent(task->resultEvents) && task->resultSidecarURL) {
            // Lists what is still to be written, in writing order. A failure on the caption file
            // leaves both files pending, a failure on the transcript just the transcript.
            task->pendingSaves = {PendingSave{*task->resultSidecarURL, false}};
            if (task->resultTranscriptURL) {
                // The transcript is written after the caption file: failing on
                // it means the caption file is already there.
                if (save->url == *task->resultTranscriptURL) task->pendingSaves.clear();
                task->pendingSaves.push_back(PendingSave{*task->resultTranscriptURL, true});
            }
            // One unsaved result per media: a newer one replaces the older.
            std::erase_if(recoverableSaves_, [&](const TaskPtr& kept) { return kept->mediaKey == task->mediaKey; });
            recoverableSaves_.push_back(task);
        }
    }

    // Cleared before the listeners are called, so one that enqueues a new job can start it right
    // away; the startNext at the end then finds a running job and returns.
    if (task == running_) running_.reset();

    std::vector<Listener> live;
    for (const auto& [id, listener] : task->listeners)
        if (!listener.owner.expired()) live.push_back(listener);
    // With no listener left, the outcome is stored so that it can still be shown later.
    // Cancellations are not worth reporting.
    if (live.empty() && !isCancellation(error)) lastOutcome_ = Outcome{task->mediaName, error};
    for (const auto& listener : live)
        if (listener.onFinished) listener.onFinished(task, error);
    // Each listener hears of the end once, and clearing the list releases whatever the callbacks
    // hold.
    task->listeners.clear();

    scheduleMenuUpdate();
    startNext();
}

void CaptionTaskCenter::setPreparationMessage(const TaskPtr& task, const std::string& message) {
    checkMainThread("setPreparationMessage");
    // Accepted only during the preparation: prepare is cleared as soon as it has answered, so a
    // late message cannot appear over a working engine.
    if (!task || task != running_ || task->engine || !task->prepare || task->isStopping) return;
    task->preparationMessage = message;
    notify(task);
}

CaptionTaskCenter::TaskPtr CaptionTaskCenter::queuedTask(const platform::Url& url) const {
    const std::string key = mediaKeyOf(url);
    // The running task counts as queued too, which is what lets enqueue return it for the same
    // media.
    if (running_ && running_->mediaKey == key) return running_;
    for (const auto& task : queue_)
        if (task->mediaKey == key) return task;
    return nullptr;
}

CaptionTaskCenter::TaskPtr CaptionTaskCenter::runningTask(const platform::Url& url) const {
    const std::string key = mediaKeyOf(url);
    // Looks only through finished tasks whose save failed, newest first; queuedTask finds the
    // running and waiting ones.
    for (auto it = recoverableSaves_.rbegin(); it != recoverableSaves_.rend(); ++it)
        if ((*it)->mediaKey == key) return *it;
    return nullptr;
}

CaptionTaskCenter::TaskPtr CaptionTaskCenter::activeTask() const {
    // The order sets what is shown: a running job first, then a save being retried, then the
    // newest unsaved result.
    if (running_) return running_;
    if (savingRecovery_) return savingRecovery_;
    if (!recoverableSaves_.empty()) return recoverableSaves_.back();
    return nullptr;
}

std::string CaptionTaskCenter::languageLabel(const CaptionEngine::Configuration& configuration) {
    return captionJobLanguageLabel(configuration.sourceLocale, configuration.targetLanguage, captionInterfaceLocale());
}

int CaptionTaskCenter::progressPercent(double fraction) {
    // NaN and infinity must be caught here because rounding them to an integer has no defined
    // result. Otherwise 0.426 gives 43, and 1.2 is capped to 100.
    if (!std::isfinite(fraction) || fraction < 0) return 0;
    return static_cast<int>(std::lround(std::min(fraction, 1.0) * 100.0));
}
