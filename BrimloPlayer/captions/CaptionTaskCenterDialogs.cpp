// What the alerts about caption jobs say: the progress dialog of a running or
// queued job (recomputed on every progress report, so an open dialog follows
// its job), the text of a failed save, and the bookkeeping of an open
// progress dialog: the listeners that keep it in step and what its second
// button does to the queue.
#include "captions/CaptionTaskCenter.hpp"

#include "captions/CaptionSubtitleFiles.hpp"
#include "support/LocalizedText.hpp"

#include "platform/Bundle.hpp"
#include "platform/LocalizedFormat.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>

#include <unicode/measfmt.h>
#include <unicode/measunit.h>
#include <unicode/measure.h>

namespace {

std::string text(const char* key) { return localizedText(key); }

template <class... Args>
std::string format(const char* key, const Args&... args) {
    return platform::formatLocalized(localizedText(key), args...);
}

// Cocoa file-error codes a save error may carry from the system's own writes.
constexpr std::int64_t kCocoaNoWritePermission = 513;
constexpr std::int64_t kCocoaOutOfSpace = 640;
constexpr std::int64_t kCocoaReadOnlyVolume = 642;

// "1 hr, 5 min" or "12 min" in the interface language; empty when ICU cannot.
std::string measureText(std::int64_t hours, std::int64_t minutes) {
    // The interface tag is written with hyphens, while ICU locale IDs separate their parts with
    // underscores, so pt-BR is looked up as pt_BR. An empty tag falls back to English.
    std::string identifier = platform::Bundle::main().localization();
    std::replace(identifier.begin(), identifier.end(), '-', '_');
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale locale(identifier.empty() ? "en" : identifier.c_str());
    icu::MeasureFormat formatter(locale, UMEASFMT_WIDTH_SHORT, status);
    if (U_FAILURE(status)) return {};
    // Both units are built even if only one is shown, side by side, so that a start pointer and a
    // count can select either or both. Each Measure takes ownership of the unit object it is
    // given. ICU calls do nothing once status holds a failure, so one check after the array covers
    // all of its calls.
    icu::Measure measures[2] = {
        icu::Measure(icu::Formattable(static_cast<int64_t>(hours)), icu::MeasureUnit::createHour(status), status),
        icu::Measure(icu::Formattable(static_cast<int64_t>(minutes)), icu::MeasureUnit::createMinute(status), status),
    };
    if (U_FAILURE(status)) return {};
    // Hours only when there are any; minutes unless a whole number of hours.
    const icu::Measure* first = hours > 0 ? &measures[0] : &measures[1];
    // 1 h 5 min starts at the hours with count 2, 2 h 0 min starts there with count 1, and 0 h 12
    // min starts at the minutes with count 1.
    const int32_t count = hours > 0 && minutes > 0 ? 2 : 1;
    icu::UnicodeString out;
    icu::FieldPosition position(icu::FieldPosition::DONT_CARE);
    formatter.formatMeasures(first, count, out, position, status);
    if (U_FAILURE(status)) return {};
    std::string utf8;
    out.toUTF8String(utf8);
    return utf8;
}

}  // namespace

std::optional<std::string> CaptionTaskCenter::timeLeftText(const std::optional<double>& eta) {
    // The finite test has to come before the cast below: NaN would slip through the comparison
    // with 60, and converting it to an integer is undefined.
    if (!eta || !std::isfinite(*eta) || *eta < 60) return std::nullopt;
    // Far beyond any real job; keeps the arithmetic in range.
    const double seconds = std::min(*eta, 1e12);
    // Part minutes are dropped: 119 s counts as 1 minute, and 3725 s as 62, which is then split
    // into 1 hour and 2 minutes.
    const auto totalMinutes = static_cast<std::int64_t>(seconds / 60);
    std::string formatted = seconds >= 3600 ? measureText(totalMinutes / 60, totalMinutes % 60)
                                            : measureText(0, totalMinutes);
    // Used when ICU could not format the time. It gives total minutes without hours, so 3725 s
    // reads "62 min".
    if (formatted.empty()) formatted = std::to_string(totalMinutes) + " min";
    return formatted;
}

std::string CaptionTaskCenter::saveErrorMessage(const CaptionSaveError& error) {
    // The hint comes from the underlying error, the sentence before it from the save error itself.
    // The domain is tested before the code because equal numbers mean different things in
    // different domains. An unknown domain or code leaves the message without a hint.
    const platform::Error& underlying = error.underlying;
    std::optional<std::string> hint;
    if (underlying.domain == CaptionSRT::kOutputErrorDomain) {
        // Errors of this domain bring their own explanation, so it is used as the hint whatever
        // the code is.
        hint = underlying.localizedDescription;
    } else if (underlying.domain == kCaptionPOSIXErrorDomain) {
        if (underlying.code == EACCES || underlying.code == EPERM || underlying.code == EROFS)
            hint = text("captions.save.permission");
        else if (underlying.code == ENOSPC)
            hint = text("captions.save.diskFull");
    } else if (underlying.domain == kCaptionCocoaErrorDomain) {
        if (underlying.code == kCocoaNoWritePermission || underlying.code == kCocoaReadOnlyVolume)
            hint = text("captions.save.permission");
        else if (underlying.code == kCocoaOutOfSpace)
            hint = text("captions.save.diskFull");
    }
    std::string message = error.asError().localizedDescription;
    if (hint && !hint->empty()) message += " " + *hint;
    return message;
}

CaptionTaskCenter::DialogContent CaptionTaskCenter::dialogContent(const TaskPtr& task) const {
    DialogContent content;
    if (!task) return content;
    // The order of the cases matters from here on. A retry is tested before isFinished, so a job
    // with both flags set shows that it is saving and not its earlier result.
    if (task->isRetryingSave) {
        content.title = text("captions.save.title");
        content.message = text("captions.status.saving");
        content.primaryTitle = text("captions.button.done");
        return content;
    }
    if (task->isFinished) {
        const auto& error = task->error;
        // The specific errors go first, because the general failure branch would accept a
        // cancellation or a save error too. A cancelled job is reported as stopped, without an
        // error text.
        if (error && isCaptionCancellation(*error)) {
            content.title = text("captions.status.stopped");
        } else if (auto save = error ? CaptionSaveError::from(*error) : std::nullopt) {
            content.title = saveErrorMessage(*save);
        } else if (error) {
            content.title = format("captions.status.failed", error->localizedDescription);
        } else if (task->completionMessage) {
            content.title = *task->completionMessage;
        } else {
            // The engine's caption file is preferred while the task still holds an engine, then
            // the URL kept with the result. With neither, the title names the media instead.
            std::optional<platform::Url> file = task->engine ? std::optional(task->engine->sidecarURL())
                                                             : task->resultSidecarURL;
            content.title = format("captions.status.done", file ? file->lastPathComponent() : task->mediaName);
        }
        content.primaryTitle = text("captions.button.done");
        return content;
    }
    if (task->hasStarted) {
        std::string message;
        // While output is being written, the warning that stopping loses the work is left out; the
        // other running states get it below.
        if (task->isSaving()) {
            message = text("captions.status.saving");
        } else {
            // A stop request outranks waiting for playback, and both outrank the phase, so the
            // person sees their own request acknowledged first.
            if (task->isStopping) message = text("captions.status.stopping");
            else if (task->isWaitingForPlayback) message = text("captions.status.waitingForPlayback");
            else if (task->phase.kind == CaptionEngine::Phase::Kind::preparing)
                message = task->preparationMessage ? *task->preparationMessage : text("captions.status.preparing");
            else {
                message = format("captions.dialog.running", progressPercent(task->progress));
                // An estimate under a minute, or none, adds nothing, and the message then shows
                // the percentage alone.
                if (auto left = timeLeftText(task->eta)) message += format("captions.dialog.eta", *left);
            }
            message += "\n" + text("captions.dialog.stopLoses");
        }
        content.title = format("captions.dialog.runningTitle", task->mediaName);
        content.message = message;
        content.primaryTitle = text("captions.button.keepGoing");
        content.secondaryTitle = text("captions.button.stop");
        // The button stays visible but disabled while the job cannot be stopped, for example once
        // a stop is under way.
        content.secondaryEnabled = task->canStop();
        return content;
    }
    // Only a job that has not started gets this far. Media are compared by key, not by task, so a
    // second job for the running media gets the plain queued text below.
    if (running_ && running_->mediaKey != task->mediaKey) {
        const auto it = std::find(queue_.begin(), queue_.end(), task);
        // A task that is not in the queue is treated like the front one. Only a position after the
        // first counts, so index 0 gives false and index 2 gives true.
        const bool notFirst = it != queue_.end() && it != queue_.begin();
        return behindDialogContent(*running_, true, notFirst);
    }
    // Reached when nothing runs or when the running job has the same media. If no save is being
    // retried either, the name in the message is empty.
    const TaskPtr& working = running_ ? running_ : savingRecovery_;
    content.title = format("captions.dialog.queuedTitle", task->mediaName);
    content.message = format("captions.dialog.queued", working ? working->mediaName : std::string());
    content.primaryTitle = text("captions.button.keepWaiting");
    content.secondaryTitle = text("captions.button.dequeue");
    content.secondaryEnabled = task->canStop();
    return content;
}

CaptionTaskCenter::DialogContent CaptionTaskCenter::behindDialogContent(const Task& running, bool asBehind,
                                                                        bool notFirst) const {
    DialogContent content;
    const int percent = progressPercent(running.progress);
    content.title = format(asBehind ? "captions.dialog.behindTitle" : "captions.dialog.stillGeneratingTitle",
                           running.mediaName, percent);
    // The running job's time left equals the wait only for the next job in line. Further back, the
    // jobs in between must run too, so no time is given.
    const auto left = notFirst ? std::nullopt : timeLeftText(running.eta);
    content.message = left ? format("captions.dialog.jumpAheadETA", *left) : text("captions.dialog.jumpAhead");
    content.primaryTitle = text("captions.button.waitForIt");
    content.secondaryTitle = text("captions.button.stopPrevious");
    // This button stops the running job, so that job's state decides whether it is enabled, not
    // the waiting job's.
    content.secondaryEnabled = running.canStop();
    content.secondaryDestructive = true;
    return content;
}

CaptionTaskCenter::TaskPtr CaptionTaskCenter::observeForDialog(const TaskPtr& task,
                                                               const std::shared_ptr<ListenerOwner>& owner,
                                                               std::function<void()> update,
                                                               std::function<void()> end) {
    checkMainThread("observeForDialog");
    if (!task || !owner) return nullptr;
    // A dialog opened for a job queued while nothing ran closes when another job starts first.
    const bool queuedWhileIdle = !task->hasStarted && !task->isFinished && !running_;
    std::weak_ptr<CaptionTaskCenter> weakCenter = weak_from_this();
    Listener own;
    own.owner = owner;
    own.onProgress = [weakCenter, queuedWhileIdle, update, end](const TaskPtr& changed) {
        auto center = weakCenter.lock();
        if (!center) return;
        // A job is running while this one has still not started, so another one went first.
        if (queuedWhileIdle && center->running_ && !changed->hasStarted && !changed->isFinished) {
            if (end) end();
        } else if (update) {
            update();
        }
    };
    own.onFinished = [update](const TaskPtr&, const std::optional<platform::Error>&) {
        if (update) update();
    };
    task->setListener(std::move(own));
    // No second listener is needed in these cases. The caller passes the absence on to
    // dialogEnded, where it decides what the second button does.
    if (task->hasStarted || task->isFinished || !running_ || running_->mediaKey == task->mediaKey) return nullptr;
    Listener ahead;
    ahead.owner = owner;
    std::weak_ptr<Task> weakTask = task;
    // The waiting dialog shows the running job's percentage and time left, so that job's progress
    // has to refresh it. The weak reference keeps this listener from holding the queued task
    // alive.
    ahead.onProgress = [weakTask, update](const TaskPtr&) {
        if (!weakTask.expired() && update) update();
    };
    ahead.onFinished = [end](const TaskPtr&, const std::optional<platform::Error>&) {
        if (end) end();
    };
    // Listeners are stored per task, so the same owner can be registered on both jobs without one
    // entry replacing the other.
    running_->setListener(std::move(ahead));
    return running_;
}

void CaptionTaskCenter::dialogEnded(const TaskPtr& task, const ListenerOwner& owner,
                                    const std::optional<std::weak_ptr<Task>>& keptRunning, bool secondButton) {
    checkMainThread("dialogEnded");
    if (!task) return;
    // Listeners go before the queue is touched, so nothing the stop or jump below reports reaches
    // the closed dialog.
    task->removeListener(owner);
    const TaskPtr kept = keptRunning ? keptRunning->lock() : nullptr;
    if (kept) kept->removeListener(owner);
    if (!secondButton) return;
    // Tests the optional and not the locked pointer. If the job ahead is already gone, the button
    // still meant that job, and stopping this task instead would discard the one the person is
    // waiting for.
    if (!keptRunning) {
        stop(task);  // the job itself: a running one stops, a queued one leaves the queue
    } else if (kept && kept == running_ && !task->hasStarted && !task->isFinished) {
        jumpAhead(task);  // stops the job it waited behind when that can stop
    }
}
