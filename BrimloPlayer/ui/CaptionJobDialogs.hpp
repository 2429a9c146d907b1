// The alerts about caption jobs: the progress dialog of a running or queued
// job, which follows its job live and closes by itself when the job it waits
// behind ends or another job starts first; the result alert of a job whose
// caption file could not be written (retry, save as, regenerate when offered);
// the question asked before another media's running job is stopped for a new
// one; and the quit confirmation. Escape or a close of an alert presses the
// button that changes nothing ("keep going", "keep waiting", "wait for it",
// "cancel"); an alert its job ends answers with no button.
//
// Main thread only. Every alert is built by AlertPresentation: attached to the
// window when one is given and shows, application-modal otherwise.
#pragma once

#include "captions/CaptionTaskCenter.hpp"
#include "ui/CaptionSaveRecoveryFlow.hpp"

#include <functional>

class QWidget;

void presentCaptionRunningDialog(const CaptionTaskCenter::TaskPtr& task, QWidget* window,
                                 CaptionTaskCenter& center = CaptionTaskCenter::shared());

using CaptionRegenerate = std::function<void(const CaptionTaskCenter::TaskPtr&)>;
void presentCaptionSaveResult(const CaptionTaskCenter::TaskPtr& task, QWidget* window, CaptionRegenerate regenerate = {},
                              CaptionTaskCenter& center = CaptionTaskCenter::shared(),
                              CaptionSavePanel panel = runCaptionSavePanel);

// The dialog of the queue's active job: its result alert when it finished
// (and no save of it is retried), else its progress dialog. Nothing without one.
void presentActiveCaptionJobDialog(QWidget* window);

// Asks whether the running job of another media stops so a new one goes
// first; answer(true) for "captions.button.stopPrevious". The question follows
// the running job and answers "wait for it" when that job finishes; an alert
// closed with its window does not answer.
void presentCaptionSupersedeQuestion(const CaptionTaskCenter::TaskPtr& running, QWidget* window,
                                     CaptionTaskCenter& center, std::function<void(bool stopPrevious)> answer);

// Runs the quit confirmation; true for "captions.button.quitAnyway".
bool runCaptionQuitAlert(const CaptionTaskCenter::DialogContent& content);
