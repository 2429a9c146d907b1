// The quit confirmation: quitting while a caption job runs or writes its
// output, or while captions that could not be written are kept, loses them,
// so the person is asked first. A quit the person confirmed waits for a
// caption file write under way (it is short), so the write's hidden
// temporary file never stays behind beside the media.
#include "captions/CaptionTaskCenter.hpp"

#include "support/LocalizedText.hpp"

#include "platform/LocalizedFormat.hpp"
#include "platform/PluralFormat.hpp"

std::optional<CaptionTaskCenter::DialogContent> CaptionTaskCenter::quitDialogContent() const {
    DialogContent content;
    content.primaryTitle = localizedText("captions.button.cancel");
    content.secondaryTitle = localizedText("captions.button.quitAnyway");
    content.secondaryEnabled = true;
    const TaskPtr& task = savingRecovery_ ? savingRecovery_ : running_;
    if (task) {
        const bool saving = task->isSaving();
        content.title = saving ? localizedText("captions.quit.savingTitle")
                               : platform::formatLocalized(localizedText("captions.quit.title"),
                                                           progressPercent(task->progress));
        content.message = platform::formatLocalized(
            localizedText(saving ? "captions.quit.savingMessage" : "captions.quit.message"), task->mediaName);
        return content;
    }
    if (!recoverableSaves_.empty()) {
        content.title = localizedText("captions.quit.unsavedTitle");
        content.message = platform::formatPluralLocalized(localizedText("captions.quit.unsavedMessage"),
                                                          static_cast<std::int64_t>(recoverableSaves_.size()));
        return content;
    }
    return std::nullopt;
}

bool CaptionTaskCenter::confirmQuit(const std::function<bool(const DialogContent&)>& ask) const {
    checkMainThread("confirmQuit");
    const auto content = quitDialogContent();
    if (!content) return true;
    return ask && ask(*content);
}

void CaptionTaskCenter::prepareForQuit(std::function<void()> then) {
    checkMainThread("prepareForQuit");
    if (running_) stop(running_);
    TaskPtr writing = savingRecovery_;
    if (!writing && running_ && running_->isSaving()) writing = running_;
    if (!writing) {
        if (then) then();
        return;
    }
    // The listener holds its own owner; the finish (or the end of the retry) calls it once.
    auto owner = ListenerOwner::make();
    auto called = std::make_shared<bool>(false);
    Listener listener;
    listener.owner = owner;
    listener.onFinished = [owner, called, then = std::move(then)](const TaskPtr& task,
                                                                  const std::optional<platform::Error>&) mutable {
        if (*called) return;
        *called = true;
        auto keep = owner;  // the entry goes next; this call keeps what it needs
        task->removeListener(*keep);
        if (then) then();
    };
    writing->setListener(std::move(listener));
}
