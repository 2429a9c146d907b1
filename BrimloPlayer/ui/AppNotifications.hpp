// The application's own notifications that every player window observes.
// Posted and delivered on the main thread.
#pragma once

#include <QObject>

class AppNotifications : public QObject {
    Q_OBJECT
public:
    static AppNotifications& shared();

    // "qx.recentPlaysChanged": the recent list was written.
    void postRecentPlaysChanged() { emit recentPlaysChanged(); }

signals:
    void recentPlaysChanged();
};
