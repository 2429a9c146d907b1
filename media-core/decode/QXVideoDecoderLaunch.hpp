// The launch warm-up of the hardware-path decoder: process-wide flags shared
// with the player core, and the warm-up task itself.
//
// Threads: the flags are atomics, read and written from any thread.
#pragma once

#include <atomic>
#include <functional>

namespace qx {

// Set by whichever warm-up starts first (QXPrewarmVideoDecoders or the
// player core's own); never cleared in production.
std::atomic<bool>& videoDecoderWarmupClaimed();
// Set by the player core (release store) when an open begins; never cleared
// in production. A warm-up stops as soon as it sees it.
std::atomic<bool>& videoDecoderOpenBegun();
// Claims the warm-up: true for the first caller in the process.
bool claimVideoDecoderWarmup();
// The warm-up task: H.264, then HEVC, each only while no open has begun.
// warmOne defaults to QXVideoDecoder::warmUpDecoderForCodecID.
void runVideoDecoderWarmup(const std::function<void(int codecId)>& warmOne = {});
// Tests only: both flags back to false.
void resetVideoDecoderLaunchFlagsForTesting();

}  // namespace qx
