// The session's decode thread: takes tagged packets from the video packet
// queue in order, feeds them to the session decoder, and hands every picture
// that is still wanted to frame routing. Around that it serves the seek
// handshake with the demux thread (wait until the demux thread finished the
// seek of the current generation, flush before the next packet), the
// end-of-stream drain (once per generation), stale-packet drops by seek
// generation, the catch-up target and the raised priority while a seek is
// served.
//
// Threads: DecodeSignals are atomics written by the seek code (main thread),
// the demux thread and the session start, and read here; every writer whose
// change should end the loop's wait notifies the core's decode condition.
// runDecodeLoop runs on the decode thread only; it is the only caller of the
// decoder while the session runs.
#pragma once

#include "core/queues/BoundedQueue.hpp"
#include "core/queues/QueueRecords.hpp"
#include "core/session/CoreComponents.hpp"
#include "platform/Qos.hpp"
#include "platform/ThreadSafety.hpp"

extern "C" {
#include <libavutil/rational.h>
}

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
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

// Everything the loop reads and drives. References outlive the loop.
struct DecodeLoopEnv {
    std::atomic<bool>& running;
    std::atomic<std::int64_t>& generation;
    const std::atomic<bool>& demuxAtEof;  // the demux thread's end of file (read only)
    DecodeSignals& signals;
    BoundedQueue<TaggedPacket>& packets;
    CoreVideoDecoder* decoder = nullptr;  // null: packets are consumed, no pictures come out
    AVRational timeBase{1, 1000000};
    platform::Mutex& mtx;                 // the loop's sleep only; never held across a decoder call
    platform::ConditionVariable& cv;
    // Frame routing: takes a picture of the given generation (decode thread).
    std::function<void(DecodedVideoOutput&&, std::int64_t generation)> route;
    // Applies a scheduling class to the calling thread (null: none).
    std::function<void(platform::Qos)> applyQos;
    platform::Qos baseQos = platform::Qos::userInitiated;
    std::uint32_t logId = 0;
};

// The thread body; returns when `running` turns false or the packet queue is closed and empty.
void runDecodeLoop(DecodeLoopEnv& env);

}  // namespace qx
