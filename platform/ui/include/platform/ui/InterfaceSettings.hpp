// The interface settings the controls honour: reduce motion, increase
// contrast and the light or dark appearance. Off and dark by default; the Qt
// host reads the desktop's settings where it publishes them and keeps them up
// to date. Main thread only.
#pragma once

#include <cstdint>
#include <functional>

namespace platform::ui {

enum class Appearance { light, dark };

class InterfaceSettings {
public:
    static bool reduceMotion();
    static bool increaseContrast();
    static Appearance appearance();

    static void setReduceMotion(bool on);
    static void setIncreaseContrast(bool on);
    static void setAppearance(Appearance appearance);

    // Observers run after any of the three changed. Returns a token for removal.
    static std::uint64_t addObserver(std::function<void()> observer);
    static void removeObserver(std::uint64_t token);
};

}  // namespace platform::ui
