// The texts frame interpolation shows in the player's interpolation status:
// why it is not running for a frame (the submit policy's codes) and the
// texts with figures (display cadence, memory), the engine build's
// (preparing, failed), and how well it runs (buffering, active); and the
// status step that picks between the last two after each tick. From the
// string tables.
//
// Threads: any.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qx {

// The text of the policy codes 1, 2, 3, 4, 5, 7, 8, 14, 15 and 20; none for
// any other code (those texts carry figures, or are not the policy's).
std::optional<std::string> QXFrameGeneratorLocalizedPolicyStatus(int code);
// Code 6: the display's refresh ceiling and the frame rate interpolation would need.
std::string displayCadenceStatusText(double displayMaximumFPS, double neededFPS);
// Code 21: the memory the smallest working set needs, in GiB.
std::string memoryStatusText(double requiredGB);

// The codes of the engine build's statuses (published as they stand, never
// as the policy's published state) and of the status step's.
enum InterpolationEngineStatusCode : int {
    kStatusNone = -1,  // the generator's status withdrawn (its engine torn down)
    kStatusActive = 0,
    kStatusPreparing = 17,
    kStatusBuffering = 17,
    kStatusEngineFailed = 22,
    kStatusCannotKeepUp = 23,
};
// Code 23: interpolation was turned off because this computer could not keep
// up (pairs delayed drawing); it stays off until the person turns it on.
std::string cannotKeepUpStatusText();
// Code kStatusNone: the session start's text, shown once the engine is gone
// (waiting for suitable frames while interpolation is on, else off).
std::string withdrawnStatusText(bool on);
// Code 17: an engine is being built for the frames' geometry.
std::string preparingStatusText();
// Code 22: the engine could not be built; the error's description ("?" when empty).
std::string engineFailedStatusText(const std::string& description);

// Code 17 while the look-ahead fills for the first time: how full, in percent.
std::string bufferingStatusText(long fillPercent);
// Code 0: the engine's frame size, the share of frames interpolated (a
// multiple of 5), the look-ahead in seconds and the sessions (0 without engine).
std::string activeStatusText(std::uint32_t width, std::uint32_t height, long coveragePercent, double lookAheadSeconds,
                             unsigned sessions);
// covered / window in percent, rounded to a multiple of 5 (0 for an empty window).
long coveragePercentShown(std::size_t covered, std::size_t window);
// round(size / capacity x 100); 0 for capacity 0.
long ringFillPercent(std::size_t size, std::uint64_t capacity);

// What the status step looks at, after a tick.
struct InterpolationStatusInputs {
    std::int64_t nowUs = 0;
    bool lastSubmitTaken = false;  // the last frame went into the ring
    bool ringNearlyFull = false;
    bool chainEnded = false;  // the pair chain was broken since the media started
    bool paused = false;
    std::size_t ringSize = 0;
    std::uint64_t ringCapacity = 0;
    std::size_t covered = 0, coverageWindow = 0;
    std::uint32_t engineWidth = 0, engineHeight = 0;
    double bufferSeconds = 0.0;
    unsigned sessions = 0;
};
struct InterpolationStatus {
    std::string text;
    bool active = false;
    int code = 0;
    bool operator==(const InterpolationStatus&) const = default;
};
// At most once a second while frames go into the ring: the buffering text
// until the look-ahead has filled once (nearly full, a broken chain, or
// frames held while paused: filledOnce is set), then the active text. None
// when it is not time; the caller publishes only what differs from the last.
std::optional<InterpolationStatus> interpolationStatusStep(const InterpolationStatusInputs& in,
                                                           std::int64_t& lastStatusUs, bool& filledOnce);

}  // namespace qx
