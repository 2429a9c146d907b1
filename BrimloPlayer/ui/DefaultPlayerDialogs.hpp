// The default-player association as the person sees it: the dialog of format
// checkboxes with Apply, the first-run prompt (apply all, choose formats, or
// later) and the result (a transient notice when everything worked, else an
// alert with the counts). The rules and the requests are shell/QXDefaultPlayer.
//
// Main thread. Dialogs are window-modal sheets on a visible window, else
// application-modal; they delete themselves when closed.
#pragma once

#include "shell/QXDefaultPlayer.hpp"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {
class MainExecutor;
class UserDefaults;
}

struct DefaultPlayerDialogContext {
    std::shared_ptr<QXDefaultPlayer::Associations> associations;
    platform::UserDefaults* defaults = nullptr;
    std::shared_ptr<platform::MainExecutor> executor;
    QPointer<QWidget> window;  // the sheet's window; null: application-modal
    // The window's transient notice; empty: results always come as an alert.
    std::function<void(const std::string& text)> showNotice;
};

namespace default_player_dialogs {

// The format dialog; onApplied runs once Apply recorded at least one format.
void presentDialog(const DefaultPlayerDialogContext& context, std::function<void()> onApplied = {});
// Sets qx.defaultPlayer.promptShown, then asks; completion hears a response
// other than apply or customize (0 apply, 1 customize, 2 later or closed).
void presentFirstRunPrompt(const DefaultPlayerDialogContext& context, std::function<void(int response)> completion);
// The boxes' first states, in table order: a stored format's box (else a
// recommended one's) is on, and so is that of every format this application
// opens now. Any thread; asks the desktop who opens each type.
std::vector<bool> initialBoxStates(const std::optional<std::vector<std::string>>& stored,
                                   const QXDefaultPlayer::Associations& associations);
void presentResult(const QXDefaultPlayer::ApplyResult& result, const DefaultPlayerDialogContext& context);
// Applies the formats, then records those that took (onApplied runs when at
// least one did) and shows the result.
void applyFormats(const std::vector<DefaultPlayerFormat>& formats, const DefaultPlayerDialogContext& context,
                  std::function<void()> onApplied = {});

}  // namespace default_player_dialogs
