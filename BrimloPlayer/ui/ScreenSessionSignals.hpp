// What the desktop session says about the screens, as notifications on the
// default centre: the screen saver's lock going on and off (the session bus's
// org.freedesktop.ScreenSaver ActiveChanged) and the machine going to sleep
// and waking (the system bus's org.freedesktop.login1 PrepareForSleep). The
// recent-volume heartbeat pauses on them. Without a bus nothing is posted.
//
// One per process, made on the main thread after the QCoreApplication.
#pragma once

#include <QObject>

class ScreenSessionSignals : public QObject {
    Q_OBJECT
public:
    ScreenSessionSignals();
    ~ScreenSessionSignals() override;
    ScreenSessionSignals(const ScreenSessionSignals&) = delete;
    ScreenSessionSignals& operator=(const ScreenSessionSignals&) = delete;

public slots:
    void screenSaverActiveChanged(bool active);
    void prepareForSleep(bool sleeping);
};
