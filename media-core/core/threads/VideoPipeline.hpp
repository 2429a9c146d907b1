// qx::VideoPipeline: the session's video side as one component. It owns the
// video packet queue, the frame queue with its share of the process's frame
// budget, the video decoder, the decode thread and the thread's sleep, which
// runs the decode loop (DecodeThread.hpp) and routes its pictures into the
// frame queue (FrameRouting.hpp).
//
// Threads: built and reset on the main thread or by a session start (under
// the core's lifecycle lock, before any pipeline thread exists). The decoder
// belongs to the open queue while a preparation builds it, then to the decode
// thread from `start` until `stop` joins it (checked by owner()); the main
// thread only asks it what it is (its backend). The packet queue is the demux
// thread's way in, the frame queue the render tick's way out; seeks and stops
// drain both on the main thread, where the presentation record lives too. wake() may be called from any thread: the
// mutex guards no data, it only orders a signal against the loop's sleep.
#pragma once

#include "core/queues/BoundedQueue.hpp"
#include "core/queues/QueueRecords.hpp"
#include "core/session/CoreComponents.hpp"
#include "core/session/SharedSignals.hpp"
#include "core/threads/FramePresentation.hpp"
#include "core/threads/ThreadOwner.hpp"
#include "platform/Qos.hpp"
#include "platform/ThreadSafety.hpp"

extern "C" {
#include <libavutil/rational.h>
}

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace qx {

class VideoPipeline {
public:
    VideoPipeline(std::uint32_t logId, SharedSignals& signals, std::size_t initialPacketCapacity,
                  std::size_t initialFrameCapacity);
    // Gives the frame queue's budget back.
    ~VideoPipeline();
    VideoPipeline(const VideoPipeline&) = delete;
    VideoPipeline& operator=(const VideoPipeline&) = delete;

    // What one session's decode thread decodes.
    struct SessionStart {
        AVRational timeBase{1, 1000000};
        const std::atomic<bool>* demuxAtEof = nullptr;  // the demux thread's end of file
        // After a picture was queued (decode thread): the main-thread wake-up.
        std::function<void()> frameQueued;
        std::shared_ptr<void> keepAlive;  // held by the thread for its whole run
    };

    // Session start (before the threads exist): the counter, the warm-up
    // mark and the thread's scheduling class (from QX_SW_QOS).
    void resetForSession();
    // Session start: starts the decode thread, which takes the decoder over.
    // Needs a decoder and the demux thread's end-of-file flag.
    void start(SessionStart session);
    // Once the running flag fell, the waiters were woken and the queues
    // closed: joins the thread and takes the decoder back.
    void stop();

    // --- the decoder (open queue while preparing; the decode thread while the session runs) ---
    void adoptDecoder(std::unique_ptr<CoreVideoDecoder> decoder) { decoder_ = std::move(decoder); }
    CoreVideoDecoder* decoder() const { return decoder_.get(); }
    // Shuts the decoder down; it stays until released (the next preparation).
    void shutdownDecoder() {
        if (decoder_) decoder_->shutdown();
    }
    void shutdownAndReleaseDecoder() {
        shutdownDecoder();
        decoder_.reset();
    }
    // Open queue: the hardware decoder's warm-up key of this open's stream.
    void setWarmUpKey(std::uint64_t key) { warmUpKey_ = key; }
    std::uint64_t warmUpKey() const { return warmUpKey_; }

    // --- queues -----------------------------------------------------------------------------
    BoundedQueue<TaggedPacket>& packets() { return packets_; }
    const BoundedQueue<TaggedPacket>& packets() const { return packets_; }
    BoundedQueue<DecodedFrame>& frames() { return frames_; }
    const BoundedQueue<DecodedFrame>& frames() const { return frames_; }
    // Session start: sizes the frame queue within the process's frame budget
    // (bytes per frame of this stream), in place (the render tick may hold a
    // reference to it, and it is empty between sessions); true when its
    // capacity changed to what was granted.
    bool sizeFramesWithinBudget(int wanted, std::int64_t bytesPerFrame, int minimum);
    // Stop: the frame queue's share of the budget goes back.
    void releaseFrameBudget();

    // Wakes the decode thread waiting for packets or a seek's signals (any thread).
    void wake() EXCLUDES(mtx_);
    // Wakes it without ordering against its sleep (the demux thread's push of
    // a packet into a non-empty queue: the thread is not asleep on an empty one).
    void notifyWithoutLock() { cv_.notifyAll(); }
    // Pictures decoded in this session (any thread).
    std::int64_t decodedFrames() const { return decodedFrames_.load(); }

    // Main thread: the presentation record of the given open, made on first
    // need with the renderer and started over when the open generation moved.
    FramePresenter& presenter(const std::shared_ptr<CoreRenderer>& renderer, std::int64_t openGeneration);

    // Tests: the decode thread's hold on the decoder.
    const ThreadOwner& ownerForTesting() const { return owner_; }

private:
    void run(SessionStart session);

    const std::uint32_t logId_;
    SharedSignals& signals_;
    BoundedQueue<TaggedPacket> packets_;
    BoundedQueue<DecodedFrame> frames_;
    std::int64_t frameBudgetClaimBytes_ = 0;  // main thread and session start
    std::unique_ptr<CoreVideoDecoder> decoder_;
    std::uint64_t warmUpKey_ = 0;             // open queue, then the decode thread
    bool warmUpMarked_ = false;               // decode thread
    platform::Qos baseQos_ = platform::Qos::userInitiated;  // session start, then the decode thread
    std::atomic<std::int64_t> decodedFrames_{0};
    // The loop's sleep only; never held across a decoder call.
    platform::Mutex mtx_;
    platform::ConditionVariable cv_;
    ThreadOwner owner_;
    std::thread thread_;
    std::unique_ptr<FramePresenter> presenter_;  // main thread
    std::int64_t presenterOpenGeneration_ = -1;  // main thread
};

}  // namespace qx
