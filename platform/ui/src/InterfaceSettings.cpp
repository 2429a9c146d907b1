/*
 * Holds the interface preferences shared by the whole process and tells observers when one
 * changes. Setting a value that is already in force does nothing, so observers run on real changes
 * alone. They get no arguments and read the new values through the getters, which already return
 * them.
 */
#include "platform/ui/InterfaceSettings.hpp"

#include <map>

namespace platform::ui {

namespace {
struct State {
    bool reduceMotion = false;
    bool increaseContrast = false;
    Appearance appearance = Appearance::dark;
    std::map<std::uint64_t, std::function<void()>> observers;
    std::uint64_t next = 1;
};
// Created on first use, so it is ready even for code that runs during static initialisation.
State& state() {
    static State s;
    return s;
}
// Observers run in the order they were added. One removed during a round is still called in that
// round, and one added waits for the next.
void notify() {
    // A copy: observers may add or remove observers.
    const auto observers = state().observers;
    for (const auto& [token, observer] : observers) observer();
}
}  // namespace

bool InterfaceSettings::reduceMotion() { return state().reduceMotion; }
bool InterfaceSettings::increaseContrast() { return state().increaseContrast; }
Appearance InterfaceSettings::appearance() { return state().appearance; }

void InterfaceSettings::setReduceMotion(bool on) {
    if (state().reduceMotion == on) return;
    state().reduceMotion = on;
    notify();
}
void InterfaceSettings::setIncreaseContrast(bool on) {
    if (state().increaseContrast == on) return;
    state().increaseContrast = on;
    notify();
}
void InterfaceSettings::setAppearance(Appearance appearance) {
    if (state().appearance == appearance) return;
    state().appearance = appearance;
    notify();
}

std::uint64_t InterfaceSettings::addObserver(std::function<void()> observer) {
    // Tokens start at 1 and count up, so a removed observer's token is not handed out again.
    const std::uint64_t token = state().next++;
    state().observers.emplace(token, std::move(observer));
    return token;
}
void InterfaceSettings::removeObserver(std::uint64_t token) { state().observers.erase(token); }

}  // namespace platform::ui
