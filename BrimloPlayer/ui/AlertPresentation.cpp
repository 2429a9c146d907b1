#include "ui/AlertPresentation.hpp"

#include <QPushButton>
#include <QWidget>

#include <algorithm>
#include <memory>

namespace {

// Set on an alert its owner ended: whatever Qt reports as clicked, nothing was.
const char* const kDismissed = "qxDismissed";

int indexOf(const Alert& alert, QAbstractButton* clicked) {
    if (alert.box->property(kDismissed).toBool()) return -1;
    // A close of the window presses the escape button, but Qt records it as
    // clicked only after the alert has reported that it finished.
    if (!clicked) clicked = alert.box->escapeButton();
    const auto it = std::find(alert.buttons.begin(), alert.buttons.end(), clicked);
    return it == alert.buttons.end() ? -1 : static_cast<int>(it - alert.buttons.begin());
}

}  // namespace

Alert makeAlert(QWidget* window, QMessageBox::Icon icon, const std::string& message, const std::string& informative,
                const std::vector<std::string>& buttonTitles, std::optional<std::size_t> cancelButton) {
    QWidget* parent = window && window->isVisible() ? window : nullptr;
    Alert alert;
    alert.box = new QMessageBox(icon, QString(), QString::fromStdString(message), QMessageBox::NoButton, parent);
    alert.box->setTextFormat(Qt::PlainText);  // texts may quote file names
    alert.box->setInformativeText(QString::fromStdString(informative));
    alert.box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    const std::size_t cancel = cancelButton.value_or(buttonTitles.empty() ? 0 : buttonTitles.size() - 1);
    for (std::size_t i = 0; i < buttonTitles.size(); ++i) {
        // The roles only order the buttons as the platform does (the first
        // one stays where it always was); what Escape and a close give is
        // the escape button, set apart (also when it is the default button).
        QPushButton* button = alert.box->addButton(QString::fromStdString(buttonTitles[i]),
                                                   i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
        if (i == 0) alert.box->setDefaultButton(button);
        if (i == cancel) alert.box->setEscapeButton(button);
        alert.buttons.push_back(button);
    }
    return alert;
}

void openAlert(const Alert& alert, std::function<void(int button)> answered) {
    if (!alert.box) return;
    alert.box->setAttribute(Qt::WA_DeleteOnClose);
    auto done = std::make_shared<bool>(false);
    QObject::connect(alert.box, &QDialog::finished, alert.box, [alert, done, answered = std::move(answered)](int) {
        if (*done) return;
        *done = true;
        if (answered) answered(indexOf(alert, alert.box->clickedButton()));
    });
    // open() would make any dialog window-modal; an alert without a window stays application-modal.
    if (alert.box->windowModality() == Qt::ApplicationModal) alert.box->show();
    else alert.box->open();
}

void dismissAlert(QMessageBox* box) {
    if (!box || box->property(kDismissed).toBool()) return;
    box->setProperty(kDismissed, true);
    box->done(QDialog::Rejected);
}

int runAlert(const Alert& alert) {
    if (!alert.box) return -1;
    const std::unique_ptr<QMessageBox> owner(alert.box);
    alert.box->exec();
    return indexOf(alert, alert.box->clickedButton());
}
