#include "ui/AlertPresentation.hpp"

#include <QPushButton>
#include <QWidget>

#include <algorithm>
#include <memory>

namespace {

int indexOf(const Alert& alert, QAbstractButton* clicked) {
    const auto it = std::find(alert.buttons.begin(), alert.buttons.end(), clicked);
    return it == alert.buttons.end() ? -1 : static_cast<int>(it - alert.buttons.begin());
}

}  // namespace

Alert makeAlert(QWidget* window, QMessageBox::Icon icon, const std::string& message, const std::string& informative,
                const std::vector<std::string>& buttonTitles) {
    QWidget* parent = window && window->isVisible() ? window : nullptr;
    Alert alert;
    alert.box = new QMessageBox(icon, QString(), QString::fromStdString(message), QMessageBox::NoButton, parent);
    alert.box->setTextFormat(Qt::PlainText);  // texts may quote file names
    alert.box->setInformativeText(QString::fromStdString(informative));
    alert.box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    for (std::size_t i = 0; i < buttonTitles.size(); ++i) {
        QPushButton* button = alert.box->addButton(QString::fromStdString(buttonTitles[i]),
                                                   i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
        if (i == 0) alert.box->setDefaultButton(button);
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

int runAlert(const Alert& alert) {
    if (!alert.box) return -1;
    const std::unique_ptr<QMessageBox> owner(alert.box);
    alert.box->exec();
    return indexOf(alert, alert.box->clickedButton());
}
