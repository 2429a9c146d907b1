// Shared by the welcome tests: a scratch defaults file with recent plays, the
// program's English string tables, and running the Qt loop until something holds.
#pragma once

#include "recents/RecentPlays.hpp"
#include "support/LocalizedText.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "platform/Bundle.hpp"
#include "platform/UserDefaults.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace welcome_test {

inline void useEnglishTexts() {
    static const bool once = [] {
        platform::Bundle::setMainForTesting(platform::Bundle::main().bundlePath(), std::vector<std::string>{"en"});
        return true;
    }();
    (void)once;
    setTextLookup([](std::string_view key) { return platform::localizedString(std::string(key)); });
}

inline bool runUntil(const std::function<bool()>& pred, int timeoutMs = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        if (timer.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline void runFor(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A play; lastPlayedAt orders the list (greater is newer).
inline RecentPlay play(const std::string& name, double position, double duration, double at) {
    return RecentPlay{"/media/films/" + name, name, position, duration, at};
}

}  // namespace welcome_test
