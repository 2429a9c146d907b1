// The scripted self-test hooks as data: from the environment of a scripted
// run, the file just opened and its duration, the list of actions with the
// time each runs (counted from the install, which follows the open). The
// core's installer (PlayerCoreAutomationHooks.cpp) runs them; this part only
// decides, so tests pass a map for the environment.
//
// Numbers are read strictly: a field must be a whole decimal number (integer
// fields) or a finite decimal number (other fields), with nothing after it.
// A variable with a field that is not, or whose value lies outside the range
// below, does nothing; items of a list are judged one by one. The documented
// clamps stay (counts, periods, the step driver's start, count and interval).
// Outside automation mode no variable is read at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qx {

enum class AutomationActionKind {
    XdrEnabled,       // flag
    CropAspect,       // value
    ForcedAspect,     // value
    PictureTest,      // the picture settings of QX_PICTEST
    PictureTestShot,  // its information line and screenshot to kPictureTestShotPath
    SubtitleFile,     // path
    TrackScript,      // step 1..7
    SeekDragSeek,     // value: the target
    SeekDragReport,
    SeekEnd,          // value: the duration at install
    AutoSeek,         // value: the target
    AutoSeekReport,   // value: the target
    BenchSeek,        // value: the target, value2: the time of the item
    HoverHint,        // value: the target
    AutoShot,         // path
    RenderShot,       // path
    LoopAB,
    SequentialSeeks,
    SequentialSeeksReport,
    Seek2First,       // value: the target
    Seek2Second,      // value: the target
    BurstSeek,        // step: 0..7
    StepSimPause,
    StepSimStep,      // step: k (1..count), direction
    AutoRate,         // value: the rate; flag: from a list (logged)
    SequentialOpen,   // path: the opened path
    SequentialOpen2,  // path
    AutoPause,
    AutoPlay,
};

struct AutomationAction {
    AutomationActionKind kind = AutomationActionKind::XdrEnabled;
    // From the install; an immediate action (zero, immediate set) runs during it.
    std::chrono::milliseconds at{0};
    bool immediate = false;
    double value = 0;
    double value2 = 0;
    int step = 0;
    int direction = 1;
    bool flag = false;
    std::string path;
};

enum class AutomationTimerKind {
    Scrub,      // tick i: seekTo start + step × i, coarse, forward when set
    Thumbnail,  // tick i: cancel the preview when every > 0 and i % every == every - 1, else request it
};

// A repeating timer: first fire at firstAt, then every period; ticks 0 to ticks - 1.
struct AutomationTimer {
    AutomationTimerKind kind = AutomationTimerKind::Scrub;
    int ticks = 0;
    std::chrono::milliseconds firstAt{2000};
    std::chrono::milliseconds period{0};
    double start = 0, step = 0;
    bool forward = false;
    int every = 0;
};

struct AutomationSchedule {
    std::vector<AutomationAction> actions;  // in the order the variables are processed
    std::vector<AutomationTimer> timers;
    bool uiSeekDriver = false;
    bool empty() const { return actions.empty() && timers.empty() && !uiSeekDriver; }
};

// The value of an environment variable, none when absent.
using AutomationEnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The fixed file of QX_PICTEST's screenshot.
inline constexpr const char* kPictureTestShotPath = "/tmp/qx_shot.png";

// Limits of the values read (beyond them a variable or list item does nothing).
inline constexpr double kAutomationMaxDelaySeconds = 86400.0;      // a time or start of a hook
inline constexpr double kAutomationMaxMediaSeconds = 1e9;          // a seek target, start or step
inline constexpr double kAutomationMaxAspect = 1000.0;             // a crop or forced aspect
// Clamps kept from the hooks' contract.
inline constexpr int kScrubMaxTicks = 200;
inline constexpr int kThumbnailMaxTicks = 400;
inline constexpr int kRepeatMinPeriodMs = 20;
inline constexpr int kStepSimMaxCount = 400;
inline constexpr int kStepSimMinIntervalMs = 10;

AutomationSchedule buildAutomationSchedule(bool automationMode, const AutomationEnvLookup& env,
                                           const std::string& openedPath, double durationSeconds);

// The process environment as a lookup.
AutomationEnvLookup processEnvironmentLookup();

// Strict readers (exposed for tests): surrounding blanks allowed, nothing else.
std::optional<double> parseAutomationNumber(const std::string& text);
std::optional<std::int64_t> parseAutomationInteger(const std::string& text);

}  // namespace qx
