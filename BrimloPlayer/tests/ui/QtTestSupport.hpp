// Small helpers of the window tests.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMimeData>
#include <QUrl>

#include <functional>

// Runs the event loop until pred holds or timeoutMs passes; returns pred().
inline bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!pred() && timer.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return pred();
}

// Delivers what was posted to the event loop so far.
inline void drainEvents() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

inline QMimeData* mimeWithUrls(const QList<QUrl>& urls) {
    auto* mime = new QMimeData;
    mime->setUrls(urls);
    return mime;
}
