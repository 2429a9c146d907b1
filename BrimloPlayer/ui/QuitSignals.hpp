// SIGTERM and SIGINT end the program through its normal quit path: the signal
// handler only writes a byte to a pipe; the main thread's event loop reads it
// and calls onQuit, which checkpoints and quits like a menu quit.
//
// One per process, made on the main thread after the QCoreApplication; the
// default handlers come back when it is destroyed.
#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;

class QuitSignals : public QObject {
public:
    explicit QuitSignals(std::function<void()> onQuit);
    ~QuitSignals() override;
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

    bool installed() const { return notifier_ != nullptr; }

private:
    void drain();

    std::function<void()> onQuit_;
    QSocketNotifier* notifier_ = nullptr;
};
