// The quit confirmation: quitting while a caption job runs or writes its
// output, or while captions that could not be written are kept, loses them,
// so the person is asked first.
#include "captions/CaptionTaskCenter.hpp"

#include "support/LocalizedText.hpp"

#include "platform/LocalizedFormat.hpp"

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
        content.message = platform::formatLocalized(localizedText("captions.quit.unsavedMessage"),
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
