// What the interface says about the caption job queue: the captions menu
// item's title with its state suffix, the welcome screen's line, and the one
// coalesced refresh of the menus that hold the item.
#include "captions/CaptionTaskCenter.hpp"

#include "support/LocalizedText.hpp"

#include "platform/LocalizedFormat.hpp"
#include "platform/MainExecutor.hpp"

namespace {

std::string text(const char* key) { return localizedText(key); }

template <class... Args>
std::string format(const char* key, const Args&... args) {
    return platform::formatLocalized(localizedText(key), args...);
}

}  // namespace

// The first match wins: a queued job for this url, a kept job for this url, the running job, a
// retry or the newest unsaved job, the last outcome, and finally the bare title. A url without a
// job of its own falls through to the general states.
std::string CaptionTaskCenter::menuTitle(const std::optional<platform::Url>& url) const {
    const std::string base = text("menu.captions.generateOrTranslate");
    if (url) {
        if (auto task = queuedTask(*url)) {
            // A job that is still in the queue but already finished reads as queued too, not as
            // running with an old percentage.
            if (!task->hasStarted || task->isFinished) return base + text("captions.menu.queued");
            return base + menuStateText(*task, false);
        }
        if (auto kept = runningTask(*url)) {
            if (kept->isRetryingSave) return base + text("captions.menu.saving");
            return base + format("captions.menu.unsaved", kept->mediaName);
        }
    }
    if (running_) return base + menuStateText(*running_, true);
    TaskPtr kept = savingRecovery_;
    // A retry under way goes before the other unsaved jobs. Without one, the entry added last to
    // the list is shown.
    if (!kept && !recoverableSaves_.empty()) kept = recoverableSaves_.back();
    if (kept) {
        if (kept->isRetryingSave) return base + format("captions.menu.savingOther", kept->mediaName);
        return base + format("captions.menu.unsaved", kept->mediaName);
    }
    if (lastOutcome_) {
        if (!lastOutcome_->error) return base + format("captions.menu.done", lastOutcome_->name);
        return base + format("captions.menu.failed", lastOutcome_->name);
    }
    return base;
}

// The order of the checks ranks the states: a job that is both saving and stopping reads as
// saving, and the percentage appears only when no other state applies. With other set, the text
// also names the media, since the item then speaks of a different file than the open one.
std::string CaptionTaskCenter::menuStateText(const Task& task, bool other) const {
    if (task.isSaving()) return other ? format("captions.menu.savingOther", task.mediaName) : text("captions.menu.saving");
    if (task.isStopping)
        return other ? format("captions.menu.stoppingOther", task.mediaName) : text("captions.menu.stopping");
    if (task.isWaitingForPlayback)
        return other ? format("captions.menu.waitingOther", task.mediaName) : text("captions.menu.waiting");
    const int percent = progressPercent(task.progress);
    return other ? format("captions.menu.runningOther", task.mediaName, percent) : format("captions.menu.running", percent);
}

// Uses the same ranking as menuStateText, but a retry takes the place of the running job. Nothing
// is returned when neither exists, even if unsaved captions are kept.
std::optional<std::string> CaptionTaskCenter::welcomeStatusText() const {
    const TaskPtr& task = savingRecovery_ ? savingRecovery_ : running_;
    if (!task) return std::nullopt;
    if (task->isSaving()) return format("captions.welcome.saving", task->mediaName);
    if (task->isStopping) return format("captions.welcome.stopping", task->mediaName);
    if (task->isWaitingForPlayback) return format("captions.welcome.waitingForPlayback", task->mediaName);
    return format("captions.welcome.background", task->mediaName, progressPercent(task->progress));
}

// Three calls before the main thread gets to the posted work lead to one refresh, which reads the
// state as it is by then. The weak pointer lets the center go away in between.
void CaptionTaskCenter::scheduleMenuUpdate() {
    if (menuUpdatePending_) return;
    menuUpdatePending_ = true;
    std::weak_ptr<CaptionTaskCenter> weak = weak_from_this();
    platform::postToMain([weak] {
        if (auto center = weak.lock()) center->refreshCaptionsMenu();
    });
}

void CaptionTaskCenter::refreshCaptionsMenu() {
    // Cleared before the callback, so a change made while the menus refresh can schedule another
    // update instead of being swallowed.
    menuUpdatePending_ = false;
    if (refreshMenus) refreshMenus();
}
