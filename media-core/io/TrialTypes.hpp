// The shared vocabulary of trial decodes of candidate repairs: the limits of
// one trial (Budget), what it counted and how it ended (Stats with a Verdict),
// and how it is cancelled (InterruptCtx). Used by the packet loop
// qxtrial::forEachPacket, by qxtrial::SourceInput and by the player core's
// private trials and searches.
//
// Plain values, copied freely. An InterruptCtx is owned by the trial's caller
// and must outlive every libavformat context it is attached to; interrupted()
// may be called from any thread (the flag is read with acquire ordering).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace qxtrial {

// How a trial ended. The texts are those of verdictText.
enum class Verdict : std::uint8_t {
    evidence = 0,
    insufficient = 1,
    rejected = 2,
    openFailed = 3,
    readFailed = 4,
    cancelled = 5,
    budgetExhausted = 6,
};

// "evidence", "insufficient", "rejected", "open-failed", "read-failed",
// "cancelled", "budget-exhausted"; any other value gives "?".
const char* verdictText(std::uint8_t verdict);
// What callers print for a trial that never started (not a verdict value).
inline constexpr const char* kNotRunText = "not-run";

// Limits of one packet loop. Each maximum ends the loop when reached.
struct Budget {
    std::int32_t maxStreamPackets = 0;  // packets of the trial's stream: reaching it ends the loop successfully
    std::int32_t maxPackets = 0;        // packets of all streams
    std::int64_t maxBytes = 0;          // sum of packet sizes, all streams
    std::int64_t maxMicros = 0;         // monotonic wall time since the loop began
};

// A fresh record is all zero with verdict "insufficient". samples,
// cleanSamples, frames, badFrames and sendErrors belong to the trial that uses
// the record; forEachPacket fills the rest and the verdicts of reading.
struct Stats {
    std::int64_t samples = 0;       // audio samples decoded (audio trials)
    std::int64_t cleanSamples = 0;  // audio samples of frames without damage
    std::int32_t frames = 0;        // frames received from the decoder
    std::int32_t badFrames = 0;     // frames the decoder marked as damaged
    std::int32_t sendErrors = 0;    // packets the decoder refused
    std::int32_t streamPackets = 0;
    std::int32_t packets = 0;
    std::int64_t bytes = 0;
    std::int64_t elapsedUs = 0;
    std::uint8_t verdict = static_cast<std::uint8_t>(Verdict::insufficient);

    void setVerdict(Verdict v) { verdict = static_cast<std::uint8_t>(v); }
    bool is(Verdict v) const { return verdict == static_cast<std::uint8_t>(v); }
};

// Cancellation by a caller-owned flag, a callable and a deadline.
struct InterruptCtx {
    const std::atomic<bool>* cancelFlag = nullptr;  // may be null
    std::function<bool()> cancelQuery;              // may be empty
    std::int64_t deadlineUs = 0;                    // monotonic µs; 0 or less: none

    // True when the flag is set, else when the callable answers true, else
    // when a deadline is set and has been reached.
    bool interrupted() const;
};

// libavformat interrupt callback: opaque is an InterruptCtx (or null: never
// interrupted). installInterrupt (TrialPacketLoop.hpp) attaches it.
int interruptCallback(void* opaque);

class SourceInput;  // libavformat I/O over a read source view (SourceInput.hpp)

}  // namespace qxtrial
