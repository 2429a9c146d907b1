// How many frame-rate-conversion sessions give the most pairs per second on
// this machine, for this frame size: measured while the video plays. Session
// counts are tried one after another; each is measured in a window where the
// engine is the bottleneck (enough pairs, and submissions that found every
// session busy); the best count is kept and stored in the user defaults per
// size class, machine model and system version, so the next engine for the
// same key only verifies the stored throughput. A short re-test around the
// current count (hill climb) is started by the session governor.
//
// The state below is the generator's (guarded by its lock); every step takes
// the time as an argument, so the rules run on any clock. The generator
// queries and resizes the engine with its lock released, as the outcomes ask.
//
// Threads: the owner's lock.
#pragma once

#include "platform/DefaultsValue.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qx {

struct QXBudgetCalibSample {
    std::uint32_t sessions = 0;
    double pairsPerSec = 0.0;
};

enum BudgetCalibMode : std::int32_t {
    kCalibNone = 0,
    kCalibFull = 1,
    kCalibVerify = 2,
    kCalibHill = 3,
};

inline constexpr const char* kBudgetCalibKeyFormat = "dev.brimloplayer.frc.calib.%s.%s.%ld.%ld";
inline constexpr double kBudgetCalibBuildWarmSec = 8.0;
inline constexpr double kBudgetCalibTrialWarmSec = 1.5;
inline constexpr std::int64_t kBudgetCalibLimitUs = 120'000'000;
inline constexpr std::uint64_t kBudgetCalibMinPairs = 40;
inline constexpr std::uint64_t kBudgetCalibMinSaturated = 32;

// "sd" below 1,800,000 pixels, "1080" below 6,000,000, else "4k".
const char* budgetCalibSizeClass(std::uint32_t width, std::uint32_t height);
std::string budgetCalibKey(std::uint32_t width, std::uint32_t height, const std::string& model, long major, long minor);

// How an engine build starts calibrating: verify a stored count of 1 to 8,
// else a full search from 3 sessions.
struct BudgetCalibStart {
    std::int32_t mode = kCalibFull;
    unsigned sessions = 3;
    double persistedTp = 0.0;
};
BudgetCalibStart budgetCalibStartFromStored(const std::optional<platform::DefaultsValue::Dictionary>& stored);
platform::DefaultsValue::Dictionary budgetCalibRecord(unsigned sessions, double pairsPerSec, double latencyMs);

// The best sample in the order measured (ignoring throughputs of 0 or
// below): fewer sessions win unless more bring over 10 %; -1 when none.
std::ptrdiff_t budgetBestCalibSample(const std::vector<QXBudgetCalibSample>& samples);

struct QXBudgetCalibration {
    using Admissible = std::function<bool(unsigned)>;

    bool calibrating = false;
    std::uint32_t trial = 0;
    std::uint64_t saturated = 0;  // submissions that found every session busy, this window
    std::int64_t startUs = 0;
    bool windowOpen = false;
    std::int64_t gen = 0;  // the seek generation the window opened in
    std::string key;       // empty: nothing is stored
    std::uint32_t calibratedSessions = 0;
    std::int32_t mode = kCalibNone;
    std::vector<std::uint32_t> queue;  // counts still to try, the trial first
    std::vector<QXBudgetCalibSample> samples;
    double persistedTp = 0.0;
    double latencySec = 0.0;  // the engine's latency when the last calibration ended
    std::int64_t warmUntilUs = 0;
    bool disturbed = false;  // a burst of late drops spoilt the window

    void begin(std::int32_t mode, unsigned sessions, double persistedTp, double warmSec, std::int64_t nowUs,
               const Admissible& admissible);
    // Engine teardown: no calibration runs without an engine.
    void end();

    // Steps 1 to 3 of a calibration step: what the window does now.
    enum class Poll {
        idle,              // not calibrating
        warming,           // wait
        opened,            // the window opened: reset the engine's throughput window
        restarted,         // a seek: the window starts again (reset it)
        restartedByBurst,  // late drops: the window starts again (reset it)
        measure,           // read the engine's window and conclude
    };
    Poll poll(std::int64_t nowUs, bool ringNearlyFull, std::int64_t liveGeneration);

    struct Window {
        std::uint64_t pairs = 0;
        double pairsPerSec = 0.0;
        double latencySec = 0.0;
    };
    struct Outcome {
        enum Kind { keepMeasuring, nextTrial, finished } kind = keepMeasuring;
        bool valid = false;        // the window counted as a sample
        bool deviated = false;     // a verification that failed: full search
        unsigned sessions = 0;     // the trial to set (nextTrial) or the result (finished)
        double pairsPerSec = 0.0;  // the result's throughput (finished; 0: nothing to store)
        double latencySec = 0.0;
        bool store = false;  // finished with a key and a throughput
    };
    // Steps 4 to 10, with the engine's window read.
    Outcome conclude(std::int64_t nowUs, const Window& window, const Admissible& admissible);
    // The engine refused a trial's count: calibration ends without a result.
    void abandon(unsigned engineSessions);
    // A hard cap below the trial: the trial starts again at the cap.
    void restartAtCap(unsigned cap, std::int64_t nowUs);

    // "done(R)", or "full:3(warm)", "verify:2", "hill:4" ...
    std::string description() const;
};

}  // namespace qx
