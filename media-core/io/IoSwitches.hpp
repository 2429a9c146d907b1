// Environment switches of the file I/O layer, each read once per process.
#pragma once

#include <cstdint>
#include <optional>

namespace qx {

// QX_DEBUG present.
bool qxDebugEnabled();

// AVIO buffer size: 256 KiB, or QX_IO_BUFKB KiB when that is within 4..4096.
int qxIoBufferBytes();

// QX_IO_INLINE set to a non-empty value other than "0": no reader thread.
bool qxIoInline();

// Debug stall injection (only in debug mode): QX_IO_STALL "period,duration" in
// milliseconds, active when period >= 0 and duration >= 1; QX_IO_STALL_HARD
// turns the stall into an uninterruptible sleep before the read itself.
struct IoStallConfig {
    std::int64_t periodMs = -1;
    std::int64_t durationMs = 0;
    bool hard = false;
    bool active() const { return periodMs >= 0 && durationMs >= 1; }
};
IoStallConfig qxIoStallConfig();

// QX_IO_STALL_AUX: a sleep in milliseconds before the first chunk of every
// positional read of the auxiliary readers (negative counts as 0).
std::int64_t qxAuxStallMs();

// Tests replace the stall switches without touching the environment; nullopt
// restores the environment's values. Set before the reads it should affect.
void setIoStallConfigForTesting(std::optional<IoStallConfig> config);

}  // namespace qx
