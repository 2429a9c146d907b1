/*
 * Divides a memory budget between conversion sessions and the look-ahead ring.
 * budgetLookAheadSeconds turns what a session count leaves over into seconds, and both
 * computeRingCapacity and budgetMemoryAllowsSessions step the count down until that reaches the
 * minimum. The first makes a plan; the second answers for a count and a buffer already held, so
 * both must share the same minimum, pressure rule and session limit to agree.
 * budgetSessionsAdmissible checks the thermal and memory caps before asking the second.
 */
#include "output/FrameBudgetRingCapacity.hpp"

#include <algorithm>
#include <cmath>

namespace qx {

namespace {

double fpsOf(const RingCapacityInputs& in) { return in.videoFps > 1.0 ? in.videoFps : 24.0; }

double sessionBytes(const RingCapacityInputs& in) {
    return static_cast<double>(std::max(in.width, 1)) * static_cast<double>(std::max(in.height, 1)) *
           static_cast<double>(kBudgetSessionBytesPerPixel);
}

std::uint64_t framesOf(double fps, double seconds) {
    // Negative seconds become 0 because converting a negative double to an unsigned integer is
    // undefined. The floor applies afterwards: 24 fps for 0.2 s gives ceil(4.8) = 5 frames, raised
    // to 8.
    const double frames = std::ceil(fps * std::max(seconds, 0.0));
    return std::max<std::uint64_t>(static_cast<std::uint64_t>(frames), kBudgetMinRingEntries);
}

// The look-ahead allowed under pressure for a look that fits.
double underPressure(const RingCapacityInputs& in, double look) {
    const double minimum = budgetMinimumLookAheadSeconds(in);
    switch (in.pressure) {
    case kBudgetPressureNormal: return look;
    // With a 1 s minimum, a 5 s look shrinks to 3 s, while a 1.2 s look would drop to 0.72 s and
    // is held at 1 s.
    case kBudgetPressureWarning: return std::max(minimum, 0.6 * look);
    default: return minimum;
    }
}

}  // namespace

std::int64_t frameBudgetMemoryBytes(std::uint64_t physicalMemory) {
    const auto quarter = static_cast<std::int64_t>(std::min<std::uint64_t>(physicalMemory / 4, kBudgetMaxMemoryBytes));
    return quarter - kBudgetReservedBytes;
}

double budgetLookAheadSeconds(const RingCapacityInputs& in, unsigned sessions) {
    const double budget = static_cast<double>(frameBudgetMemoryBytes(in.physicalMemory));
    const double entryBytes = 2.0 * static_cast<double>(std::max<std::uint64_t>(in.bytesPerFrame, 1));
    return (budget - static_cast<double>(sessions) * sessionBytes(in)) / entryBytes / fpsOf(in);
}

double budgetMinimumLookAheadSeconds(const RingCapacityInputs& in) { return std::min(in.requestedSeconds, 1.0); }

RingCapacity computeRingCapacity(const RingCapacityInputs& in) {
    RingCapacity r;
    const double fps = fpsOf(in);
    const double minimum = budgetMinimumLookAheadSeconds(in);
    const unsigned desired = std::max(in.desiredSessions, 1u);
    unsigned k = std::min(desired, kBudgetMaxSessions);
    while (k > 1 && budgetLookAheadSeconds(in, k) < minimum) --k;
    double look = minimum;
    // The loop stops at one session without testing it, so the fit has to be checked here.
    if (budgetLookAheadSeconds(in, k) >= minimum) {
        r.fits = true;
        look = std::min(in.requestedSeconds, budgetLookAheadSeconds(in, k));
    } else {
        r.fits = false;
        k = 1;
    }
    r.sessions = k;
    r.lookSeconds = look;
    r.requiredGB = (sessionBytes(in) + static_cast<double>(kBudgetReservedBytes) +
                    fps * 2.0 * static_cast<double>(in.bytesPerFrame) * minimum) /
                   1073741824.0;
    r.bufferSeconds = underPressure(in, look);
    // A plan that grants the full desired count reports 0, meaning no cap. Ten desired sessions
    // report 8 even with memory for all of them.
    r.memoryCap = in.pressure == kBudgetPressureCritical ? 1u : (k < in.desiredSessions ? k : 0u);
    r.ringCapacityBase = framesOf(fps, look);
    r.ringCapacity = framesOf(fps, r.bufferSeconds);
    return r;
}

bool budgetMemoryAllowsSessions(const RingCapacityInputs& in, unsigned count, double bufferSeconds) {
    if (count == 0) return true;
    const double minimum = budgetMinimumLookAheadSeconds(in);
    unsigned l = std::min(count, kBudgetMaxSessions);
    while (l > 0 && budgetLookAheadSeconds(in, l) < minimum) --l;
    if (l == 0) return false;
    const unsigned found = in.pressure == kBudgetPressureCritical ? 1u : l;
    if (found < count) return false;
    // Here l equals count, so the allowance is for exactly the sessions asked about. Under warning
    // pressure, with 5 s requested and room for it, a ring still holding 5 s is refused because
    // only 3 s is allowed.
    const double allowed = underPressure(in, std::min(in.requestedSeconds, budgetLookAheadSeconds(in, l)));
    return bufferSeconds <= allowed + 0.000001;
}

unsigned budgetHardSessionCap(std::uint32_t thermalCap, std::uint32_t memoryCap) {
    if (thermalCap == 0) return memoryCap;
    if (memoryCap == 0) return thermalCap;
    return std::min(thermalCap, memoryCap);
}

bool budgetSessionsAdmissible(const RingCapacityInputs& in, unsigned count, double bufferSeconds,
                              std::uint32_t thermalCap, std::uint32_t memoryCap) {
    const unsigned cap = budgetHardSessionCap(thermalCap, memoryCap);
    if (cap != 0 && cap < count) return false;
    return budgetMemoryAllowsSessions(in, count, bufferSeconds);
}

std::uint32_t budgetThermalSessionCap(platform::ThermalState state) {
    switch (state) {
    case platform::ThermalState::serious: return 2;
    case platform::ThermalState::critical: return 1;
    default: return 0;
    }
}

}  // namespace qx
