// Turbo: holding the turbo key plays faster for as long as it is held. The
// gesture's value (its phase and the two rates), the effects the window
// applies for it, and the two user settings of turbo.
//
// Plain values; the settings are read from the defaults on every call (any
// thread: the store is thread-safe).
#pragma once

#include "platform/UserDefaults.hpp"

#include <array>
#include <variant>

struct QXTurboGesture {
    enum class Phase { idle, charging, active };

    Phase phase = Phase::idle;
    double baseRate = 1.0;   // the playback rate to return to
    double turboRate = 2.0;  // the rate while turbo is active
    bool operator==(const QXTurboGesture&) const = default;

    // What the window does for the gesture.
    struct Engage {
        double rate = 2.0;
        bool operator==(const Engage&) const = default;
    };
    struct Restore {
        double rate = 1.0;
        bool operator==(const Restore&) const = default;
    };
    struct TogglePlayback {
        bool operator==(const TogglePlayback&) const = default;
    };
    struct ScheduleThreshold {
        bool operator==(const ScheduleThreshold&) const = default;
    };
    struct CancelThreshold {
        bool operator==(const CancelThreshold&) const = default;
    };
    using Effect = std::variant<Engage, Restore, TogglePlayback, ScheduleThreshold, CancelThreshold>;

    // "qx.turbo.enabled" (Bool): absent or not a Bool reads as true.
    static constexpr const char* kEnabledKey = "qx.turbo.enabled";
    // "qx.turbo.rate" (Double): a number within 0.001 of one of rateChoices is
    // used as stored; absent, not a number or any other value reads as 2.
    static constexpr const char* kRateKey = "qx.turbo.rate";
    static constexpr double kDefaultRate = 2.0;

    // The turbo rates offered, in order; the turbo menu and the gesture share it.
    static constexpr std::array<double, 4> rateChoices{2.0, 3.0, 4.0, 5.0};

    static bool enabledSetting(const platform::UserDefaults& defaults = platform::UserDefaults::standard());
    static double rateSetting(const platform::UserDefaults& defaults = platform::UserDefaults::standard());
};
