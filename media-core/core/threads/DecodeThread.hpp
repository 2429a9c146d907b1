// The session's decode thread: takes tagged packets from the video packet
// queue in order, feeds them to the session decoder, and hands every picture
// that is still wanted to frame routing. Around that it serves the seek
// handshake with the demux thread (wait until the demux thread finished the
// seek of the current generation, flush before the next packet), the
// end-of-stream drain (once per generation), stale-packet drops by seek
// generation, the catch-up target and the raised priority while a seek is
// served.
//
// The loop is the video pipeline's (VideoPipeline.hpp; its body is in
// DecodeThread.cpp) and reads the pipeline's own state: its packet queue,
// decoder, sleep and the shared signals.
//
// Threads: DecodeSignals are atomics written by the seek code (main thread),
// the demux thread and the session start, and read by the decode thread;
// every writer whose change should end the loop's wait wakes the pipeline.
#pragma once

#include "platform/Qos.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace qx {

struct DecodeSignals {
    std::atomic<bool> seekPending{false};
    // While a seek is pending, packets and frames of this generation or later are still decoded and delivered.
    std::atomic<std::int64_t> seekBurstBaseGen{0};
    // Generation whose seek the demux thread has finished; no work for a generation before it matches.
    std::atomic<std::int64_t> seekDemuxDoneGen{0};
    std::atomic<bool> flushPending{false};
    // One-shot request to raise the decode thread's priority for a seek.
    std::atomic<bool> seekBoostDecode{false};
    // Target of the current seek in µs (-1 none): pictures before it are not shown.
    std::atomic<std::int64_t> catchUpTargetUs{-1};
    // No quick preview picture is (any longer) wanted for the current seek.
    std::atomic<bool> seekFlashDone{true};
    std::atomic<bool> firstFramePending{false};
    std::atomic<bool> seekFramePending{false};
    std::atomic<std::int64_t> eofDrainedGen{-1};
    std::atomic<std::int32_t> decErrStreak{0};

    // Session start, before the decode thread exists.
    void resetForSession(std::int64_t generation);
};

// The thread's scheduling class from the value of QX_SW_QOS (null: unset).
platform::Qos decodeQosFromSetting(const std::optional<std::string>& value);

}  // namespace qx
