#include "ui/QtMainExecutor.hpp"

#include <QCoreApplication>
#include <QTimer>

#include <cmath>

QtMainExecutor& QtMainExecutor::shared() {
    static QtMainExecutor executor;
    return executor;
}

void QtMainExecutor::post(std::function<void()> work) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
}

void QtMainExecutor::after(double seconds, std::function<void()> work) {
    if (!(seconds > 0)) {
        post(std::move(work));
        return;
    }
    // Milliseconds, rounded up so work never runs early; a day at most.
    const double ms = std::min(std::ceil(seconds * 1000.0), 86'400'000.0);
    QTimer::singleShot(static_cast<int>(ms), Qt::PreciseTimer, QCoreApplication::instance(), std::move(work));
}
