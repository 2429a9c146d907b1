/*
 * Runs the dialog in which a person picks a subtitle or the spoken audio as the caption source,
 * with a target language, and turns the answer into a Choice or none. present() builds the dialog
 * and opens it without blocking; each click or selection then refreshes the hints, the row about
 * an existing file and the confirm button. Choosing a spoken language may start a background check
 * of which targets can be translated into, and its result is cached by language and applied on the
 * main thread. A generation counter and a shared cancel flag keep outdated checks from touching
 * the widgets. When the dialog finishes, finish() reads the widgets and calls the completion.
 */
#include "ui/CaptionSheet.hpp"

#include "captions/CaptionSubtitleFiles.hpp"
#include "support/LocalizedText.hpp"

#include "platform/DispatchQueue.hpp"
#include "platform/LocalizedFormat.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/MainThreadCheck.hpp"
#include "platform/TranslationSession.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSizePolicy>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace {

QString text(const char* key) { return QString::fromStdString(localizedText(key)); }

// The dialog's measures: grid spacing, control widths and the hints' wrap width.
constexpr int kRowSpacing = 10;
constexpr int kColumnSpacing = 8;
constexpr int kSourcePopupWidth = 220;
constexpr int kTargetPopupWidth = 150;
constexpr int kHintWidth = 520;
constexpr int kGridWidth = 640;
// Used both for the fit test in existingHintText and for the fixed height of the hint labels, so a
// text that passes the test also has room in the label.
constexpr int kHintLines = 2;

// A hidden widget normally gives up its place in the layout; with this policy the rows around it
// do not move when it is hidden or shown.
void keepSpaceWhenHidden(QWidget* widget) {
    QSizePolicy policy = widget->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    widget->setSizePolicy(policy);
}

// The text of the hint about a caption file made earlier, its file name
// shortened in the middle when the whole would not fit the hint's lines.
QString existingHintText(const QLabel& hint, const std::string& fileName) {
    const auto filled = [](const std::string& name) {
        return QString::fromStdString(platform::formatLocalized(localizedText("captions.existing.file"), name));
    };
    const QFontMetrics metrics(hint.font());
    const auto fits = [&](const QString& text) {
        // The rectangle is 65536 pixels high, so only the width forces wrapping and the measured
        // height is that of the whole text.
        return metrics.boundingRect(QRect(0, 0, kHintWidth, 1 << 16), Qt::TextWordWrap, text).height() <=
               kHintLines * metrics.lineSpacing();
    };
    QString text = filled(fileName);
    if (fits(text)) return text;
    // The name alone is cut to half the hint width, 260 pixels, which leaves the rest of the two
    // lines to the sentence around it. The result is not measured again.
    const QString shortened = metrics.elidedText(QString::fromStdString(fileName), Qt::ElideMiddle, kHintWidth / 2);
    return filled(shortened.toStdString());
}

// Takes a copy and orders it by identifier, not by the label shown in the popup; locales with
// equal identifiers keep the order they came in.
std::vector<CaptionLocale> sortedLocales(std::vector<CaptionLocale> locales) {
    std::stable_sort(locales.begin(), locales.end(),
                     [](const CaptionLocale& a, const CaptionLocale& b) { return a.identifier() < b.identifier(); });
    return locales;
}

// The order made here fixes the popup rows: target i is row i in the subtitle target popup and row
// i + 1 in the speech one, which starts with the "none" row.
std::vector<CaptionLanguage> sortedTargets(std::vector<CaptionLanguage> targets) {
    std::stable_sort(targets.begin(), targets.end(), [](const CaptionLanguage& a, const CaptionLanguage& b) {
        return a.minimalIdentifier() < b.minimalIdentifier();
    });
    return targets;
}

// Single rows can be switched on and off only through the item model. Callers must handle null,
// which comes back for another kind of model or a row without an item.
QStandardItem* itemAt(QComboBox* popup, int row) {
    auto* model = qobject_cast<QStandardItemModel*>(popup->model());
    return model ? model->item(row) : nullptr;
}

bool sheetOn(QWidget* window) { return window && window->isVisible(); }

}  // namespace

// The returned function does its work on a background queue and delivers the result on the main
// thread, so done may touch widgets. Source and targets are captured by value because the caller's
// references do not last until the queue runs. A cancelled check never calls done if the flag is
// seen before posting; a flag set later has to be noticed by the receiver, as startSupportCheck
// does.
CaptionSheet::SupportCheck CaptionSheet::platformSupportCheck() {
    return [](const std::string& source, const std::vector<CaptionLanguage>& targets,
              std::shared_ptr<std::atomic<bool>> cancelled, std::function<void(std::set<std::string>)> done) {
        platform::globalQueue(platform::Qos::userInitiated)
            ->async([source, targets, cancelled, done = std::move(done)]() mutable {
                if (cancelled->load()) return;
                std::vector<std::string> codes;
                codes.reserve(targets.size());
                for (const CaptionLanguage& target : targets) codes.push_back(target.languageCode());
                // One question to the package system for every target.
                const std::vector<platform::translation::Status> statuses =
                    platform::translation::availabilities(CaptionLocale(source).languageCode(), codes);
                std::set<std::string> supported;
                for (std::size_t i = 0; i < targets.size(); ++i) {
                    // Answers are matched to targets by position, so statuses needs one entry per
                    // code in the same order. Any status but unsupported counts as supported. The
                    // question uses language codes, while the set holds minimal identifiers, the
                    // same strings the popup rows carry.
                    if (statuses[i] != platform::translation::Status::unsupported) {
                        supported.insert(targets[i].minimalIdentifier());
                    }
                }
                if (cancelled->load()) return;
                platform::postToMain([done = std::move(done), supported = std::move(supported)]() mutable {
                    done(std::move(supported));
                });
            });
    };
}

// Ownership by a shared_ptr is required: the signal handlers and the support check reach the sheet
// through weak_from_this(), which would be empty otherwise, and they would then do nothing.
std::shared_ptr<CaptionSheet> CaptionSheet::make(CaptionSheetOptions options, SupportCheck check) {
    return std::shared_ptr<CaptionSheet>(new CaptionSheet(std::move(options), std::move(check)));
}

// The sorted lists are read from context_, since options has been moved from by then. Members are
// initialised in declaration order, so context_ must stay declared before locales_ and targets_.
CaptionSheet::CaptionSheet(CaptionSheetOptions options, SupportCheck check)
    : context_(std::move(options)),
      locales_(sortedLocales(context_.locales)),
      targets_(sortedTargets(context_.targets)),
      supportCheck_(std::move(check)) {}

CaptionSheet::~CaptionSheet() {
    // Tells a check still in the background to stop early; its callback could not reach the sheet
    // any more in any case.
    if (targetSupportTask_) targetSupportTask_->store(true);
}

// Returns the language identifier stored with the selected row. Rows without string data, such as
// automatic detection and "none", give no value, as does an empty selection, and callers read that
// as "not specified".
std::optional<std::string> CaptionSheet::identifierOf(const QComboBox* popup) {
    if (!popup || popup->currentIndex() < 0) return std::nullopt;
    const QVariant data = popup->currentData();
    if (data.typeId() != QMetaType::QString) return std::nullopt;
    return data.toString().toStdString();
}

bool CaptionSheet::speechMode() const { return speechRadio_ && speechRadio_->isChecked(); }

// ---------------------------------------------------------------------------
// Building the dialog

QDialog* CaptionSheet::buildAlert(QWidget* window) {
    platform::checkOnMainThread("CaptionSheet::buildAlert");
    auto* dialog = new QDialog(sheetOn(window) ? window : nullptr);
    currentAlert_ = dialog;
    dialog->setWindowTitle(text("captions.sheet.title"));
    auto* layout = new QVBoxLayout(dialog);
    auto* title = new QLabel(text("captions.sheet.title"), dialog);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    layout->addWidget(title);
    auto* message = new QLabel(text("captions.sheet.message"), dialog);
    message->setWordWrap(true);
    layout->addWidget(message);

    auto* accessory = new QWidget(dialog);
    auto* grid = new QGridLayout(accessory);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setVerticalSpacing(kRowSpacing);
    grid->setHorizontalSpacing(kColumnSpacing);

    subtitleRadio_ = new QRadioButton(text("captions.mode.subtitle"), accessory);
    speechRadio_ = new QRadioButton(text("captions.mode.speech"), accessory);
    // The sheet decides which one is on; Qt's own exclusivity would fight the
    // state where both are off or the disabled one is on.
    subtitleRadio_->setAutoExclusive(false);
    speechRadio_->setAutoExclusive(false);
    subtitlePopup_ = new QComboBox(accessory);
    subtitleTargetPopup_ = new QComboBox(accessory);
    languagePopup_ = new QComboBox(accessory);
    speechTargetPopup_ = new QComboBox(accessory);
    targetSupportHint_ = new QLabel(accessory);
    existingHint_ = new QLabel(accessory);
    regenerateCheck_ = new QCheckBox(text("captions.regenerate"), accessory);

    // The subtitle sources; the one the player shows now is selected.
    int shown = 0;
    // Row 0 stays selected when the player shows none of these sources. Each row carries its index
    // in context_.sources, which finish() uses to find the source again.
    for (std::size_t i = 0; i < context_.sources.size(); ++i) {
        const CaptionSubtitleSource& source = context_.sources[i];
        std::string name;
        if (const auto* file = std::get_if<platform::Url>(&source)) {
            name = file->lastPathComponent();
            if (context_.displayedExternalSubtitle && *file == *context_.displayedExternalSubtitle) shown = int(i);
        } else {
            const auto& track = std::get<CaptionEmbeddedSubtitle>(source);
            name = track.title;
            if (track.index == context_.displayedEmbeddedSubtitle) shown = int(i);
        }
        subtitlePopup_->addItem(QString::fromStdString(name), int(i));
    }
    if (!context_.sources.empty()) subtitlePopup_->setCurrentIndex(shown);

    // The spoken languages, after automatic detection.
    const CaptionLocale display = captionInterfaceLocale();
    // Added without data on purpose: identifierOf then returns nothing, which means no support
    // check for this row and no locale in the resulting Choice.
    languagePopup_->addItem(text("captions.language.auto"));
    for (const CaptionLocale& locale : locales_) {
        languagePopup_->addItem(QString::fromStdString(captionJobLanguageLabel(locale, std::nullopt, display)),
                                QString::fromStdString(locale.identifier()));
    }
    languagePopup_->setCurrentIndex(0);

    // The target of the interface language: the same language, else the same caption tag.
    std::optional<std::size_t> preferred;
    const std::string uiMinimal = CaptionLanguage(context_.uiLanguage).minimalIdentifier();
    const std::string uiTag = captionLanguageTag(CaptionLocale(context_.uiLanguage));
    // The second loop runs only if the first found nothing, so an exact language match anywhere in
    // the list wins over an earlier row that merely shares the caption tag.
    for (std::size_t i = 0; i < targets_.size() && !preferred; ++i) {
        if (targets_[i].minimalIdentifier() == uiMinimal) preferred = i;
    }
    for (std::size_t i = 0; i < targets_.size() && !preferred; ++i) {
        if (captionLanguageTag(CaptionLocale(targets_[i].minimalIdentifier())) == uiTag) preferred = i;
    }
    speechTargetPopup_->addItem(text("captions.target.none"));
    for (QComboBox* popup : {subtitleTargetPopup_, speechTargetPopup_}) {
        for (const CaptionLanguage& target : targets_) {
            popup->addItem(QString::fromStdString(captionLanguageDisplayName(target, display)),
                           QString::fromStdString(target.minimalIdentifier()));
        }
    }
    // With preferred at 2, the subtitle popup selects row 2 and the speech popup row 3, because of
    // its extra first row. Without a match the subtitle popup falls back to the first target and
    // the speech popup to "none"; an empty target list leaves the subtitle popup without a
    // selection.
    subtitleTargetPopup_->setCurrentIndex(targets_.empty() ? -1 : int(preferred.value_or(0)));
    speechTargetPopup_->setCurrentIndex(preferred ? int(*preferred) + 1 : 0);

    // The handlers hold the sheet weakly, so building a dialog does not by itself keep the sheet
    // alive; the finished handler in present() does that.
    std::weak_ptr<CaptionSheet> weak = weak_from_this();
    for (QRadioButton* radio : {subtitleRadio_, speechRadio_}) {
        QObject::connect(radio, &QRadioButton::clicked, dialog, [weak, radio] {
            if (auto self = weak.lock()) self->modeChanged(radio);
        });
    }
    for (QComboBox* popup : {subtitlePopup_, subtitleTargetPopup_, languagePopup_, speechTargetPopup_}) {
        // The activated signal comes only from the person's own choice. The setCurrentIndex call
        // in applySupportSet therefore does not return to selectionChanged, which would clear
        // targetWasReset_ and lose the hint about the reset.
        QObject::connect(popup, &QComboBox::activated, dialog, [weak, popup] {
            if (auto self = weak.lock()) self->selectionChanged(popup);
        });
    }
    QObject::connect(regenerateCheck_, &QCheckBox::toggled, dialog, [weak, box = regenerateCheck_] {
        if (auto self = weak.lock()) self->selectionChanged(box);
    });

    grid->addWidget(subtitleRadio_, 0, 0);
    grid->addWidget(new QLabel(text("captions.field.subtitle"), accessory), 0, 1);
    grid->addWidget(subtitlePopup_, 0, 2);
    grid->addWidget(new QLabel(text("captions.field.target"), accessory), 0, 3);
    grid->addWidget(subtitleTargetPopup_, 0, 4);
    grid->addWidget(speechRadio_, 1, 0);
    grid->addWidget(new QLabel(text("captions.field.audioLanguage"), accessory), 1, 1);
    grid->addWidget(languagePopup_, 1, 2);
    grid->addWidget(new QLabel(text("captions.field.target"), accessory), 1, 3);
    grid->addWidget(speechTargetPopup_, 1, 4);
    grid->addWidget(targetSupportHint_, 2, 1, 1, 4);
    grid->addWidget(existingHint_, 3, 1, 1, 4);
    grid->addWidget(regenerateCheck_, 4, 1, 1, 4);
    for (QLabel* hint : {targetSupportHint_, existingHint_}) {
        hint->setWordWrap(true);
        hint->setMaximumWidth(kHintWidth);
        QFont small = hint->font();
        small.setPointSizeF(small.pointSizeF() * 0.85);
        hint->setFont(small);
        // The secondary text colour: half way between the text and the background.
        QPalette palette = hint->palette();
        const QColor fore = palette.color(QPalette::WindowText);
        const QColor back = palette.color(QPalette::Window);
        // Each channel takes two parts text and one part background: black text on white gives (0
        // * 2 + 255) / 3 = 85.
        palette.setColor(QPalette::WindowText, QColor((fore.red() * 2 + back.red()) / 3, (fore.green() * 2 + back.green()) / 3,
                                                      (fore.blue() * 2 + back.blue()) / 3));
        hint->setPalette(palette);
        // Two lines kept for the hint whether it shows or not: the sheet keeps
        // its size as hints come and go, and its buttons stay where they are.
        hint->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        hint->setFixedHeight(kHintLines * QFontMetrics(small).lineSpacing());
        keepSpaceWhenHidden(hint);
    }
    // The check box comes and goes together with the existing-file hint, so its row is reserved in
    // the same way.
    keepSpaceWhenHidden(regenerateCheck_);
    subtitlePopup_->setFixedWidth(kSourcePopupWidth);
    languagePopup_->setFixedWidth(kSourcePopupWidth);
    subtitleTargetPopup_->setFixedWidth(kTargetPopupWidth);
    speechTargetPopup_->setFixedWidth(kTargetPopupWidth);
    accessory->setMinimumWidth(kGridWidth);
    layout->addWidget(accessory);

    auto* buttons = new QDialogButtonBox(dialog);
    confirmButton_ = buttons->addButton(text("captions.button.generate"), QDialogButtonBox::AcceptRole);
    QPushButton* cancel = buttons->addButton(text("captions.button.cancel"), QDialogButtonBox::RejectRole);
    confirmButton_->setDefault(true);
    // The code given to done() travels through QDialog::finished to finish(), where only
    // kFirstButtonResponse can lead to a choice; cancelling and other ways of closing give none.
    QObject::connect(confirmButton_, &QPushButton::clicked, dialog, [dialog] { dialog->done(kFirstButtonResponse); });
    QObject::connect(cancel, &QPushButton::clicked, dialog, [dialog] { dialog->done(kCancelResponse); });
    layout->addWidget(buttons);

    // The initial mode: subtitles when there is a source, else the speech;
    // without spoken languages the subtitle mode even when it has no source.
    const bool haveSources = !context_.sources.empty();
    subtitleRadio_->setEnabled(haveSources);
    subtitleRadio_->setChecked(haveSources);
    speechRadio_->setChecked(!haveSources);
    speechRadio_->setEnabled(!locales_.empty());
    if (locales_.empty()) {
        speechRadio_->setChecked(false);
        subtitleRadio_->setChecked(true);
    }
    // Must come after all widgets exist and the radios are set, since it reads the mode and
    // updates popups, hints and the confirm button. The language popup is still on automatic
    // detection, so this call starts no support check.
    applyMode();
    return dialog;
}

// ---------------------------------------------------------------------------
// Mode and selection

void CaptionSheet::modeChanged(QRadioButton* sender) {
    QRadioButton* other = sender == subtitleRadio_ ? speechRadio_ : subtitleRadio_;
    sender->setChecked(true);
    other->setChecked(false);
    applyMode();
}

void CaptionSheet::applyMode() {
    const bool speech = speechMode();
    subtitlePopup_->setEnabled(!speech);
    subtitleTargetPopup_->setEnabled(!speech);
    languagePopup_->setEnabled(speech);
    speechTargetPopup_->setEnabled(speech);
    // Comes last because it may disable the speech target popup again while a check is running.
    refreshTargetSupport();
}

// A new spoken language makes the support of every target uncertain, so it goes through
// refreshTargetSupport, which updates the hints itself. Other changes only need the hint and the
// existing-file row computed again. Picking a language or a speech target also ends the notice
// that the target was reset.
void CaptionSheet::selectionChanged(QObject* sender) {
    if (sender == languagePopup_) {
        targetWasReset_ = false;
        refreshTargetSupport();
        return;
    }
    if (sender == speechTargetPopup_) targetWasReset_ = false;
    updateHint();
    updateExistingRow();
}

// ---------------------------------------------------------------------------
// Target support

void CaptionSheet::cancelSupportCheck() {
    targetSupportGeneration_ += 1;
    if (targetSupportTask_) targetSupportTask_->store(true);
    targetSupportTask_.reset();
}

// Drops the running check and decides what the current selection needs. Subtitle mode and
// automatic detection need no check and leave all targets enabled; a language asked about before
// uses the cached set; any other language starts a new check.
void CaptionSheet::refreshTargetSupport() {
    cancelSupportCheck();
    checkingTargetSupport_ = false;
    const bool speech = speechMode();
    for (int i = 0; i < speechTargetPopup_->count(); ++i) {
        // Clears what the previous language's result disabled, so no old restriction remains if
        // the new selection has no set to apply.
        if (QStandardItem* item = itemAt(speechTargetPopup_, i)) item->setEnabled(true);
    }
    speechTargetPopup_->setEnabled(speech);
    const std::optional<std::string> identifier = speech ? identifierOf(languagePopup_) : std::nullopt;
    if (identifier) {
        if (auto cached = supportedTargetsBySource_.find(*identifier); cached != supportedTargetsBySource_.end()) {
            applySupportSet(cached->second);
            return;
        }
        // The checking state must be in place before startSupportCheck, which can finish before it
        // returns. Set afterwards, it would overwrite the finished result and leave the popup and
        // the confirm button disabled.
        checkingTargetSupport_ = true;
        speechTargetPopup_->setEnabled(false);
        updateHint();
        updateExistingRow();
        startSupportCheck(*identifier);
        return;
    }
    updateHint();
    updateExistingRow();
}

void CaptionSheet::startSupportCheck(const std::string& identifier) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    // The sheet and the callback share this flag, so cancelSupportCheck can still stop the check
    // after the function has returned.
    targetSupportTask_ = cancelled;
    const std::int64_t generation = targetSupportGeneration_;
    std::weak_ptr<CaptionSheet> weak = weak_from_this();
    // A target in the spoken language needs no translation: it is always
    // offered (the job then transcribes only) and never asked about as a pair.
    const std::string spokenTag = captionLanguageTag(CaptionLocale(identifier));
    std::set<std::string> sameLanguage;
    std::vector<CaptionLanguage> asked;
    for (const CaptionLanguage& target : targets_) {
        if (captionLanguageTag(CaptionLocale(target.minimalIdentifier())) == spokenTag) {
            sameLanguage.insert(target.minimalIdentifier());
        } else {
            asked.push_back(target);
        }
    }
    // With nothing to ask, or nobody to ask, the check ends at once and only the targets in the
    // spoken language are offered.
    if (!supportCheck_ || asked.empty()) {
        supportCheckEnded(identifier, generation, std::move(sameLanguage));
        return;
    }
    supportCheck_(identifier, asked, cancelled,
                  [weak, identifier, generation, cancelled, sameLanguage](std::set<std::string> supported) {
                      auto self = weak.lock();
                      // Tested again on arrival because the check may have been cancelled after
                      // its result was posted to the main thread.
                      if (!self || cancelled->load()) return;
                      supported.insert(sameLanguage.begin(), sameLanguage.end());
                      self->supportCheckEnded(identifier, generation, std::move(supported));
                  });
}

// Accepts a result only if no cancel came since its start: a check begun at generation 4 is
// dropped, and not cached, once a language change has raised the counter to 5. An accepted set
// stays cached for the life of the sheet, even when empty, so the same language is not asked about
// twice.
void CaptionSheet::supportCheckEnded(const std::string& identifier, std::int64_t generation,
                                     std::set<std::string> supported) {
    if (generation != targetSupportGeneration_) return;
    supportedTargetsBySource_[identifier] = supported;
    targetSupportTask_.reset();
    applySupportSet(supported);
}

void CaptionSheet::applySupportSet(const std::set<std::string>& supported) {
    checkingTargetSupport_ = false;
    speechTargetPopup_->setEnabled(speechMode());
    for (int i = 0; i < speechTargetPopup_->count(); ++i) {
        const QVariant data = speechTargetPopup_->itemData(i);
        // The "none" row has no string data and so stays enabled whatever the set holds, which
        // makes row 0 a valid fallback below.
        const bool enabled = data.typeId() != QMetaType::QString || supported.count(data.toString().toStdString()) > 0;
        if (QStandardItem* item = itemAt(speechTargetPopup_, i)) item->setEnabled(enabled);
    }
    const int selected = speechTargetPopup_->currentIndex();
    const QStandardItem* current = selected >= 0 ? itemAt(speechTargetPopup_, selected) : nullptr;
    // A selected target that is now disabled would otherwise remain selected. If "fr" is selected
    // and the set holds only "de", the popup moves to row 0, transcription without translation,
    // and the flag makes updateHint say so.
    if (current && !current->isEnabled()) {
        speechTargetPopup_->setCurrentIndex(0);
        targetWasReset_ = true;
    }
    updateHint();
    updateExistingRow();
}

// ---------------------------------------------------------------------------
// The hints and the caption file made earlier

void CaptionSheet::updateHint() {
    QString hint;
    if (speechMode()) {
        if (checkingTargetSupport_) hint = text("captions.target.checking");
        else if (targetWasReset_) hint = text("captions.target.resetToTranscription");
    }
    targetSupportHint_->setText(hint);
    targetSupportHint_->setHidden(hint.isEmpty());
}

void CaptionSheet::updateExistingRow() {
    // No confirmation while support is unknown, as the selected target might still be reset;
    // finish() tests the same flag.
    if (confirmButton_) confirmButton_->setEnabled(!checkingTargetSupport_);
    const bool speech = speechMode();
    std::optional<std::string> targetTag;
    if (auto target = identifierOf(speech ? speechTargetPopup_ : subtitleTargetPopup_)) {
        targetTag = captionLanguageTag(CaptionLocale(*target));
    }
    // Stays empty in subtitle mode and for automatic detection, so the lookup then runs without a
    // source language.
    std::optional<std::string> sourceTag;
    if (speech) {
        if (auto spoken = identifierOf(languagePopup_)) sourceTag = captionLanguageTag(CaptionLocale(*spoken));
    }
    // Translating into the spoken language is no translation.
    if (sourceTag && targetTag && *sourceTag == *targetTag) targetTag.reset();
    const std::vector<platform::Url> found =
        CaptionSubtitleFiles::existingSidecar(context_.existingSidecars, context_.mediaURL, sourceTag, targetTag);
    // Several files may match; the first one is both the name shown in the hint and the file
    // finish() hands out for reuse.
    existingURL_ = found.empty() ? std::nullopt : std::optional<platform::Url>(found.front());

    if (!existingURL_) {
        existingHint_->clear();
        existingHint_->setHidden(true);
        regenerateCheck_->setHidden(true);
        if (confirmButton_) confirmButton_->setText(text("captions.button.generate"));
    } else {
        existingHint_->setText(existingHintText(*existingHint_, existingURL_->lastPathComponent()));
        existingHint_->setHidden(false);
        regenerateCheck_->setHidden(false);
        if (confirmButton_) {
            // The label follows the check box, whose toggled signal leads back here through
            // selectionChanged.
            confirmButton_->setText(text(regenerateCheck_->isChecked() ? "captions.button.regenerate"
                                                                       : "captions.button.useExisting"));
        }
    }
    if (currentAlert_) currentAlert_->adjustSize();
}

// ---------------------------------------------------------------------------
// The response

void CaptionSheet::finish(int response, const std::function<void(std::optional<Choice>)>& completion) {
    platform::checkOnMainThread("CaptionSheet::finish");
    cancelSupportCheck();
    std::optional<Choice> choice;
    if (response == kFirstButtonResponse && !checkingTargetSupport_ && subtitleRadio_) {
        Choice made;
        // isHidden() tells whether the check box itself was hidden. isVisible() would not do here,
        // because it is false for every child once the dialog has closed, which has happened by
        // the time finished is sent. A check mark left on a hidden box does not count.
        if (!(regenerateCheck_->isHidden() == false && regenerateCheck_->isChecked())) made.useExisting = existingURL_;
        bool valid = true;
        if (!speechMode()) {
            const int selected = subtitlePopup_->currentIndex();
            // An empty popup gives position 0, and with no sources the test 0 >= 0 then rejects
            // it, so confirming subtitle mode without a source ends like a cancel.
            const int position = selected < 0 ? 0 : subtitlePopup_->itemData(selected).toInt();
            if (position < 0 || std::size_t(position) >= context_.sources.size()) {
                valid = false;
            } else {
                made.mode = Choice::Subtitle{context_.sources[std::size_t(position)]};
                if (auto target = identifierOf(subtitleTargetPopup_)) made.target = CaptionLanguage(*target);
            }
        } else {
            Choice::Speech speech;
            // Under automatic detection the locale is left unset.
            if (auto spoken = identifierOf(languagePopup_)) speech.locale = CaptionLocale(*spoken);
            made.mode = speech;
            if (auto target = identifierOf(speechTargetPopup_)) made.target = CaptionLanguage(*target);
        }
        if (valid) choice = std::move(made);
    }
    if (completion) completion(std::move(choice));
}

// Returns while the dialog is still open; the answer comes later through completion. The dialog
// deletes itself on closing, so the returned pointer must not be used after that.
QDialog* CaptionSheet::present(const std::shared_ptr<CaptionSheet>& sheet, QWidget* window,
                           std::function<void(std::optional<Choice>)> completion) {
    QDialog* dialog = sheet->buildAlert(window);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(sheetOn(window) ? Qt::WindowModal : Qt::ApplicationModal);
    // The handler owns the sheet until the completion has run.
    QObject::connect(dialog, &QDialog::finished, dialog,
                     [sheet, completion = std::move(completion)](int response) mutable {
                         // Moving the completion out first means a second finished signal finds it
                         // empty and does nothing, even if it arrives while the completion is
                         // running.
                         auto done = std::move(completion);
                         completion = nullptr;
                         if (done) sheet->finish(response, done);
                     });
    dialog->open();
    return dialog;
}

// Shows a message with a single button and returns at once; nothing is reported back, and the box
// deletes itself on closing.
void CaptionSheet::presentNotice(const std::string& message, QWidget* window) {
    auto* box = new QMessageBox(sheetOn(window) ? window : nullptr);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(text("captions.sheet.title"));
    box->setText(text("captions.sheet.title"));
    box->setInformativeText(QString::fromStdString(message));
    box->addButton(text("captions.button.done"), QMessageBox::AcceptRole);
    box->setWindowModality(sheetOn(window) ? Qt::WindowModal : Qt::ApplicationModal);
    box->open();
}
