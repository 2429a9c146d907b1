/*
 * Shows the dialogs through which a person makes this application the opener of media formats, and
 * carries the choice through to a result message. presentDialog reads the current associations on
 * a background queue, initialBoxStates turns them into ticks, and showDialog builds the boxes back
 * on the main executor. Its Apply button, like the first-run prompt's, ends in applyFormats, which
 * records what took and hands over to presentResult. The context is copied into the callbacks that
 * need it, so the shared associations and executor outlive the caller, while the window is a
 * guarded pointer that may have become null by then.
 */
#include "ui/DefaultPlayerDialogs.hpp"

#include "support/LocalizedText.hpp"

#include "platform/DispatchQueue.hpp"
#include "platform/Log.hpp"
#include "platform/PluralFormat.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/UserDefaults.hpp"

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <set>

namespace default_player_dialogs {

namespace {

QString text(const char* key) { return QString::fromStdString(localizedText(key)); }

// False for a destroyed window as well as a hidden one, since a QPointer reads null after
// destruction. It is asked again at each use because the window can go away while the associations
// are read or the requests run.
bool sheetOn(const QPointer<QWidget>& window) { return window && window->isVisible(); }

// open() returns at once, so a caller gets the outcome through the dialog's signals and must
// connect them before calling this. Once closed the dialog deletes itself, so no caller may keep
// the pointer.
void openModal(QDialog* dialog, const QPointer<QWidget>& window) {
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(sheetOn(window) ? Qt::WindowModal : Qt::ApplicationModal);
    dialog->open();
}

// The dialog's box states, computed off the main thread: asking the desktop
// who opens each type runs a program per format.
void showDialog(const DefaultPlayerDialogContext& context, std::function<void()> onApplied,
                const std::vector<bool>& initial) {
    const auto& formats = defaultPlayerFormats();
    auto* dialog = new QDialog(sheetOn(context.window) ? context.window.data() : nullptr);
    dialog->setWindowTitle(text("defaultPlayer.title"));
    auto* layout = new QVBoxLayout(dialog);
    auto* title = new QLabel(text("defaultPlayer.title"), dialog);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    layout->addWidget(title);
    auto* message = new QLabel(text("defaultPlayer.message"), dialog);
    message->setWordWrap(true);
    layout->addWidget(message);

    auto* topRow = new QHBoxLayout;
    auto* recommended = new QPushButton(text("defaultPlayer.recommended"), dialog);
    auto* selectAll = new QPushButton(text("defaultPlayer.selectAll"), dialog);
    auto* hint = new QLabel(text("defaultPlayer.recommendedHint"), dialog);
    hint->setEnabled(false);
    topRow->addWidget(recommended);
    topRow->addWidget(selectAll);
    topRow->addWidget(hint, 1);
    layout->addLayout(topRow);

    auto* columns = new QHBoxLayout;
    columns->setSpacing(24);
    // Each box is paired with its index in the format table, because the boxes are made video
    // first and then audio. A table of video, audio, video gives rows with indexes 0, 2, 1, so a
    // position in rows is not a table index.
    std::vector<std::pair<std::size_t, QCheckBox*>> rows;
    for (const bool video : {true, false}) {
        auto* column = new QVBoxLayout;
        column->setSpacing(4);
        auto* heading = new QLabel(text(video ? "defaultPlayer.video" : "defaultPlayer.audio"), dialog);
        heading->setFont(bold);
        column->addWidget(heading);
        for (std::size_t i = 0; i < formats.size(); ++i) {
            if (formats[i].isVideo != video) continue;
            auto* box = new QCheckBox(QString::fromUtf8(formats[i].label.data(), int(formats[i].label.size())), dialog);
            // The states are in table order; a list shorter than the table leaves the remaining
            // boxes off instead of reading past its end.
            box->setChecked(i < initial.size() && initial[i]);
            column->addWidget(box);
            rows.emplace_back(i, box);
        }
        column->addStretch(1);
        columns->addLayout(column);
    }
    layout->addLayout(columns);
    // This sets every box both ways: a ticked format that is not recommended is cleared. The box
    // pointers stay valid because the boxes are the dialog's children and the connection ends with
    // the dialog.
    QObject::connect(recommended, &QPushButton::clicked, dialog, [rows] {
        for (const auto& [index, box] : rows) box->setChecked(defaultPlayerFormats()[index].recommended);
    });
    QObject::connect(selectAll, &QPushButton::clicked, dialog, [rows] {
        for (const auto& [index, box] : rows) box->setChecked(true);
    });

    auto* buttons = new QDialogButtonBox(dialog);
    buttons->addButton(text("defaultPlayer.apply"), QDialogButtonBox::AcceptRole);
    buttons->addButton(text("defaultPlayer.cancel"), QDialogButtonBox::RejectRole);
    layout->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    // WA_DeleteOnClose deletes through deleteLater, so the boxes can still be read when accepted
    // is emitted.
    QObject::connect(dialog, &QDialog::accepted, dialog, [context, onApplied, rows] {
        // Only ticked formats go on to applyFormats; clearing the box of a format this application
        // already opens sends no request about it.
        std::vector<DefaultPlayerFormat> chosen;
        for (const auto& [index, box] : rows)
            if (box->isChecked()) chosen.push_back(defaultPlayerFormats()[index]);
        if (chosen.empty()) return;  // nothing to apply, nothing recorded
        applyFormats(chosen, context, onApplied);
    });
    if (platform::log::debugEnabled()) platform::log::debug("[DefaultPlayer] format dialog shown");
    openModal(dialog, context.window);
}

}  // namespace

void presentDialog(const DefaultPlayerDialogContext& context, std::function<void()> onApplied) {
    // Without associations or an executor nothing is shown and onApplied never runs.
    if (!context.associations || !context.executor) return;
    // The stored list is read before the work leaves this thread, so the background task handles a
    // copy and does not touch context.defaults.
    const auto stored = context.defaults ? QXDefaultPlayer::storedAppliedExtensions(*context.defaults) : std::nullopt;
    if (platform::log::debugEnabled()) platform::log::debug("[DefaultPlayer] reading the current associations for the dialog");
    platform::globalQueue(platform::Qos::userInitiated)->async([context, onApplied, stored] {
        const std::vector<bool> initial = initialBoxStates(stored, *context.associations);
        context.executor->post([context, onApplied, initial] { showDialog(context, onApplied, initial); });
    });
}

std::vector<bool> initialBoxStates(const std::optional<std::vector<std::string>>& stored,
                                   const QXDefaultPlayer::Associations& desktop) {
    // With a snapshot, one reading of the desktop answers for every format; without one, each
    // question goes to the desktop itself. The local keeps the snapshot alive for the reference
    // below.
    const auto snapshot = desktop.snapshot();
    const QXDefaultPlayer::Associations& associations = snapshot ? *snapshot : desktop;
    std::vector<bool> initial;
    std::set<std::string> storedSet;
    if (stored) storedSet.insert(stored->begin(), stored->end());
    for (const auto& format : defaultPlayerFormats()) {
        // A format's first extension stands for the whole format, so exts must not be empty. A
        // stored list replaces the recommendations even when it is empty: then only formats this
        // application opens now are ticked.
        const bool preset = stored ? storedSet.contains(std::string(format.exts.front())) : format.recommended;
        initial.push_back(preset || QXDefaultPlayer::opensWithThisApp(format, associations));
    }
    return initial;
}

void presentFirstRunPrompt(const DefaultPlayerDialogContext& context, std::function<void(int)> completion) {
    // Set before the box opens, so the prompt counts as shown even if the program ends while it is
    // still up.
    if (context.defaults) context.defaults->set(QXDefaultPlayer::kPromptShownKey, true);
    auto* box = new QMessageBox(QMessageBox::Information, text("defaultPlayer.prompt.title"),
                                text("defaultPlayer.prompt.message"), QMessageBox::NoButton,
                                sheetOn(context.window) ? context.window.data() : nullptr);
    QPushButton* applyAll = box->addButton(text("defaultPlayer.apply"), QMessageBox::AcceptRole);
    QPushButton* customize = box->addButton(text("defaultPlayer.prompt.customize"), QMessageBox::ActionRole);
    box->addButton(text("defaultPlayer.prompt.later"), QMessageBox::RejectRole);
    // The int that finished passes is an opaque value for custom buttons, so the choice is read
    // from clickedButton() and compared by pointer.
    QObject::connect(box, &QMessageBox::finished, box, [box, applyAll, customize, context, completion](int) {
        const QAbstractButton* clicked = box->clickedButton();
        if (clicked == applyAll) {
            applyFormats(defaultPlayerFormats(), context);
        } else if (clicked == customize) {
            presentDialog(context);
        } else if (completion) {
            completion(2);
        }
    });
    openModal(box, context.window);
}

void applyFormats(const std::vector<DefaultPlayerFormat>& formats, const DefaultPlayerDialogContext& context,
                  std::function<void()> onApplied) {
    // Recorded once the requests ran, and only the formats that took: a
    // refused request must not leave the formats counted as the player's.
    QXDefaultPlayer::apply(formats, context.associations, context.executor,
                           [context, formats, onApplied](QXDefaultPlayer::ApplyResult result) {
                               // appliedFormats holds positions in the list that was passed to
                               // apply, which is why that list is captured by value: for formats
                               // A, B, C and positions 0 and 2, A and C are recorded.
                               std::vector<DefaultPlayerFormat> applied;
                               for (const std::size_t i : result.appliedFormats) applied.push_back(formats[i]);
                               if (!applied.empty()) {
                                   if (context.defaults) QXDefaultPlayer::recordApplied(applied, *context.defaults);
                                   if (onApplied) onApplied();
                               }
                               presentResult(result, context);
                           });
}

void presentResult(const QXDefaultPlayer::ApplyResult& result, const DefaultPlayerDialogContext& context) {
    const std::string done = platform::formatPluralLocalized(localizedText("defaultPlayer.done.message"), result.associated);
    // The notice needs a window that still exists, though not a visible one. A single failed
    // request forces the alert, even when the others succeeded.
    if (result.failed == 0 && context.window && context.showNotice) {
        context.showNotice(done);
        return;
    }
    std::string informative = done;
    if (result.failed > 0)
        informative += "\n" + platform::formatPluralLocalized(localizedText("defaultPlayer.fail.message"), result.failed);
    auto* box = new QMessageBox(result.failed > 0 ? QMessageBox::Warning : QMessageBox::Information,
                                text("defaultPlayer.done.title"), QString::fromStdString(informative),
                                QMessageBox::NoButton, sheetOn(context.window) ? context.window.data() : nullptr);
    box->addButton(text("privacy.summary.ok"), QMessageBox::AcceptRole);
    openModal(box, context.window);
}

}  // namespace default_player_dialogs
