// The caption sheet: the window-modal dialog in which the person decides what
// a captions job does for the media of one player window. It offers the
// subtitle sources (embedded tracks and files) and the speech, the spoken
// language (or its detection), a translation target, and the reuse of a
// caption file made earlier. While it is open it checks in the background
// which targets can be translated from the chosen spoken language (one check
// at a time, its result kept per spoken language for the dialog's life) and
// looks for a caption file made earlier for the current choice.
//
// One instance per open dialog, owned by the dialog's finished handler until
// the completion has run. Main thread; the support check's queries run on a
// global queue and answer on the main thread, holding the sheet weakly.
#pragma once

#include "captions/CaptionSheetChoice.hpp"

#include <QPointer>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QDialog;
class QGridLayout;
class QLabel;
class QPushButton;
class QRadioButton;
class QWidget;

class CaptionSheet : public std::enable_shared_from_this<CaptionSheet> {
public:
    using Choice = CaptionSheetChoice;
    // The dialog's response for its first button; every other button answers otherwise.
    static constexpr int kFirstButtonResponse = 1000;
    static constexpr int kCancelResponse = 1001;

    // Which of targets can be translated from the spoken language (a locale
    // identifier): done gets the minimal identifiers of those installed or
    // installable, on the main thread, exactly once unless cancelled is set
    // first (then it may not come at all). Called on the main thread.
    using SupportCheck = std::function<void(const std::string& source, const std::vector<CaptionLanguage>& targets,
                                            std::shared_ptr<std::atomic<bool>> cancelled,
                                            std::function<void(std::set<std::string>)> done)>;
    // The platform's translation availability on a global queue: one question
    // to the package system for every target.
    static SupportCheck platformSupportCheck();

    // Sorts the locales by identifier and the targets by minimal identifier.
    static std::shared_ptr<CaptionSheet> make(CaptionSheetOptions options, SupportCheck check = platformSupportCheck());
    ~CaptionSheet();
    CaptionSheet(const CaptionSheet&) = delete;
    CaptionSheet& operator=(const CaptionSheet&) = delete;

    // The dialog (parented to window when given, not shown). Called once.
    QDialog* buildAlert(QWidget* window);
    // The dialog's response: completion gets the choice, or none for any
    // response but the first button's or while a support check runs.
    // Cancels the check; completion is called exactly once, before this returns.
    void finish(int response, const std::function<void(std::optional<Choice>)>& completion);

    // Builds the dialog and opens it window-modal on window (application-modal
    // without a visible window); the sheet stays alive until completion ran.
    static QDialog* present(const std::shared_ptr<CaptionSheet>& sheet, QWidget* window,
                        std::function<void(std::optional<Choice>)> completion);
    // A one-button notice titled "captions.sheet.title" with message, on window.
    static void presentNotice(const std::string& message, QWidget* window);

    // ---- what tests and the layout read ----
    const std::vector<CaptionLocale>& locales() const { return locales_; }
    const std::vector<CaptionLanguage>& targets() const { return targets_; }
    QRadioButton* subtitleRadio() const { return subtitleRadio_; }
    QRadioButton* speechRadio() const { return speechRadio_; }
    QComboBox* subtitlePopup() const { return subtitlePopup_; }
    QComboBox* subtitleTargetPopup() const { return subtitleTargetPopup_; }
    QComboBox* languagePopup() const { return languagePopup_; }
    QComboBox* speechTargetPopup() const { return speechTargetPopup_; }
    QLabel* targetSupportHint() const { return targetSupportHint_; }
    QLabel* existingHint() const { return existingHint_; }
    QCheckBox* regenerateCheck() const { return regenerateCheck_; }
    QPushButton* confirmButton() const { return confirmButton_; }
    bool checkingTargetSupport() const { return checkingTargetSupport_; }
    bool targetWasReset() const { return targetWasReset_; }
    const std::optional<platform::Url>& existingURL() const { return existingURL_; }
    const std::map<std::string, std::set<std::string>>& supportedTargetsBySource() const {
        return supportedTargetsBySource_;
    }

    // The actions of the controls (the radio buttons; the pop-ups and the check box).
    void modeChanged(QRadioButton* sender);
    void selectionChanged(QObject* sender);

private:
    explicit CaptionSheet(CaptionSheetOptions options, SupportCheck check);
    bool speechMode() const;
    void applyMode();
    void cancelSupportCheck();
    void refreshTargetSupport();
    void startSupportCheck(const std::string& identifier);
    void supportCheckEnded(const std::string& identifier, std::int64_t generation, std::set<std::string> supported);
    void applySupportSet(const std::set<std::string>& supported);
    void updateHint();
    void updateExistingRow();
    static std::optional<std::string> identifierOf(const QComboBox* popup);

    const CaptionSheetOptions context_;
    const std::vector<CaptionLocale> locales_;
    const std::vector<CaptionLanguage> targets_;
    const SupportCheck supportCheck_;

    // Owned by the dialog once built.
    QRadioButton* subtitleRadio_ = nullptr;
    QRadioButton* speechRadio_ = nullptr;
    QComboBox* subtitlePopup_ = nullptr;
    QComboBox* subtitleTargetPopup_ = nullptr;
    QComboBox* languagePopup_ = nullptr;
    QComboBox* speechTargetPopup_ = nullptr;
    QLabel* targetSupportHint_ = nullptr;
    QLabel* existingHint_ = nullptr;
    QCheckBox* regenerateCheck_ = nullptr;
    QPushButton* confirmButton_ = nullptr;
    QPointer<QDialog> currentAlert_;

    std::optional<platform::Url> existingURL_;
    std::shared_ptr<std::atomic<bool>> targetSupportTask_;  // the running check's cancellation
    std::int64_t targetSupportGeneration_ = 0;
    std::map<std::string, std::set<std::string>> supportedTargetsBySource_;
    bool checkingTargetSupport_ = false;
    bool targetWasReset_ = false;
};
