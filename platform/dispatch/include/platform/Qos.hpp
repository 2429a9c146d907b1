// Quality-of-service classes of work. On Linux a class becomes a nice value
// of the thread running the work; raising priority above the process's own
// usually needs privileges and its failure is ignored (the work still runs).
#pragma once

namespace platform {

enum class Qos {
    userInteractive,  // the render tick's helpers, input response
    userInitiated,    // work the user waits for (opening a file)
    standard,         // the system's default class
    utility,          // long-running work the user knows about (thumbnails, scans)
    background,       // work nobody waits for (warm-ups, cache upkeep)
};

constexpr int kQosCount = 5;

// Nice offset relative to the process's base nice value.
constexpr int niceOffset(Qos qos) {
    switch (qos) {
        case Qos::userInteractive: return -4;
        case Qos::userInitiated: return -2;
        case Qos::standard: return 0;
        case Qos::utility: return 4;
        case Qos::background: return 10;
    }
    return 0;
}

// The numeric class values some switches and logs use (33, 25, 21, 17, 9);
// anything else maps to the nearest class at or below it, values under 9 to
// background.
constexpr Qos qosFromClassValue(int value) {
    if (value >= 33) return Qos::userInteractive;
    if (value >= 25) return Qos::userInitiated;
    if (value >= 21) return Qos::standard;
    if (value >= 17) return Qos::utility;
    return Qos::background;
}

const char* qosName(Qos qos);

}  // namespace platform
