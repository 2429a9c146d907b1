// What the person does about captions that could not be saved: write them
// again where they were meant to go, or pick the places in save panels (the
// caption file first, then the transcript of a translated job). A refusal or
// a failed write ends the flow with an alert saying why.
//
// Main thread only. The window is held weakly: an alert or panel is attached
// to it while it exists and shows, application-modal otherwise.
#pragma once

#include "captions/CaptionTaskCenter.hpp"

#include "platform/Url.hpp"

#include <functional>
#include <optional>
#include <string>

class QWidget;

enum class CaptionSaveRecoveryChoice { retryInPlace, saveAs };

// Asks where to write one file: proposes the file's name (in its folder) and
// shows the message; answers once with the chosen file, or none when cancelled.
using CaptionSavePanel = std::function<void(QWidget* window, const platform::Url& proposed, const std::string& message,
                                            std::function<void(std::optional<platform::Url>)> chosen)>;

// Qt's file dialog (the desktop portal's where one runs) for SRT files.
void runCaptionSavePanel(QWidget* window, const platform::Url& proposed, const std::string& message,
                         std::function<void(std::optional<platform::Url>)> chosen);

void runCaptionSaveRecovery(CaptionSaveRecoveryChoice choice, const CaptionTaskCenter::TaskPtr& task, QWidget* window,
                            CaptionTaskCenter& center, CaptionSavePanel panel = runCaptionSavePanel);
