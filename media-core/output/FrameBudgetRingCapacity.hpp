// How much of the machine's memory frame interpolation may hold: the look-
// ahead ring in seconds and frames, and the frame-rate-conversion sessions
// beside it, from physical memory, the frame size and the session count;
// the session cap when memory runs short, the shorter look-ahead under memory
// pressure, the cap of a hot machine, and whether a session count is
// admissible. Pure; QXFrameBudgetGenerator keeps the results.
//
// The budget is min(physical / 4, 12 GiB) less 300 MiB for everything else,
// in signed arithmetic: below about 1.2 GiB of memory it is negative and no
// session count fits (an unsigned difference would wrap to a huge budget).
// Each session works in width x height x 190 bytes; a ring entry counts two
// frames (the source and its synthetic frame).
//
// Threads: any; nothing here keeps state.
#pragma once

#include "platform/ThermalState.hpp"

#include <cstdint>

namespace qx {

inline constexpr std::int64_t kBudgetMaxMemoryBytes = 12'884'901'888;  // 12 GiB
inline constexpr std::int64_t kBudgetReservedBytes = 314'572'800;      // 300 MiB
inline constexpr std::int64_t kBudgetSessionBytesPerPixel = 190;
inline constexpr unsigned kBudgetMaxSessions = 8;
inline constexpr std::uint64_t kBudgetMinRingEntries = 8;

enum BudgetMemoryPressure : std::uint8_t {
    kBudgetPressureNormal = 0,
    kBudgetPressureWarning = 1,
    kBudgetPressureCritical = 2,
};

struct RingCapacityInputs {
    std::uint64_t physicalMemory = 0;
    std::int32_t width = 0, height = 0;  // the media's (or the engine's) frame
    std::uint64_t bytesPerFrame = 0;
    double videoFps = 0.0;  // 24 when not above 1
    double requestedSeconds = 5.0;
    unsigned desiredSessions = 3;
    std::uint8_t pressure = kBudgetPressureNormal;
};

struct RingCapacity {
    bool fits = true;                                        // one session or more leaves the minimum look-ahead
    unsigned sessions = 1;                                   // the most sessions (up to the desired count) that fit
    double lookSeconds = 0.0;                                // the look-ahead they leave, at most the requested one
    double bufferSeconds = 0.0;                              // the look-ahead under the current pressure
    std::uint32_t memoryCap = 0;                             // sessions, 0 = no cap
    std::uint64_t ringCapacityBase = kBudgetMinRingEntries;  // frames of lookSeconds
    std::uint64_t ringCapacity = kBudgetMinRingEntries;      // frames of bufferSeconds
    double requiredGB = 0.0;                                 // GiB one session and the minimum look-ahead need
};

// min(physical / 4, 12 GiB) - 300 MiB; negative on a small machine.
std::int64_t frameBudgetMemoryBytes(std::uint64_t physicalMemory);
// The look-ahead (s) that fits beside k sessions; negative when none does.
double budgetLookAheadSeconds(const RingCapacityInputs& in, unsigned sessions);
// The shortest look-ahead worth interpolating with: min(requested, 1 s).
double budgetMinimumLookAheadSeconds(const RingCapacityInputs& in);
RingCapacity computeRingCapacity(const RingCapacityInputs& in);
// Whether count sessions fit beside the look-ahead now held (bufferSeconds).
bool budgetMemoryAllowsSessions(const RingCapacityInputs& in, unsigned count, double bufferSeconds);
// The lower of the two caps, ignoring zeros; 0 when neither is set.
unsigned budgetHardSessionCap(std::uint32_t thermalCap, std::uint32_t memoryCap);
// No when a hard cap exists below count; else whether memory allows it.
bool budgetSessionsAdmissible(const RingCapacityInputs& in, unsigned count, double bufferSeconds,
                              std::uint32_t thermalCap, std::uint32_t memoryCap);
// Serious: 2 sessions, critical: 1, nominal and fair: no cap (0).
std::uint32_t budgetThermalSessionCap(platform::ThermalState state);

}  // namespace qx
