// The texts frame interpolation shows in the player's interpolation status:
// why it is not running for a frame (the submit policy's codes) and the
// texts with figures (display cadence, memory), and the engine build's
// (preparing, failed). From the string tables.
//
// Threads: any.
#pragma once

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
// as the policy's published state).
enum InterpolationEngineStatusCode : int {
    kStatusPreparing = 17,
    kStatusEngineFailed = 22,
};
// Code 17: an engine is being built for the frames' geometry.
std::string preparingStatusText();
// Code 22: the engine could not be built; the error's description ("?" when empty).
std::string engineFailedStatusText(const std::string& description);

}  // namespace qx
