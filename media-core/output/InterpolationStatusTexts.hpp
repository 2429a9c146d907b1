// The texts frame interpolation shows in the player's interpolation status:
// why it is not running for a frame (the submit policy's codes) and the
// texts with figures (display cadence, memory). From the string tables.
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

}  // namespace qx
