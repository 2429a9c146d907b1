// The one way the application builds its alerts: a message box with the
// message text, the informative text and buttons in the given order (the
// first is the default), attached to a window like a sheet (window-modal) or
// application-modal without one. Shown without blocking the event loop
// (open), or run to its answer (exec) where the caller must have it first.
//
// Main thread only. An opened alert deletes itself when it closes.
#pragma once

#include <QMessageBox>
#include <QPointer>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QPushButton;
class QWidget;

struct Alert {
    QMessageBox* box = nullptr;
    std::vector<QPushButton*> buttons;  // in the order of the titles
};

// window may be null (or hidden: then the alert is application-modal too).
// cancelButton is the button that changes nothing: Escape and closing the
// alert's window press it. None given: the last one.
Alert makeAlert(QWidget* window, QMessageBox::Icon icon, const std::string& message, const std::string& informative,
                const std::vector<std::string>& buttonTitles, std::optional<std::size_t> cancelButton = std::nullopt);

// Shows the alert and answers once, when it closes, with the index of the
// button pressed (Escape and closing its window press the cancel button), or
// -1 when its owner ended it (dismissAlert).
void openAlert(const Alert& alert, std::function<void(int button)> answered);

// Ends an open alert without an answer: no button counts as pressed.
void dismissAlert(QMessageBox* box);

// Runs the alert to its answer (index of the button pressed, or -1); the
// alert is deleted before this returns.
int runAlert(const Alert& alert);
