// Writing the captions of a job whose caption file could not be written:
// again in place, or one file at a time to places the person picks. The
// bookkeeping runs on the main thread; each write runs on the serial recovery
// queue on copies of the cues and the entry, and its outcome comes back to the
// main thread once.
#include "captions/CaptionTaskCenter.hpp"

#include "captions/CaptionQueues.hpp"
#include "captions/CaptionSRT.hpp"
#include "captions/CaptionSubtitleFiles.hpp"
#include "support/LocalizedText.hpp"

#include "platform/MainExecutor.hpp"

#include <algorithm>

platform::Error CaptionTaskCenter::recoveryError(RecoveryError kind) {
    platform::Error error;
    error.domain = kRecoveryErrorDomain;
    error.code = static_cast<std::int64_t>(kind);
    error.localizedDescription =
        localizedText(kind == RecoveryError::busy ? "captions.save.busy" : "captions.save.superseded");
    return error;
}

// The function-local static is built on the first call and shared by every later one. Because the
// queue is serial, recovery writes run one after another and never at the same time.
const platform::QueuePtr& CaptionTaskCenter::recoveryQueue() {
    static const platform::QueuePtr queue = platform::makeSerialQueue(caption_queues::kRecovery, platform::Qos::utility);
    return queue;
}

// Refusals are answered at once, on the caller's stack, and change nothing. An accepted retry
// answers later through retryNext.
void CaptionTaskCenter::retrySave(const TaskPtr& task, const std::optional<platform::Url>& destination,
                                  std::function<void(const std::optional<platform::Error>&)> completion) {
    checkMainThread("retrySave");
    auto answer = [&](const std::optional<platform::Error>& error) {
        if (completion) completion(error);
    };
    if (!task || std::find(recoverableSaves_.begin(), recoverableSaves_.end(), task) == recoverableSaves_.end())
        return answer(recoveryError(RecoveryError::superseded));
    // The last condition protects retryNext, which reads the front of pendingSaves without
    // checking that there is one.
    if (savingRecovery_ || queuedTask(task->mediaURL) || task->pendingSaves.empty())
        return answer(recoveryError(RecoveryError::busy));
    // Both marks are set before notify, so whoever is told already sees the retry as under way,
    // and a second retrySave from there is refused as busy.
    savingRecovery_ = task;
    task->isRetryingSave = true;
    notify(task);
    retryNext(task, destination, std::move(completion));
}

// Writes the first pending entry, then decides whether to go on. With two entries pending and no
// destination, it writes the first, calls itself for the second and answers once after that. With
// a destination it writes only the first and answers, leaving the other pending for its own choice
// of place.
void CaptionTaskCenter::retryNext(const TaskPtr& task, std::optional<platform::Url> destination,
                                  std::function<void(const std::optional<platform::Error>&)> completion) {
    // A save-as moves the entry to the chosen place: a later retry writes there.
    if (destination) task->pendingSaves.front().url = *destination;
    const PendingSave entry = task->pendingSaves.front();
    std::vector<CaptionRenderEvent> events = task->resultEvents;
    const CaptionFileWriter writer = writeCaptionFile;
    std::weak_ptr<CaptionTaskCenter> weakCenter = weak_from_this();
    // The task is held until the answer: the retry has to end whatever happens meanwhile.
    recoveryQueue()->async([weakCenter, task, entry, events = std::move(events), writer, destination,
                            completion = std::move(completion)]() mutable {
        // A transcript carries no translations. They are cleared on the copy only, so a later
        // subtitle entry still finds them in the task's resultEvents.
        if (entry.transcript)
            for (auto& event : events) event.translation.reset();
        std::optional<platform::Error> failure =
            writer ? writer(events, entry.url) : CaptionSRT::writeAtomically(events, entry.url);
        platform::postToMain([weakCenter, task, entry, failure = std::move(failure), destination,
                              completion = std::move(completion)]() mutable {
            auto center = weakCenter.lock();
            if (!center) return;
            // The failed entry stays at the front, so the next retry begins with it. Entries
            // written earlier in the same chain are already erased and are not written again.
            if (failure) {
                const platform::Error error = CaptionSaveError{entry.url, *failure}.asError();
                task->error = error;
                center->lastOutcome_ = Outcome{task->mediaName, error};
                center->endRetry(task);
                if (completion) completion(error);
                return;
            }
            task->pendingSaves.erase(task->pendingSaves.begin());
            (entry.transcript ? task->resultTranscriptURL : task->resultSidecarURL) = entry.url;
            if (!destination && !task->pendingSaves.empty()) {
                center->retryNext(task, std::nullopt, std::move(completion));
                return;
            }
            // Files are still pending after a save-as, so the task keeps a save error. It now
            // names the next file to write and keeps the underlying cause.
            if (!task->pendingSaves.empty()) {
                if (auto save = task->error ? CaptionSaveError::from(*task->error) : std::nullopt)
                    task->error = CaptionSaveError{task->pendingSaves.front().url, save->underlying}.asError();
            } else {
                task->error.reset();
                std::erase(center->recoverableSaves_, task);
                center->lastOutcome_ = Outcome{task->mediaName, std::nullopt};
            }
            // The retry ends before the completion runs, so savingRecovery_ no longer holds this
            // task when the completion starts.
            center->endRetry(task);
            if (completion) completion(std::nullopt);
        });
    });
}

// Both marks are cleared before notify and the listeners run, so they see the task at rest.
void CaptionTaskCenter::endRetry(const TaskPtr& task) {
    task->isRetryingSave = false;
    if (savingRecovery_ == task) savingRecovery_.reset();
    notify(task);
    // Listeners are copied first because a callback may remove itself from the task, as the one
    // set by prepareForQuit does, and that would disturb a loop over the live container.
    std::vector<Listener> live;
    for (const auto& [id, listener] : task->listeners)
        if (!listener.owner.expired()) live.push_back(listener);
    for (const auto& listener : live)
        if (listener.onFinished) listener.onFinished(task, task->error);
    scheduleMenuUpdate();
    startNext();
}
