/*
 * Names trial verdicts and decides whether a trial must stop, both directly and as a libavformat
 * callback.
 */
#include "io/TrialTypes.hpp"

#include "platform/Clock.hpp"

#include <iterator>

namespace qxtrial {

namespace {

// Indexed by the numeric value of Verdict, so the order must match the enum.
constexpr const char* kVerdictTexts[] = {"evidence",    "insufficient", "rejected",        "open-failed",
                                         "read-failed", "cancelled",    "budget-exhausted"};

}  // namespace

const char* verdictText(std::uint8_t verdict) {
    return verdict < std::size(kVerdictTexts) ? kVerdictTexts[verdict] : "?";
}

bool InterruptCtx::interrupted() const {
    if (cancelFlag && cancelFlag->load(std::memory_order_acquire)) return true;
    if (cancelQuery && cancelQuery()) return true;
    // Reached last, so the clock is read only when neither flag nor callable has cancelled.
    return deadlineUs > 0 && platform::clock::uptimeMicros() >= deadlineUs;
}

int interruptCallback(void* opaque) {
    return opaque && static_cast<const InterruptCtx*>(opaque)->interrupted() ? 1 : 0;
}

}  // namespace qxtrial
