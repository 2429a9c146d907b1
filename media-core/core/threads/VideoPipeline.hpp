// qx::VideoPipeline: the session's video side as one component. It owns the
// video packet queue, the frame queue with its share of the process's frame
// budget, the video decoder, the decode thread and the thread's sleep, which
// runs the decode loop (DecodeThread.hpp, DecodeThread.cpp) over that state
// and routes its pictures into the frame queue (FrameRouting.hpp).
//
// Threads: built and reset on the main thread or by a session start (under
// the core's lifecycle lock, before any pipeline thread exists). The decoder
// belongs to the open queue while a preparation builds it, then to the decode
// thread from `start` until `stop` joins it (every entry checks the decode
// thread's hold); the main thread reads only the backend it publishes. The packet queue is the demux
// thread's way in, the frame queue the render tick's way out; seeks and stops
// drain both on the main thread, where the presentation record lives too. wake() may be called from any thread: the
// mutex guards no data, it only orders a signal against the loop's sleep.
#pragma once

#include "core/queues/BoundedQueue.hpp"
#include "core/queues/QueueRecords.hpp"
#include "core/session/CoreComponents.hpp"
#include "core/session/SharedSignals.hpp"
#include "core/threads/DecodeThread.hpp"
#include "core/threads/FramePresentation.hpp"
#include "core/threads/FrameRouting.hpp"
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

// What the render tick's frame selection asks of the rest of the core (main thread).
class SteadySelectionClient {
public:
    // The head frame lies too far ahead of the clock: true when the clock
    // jumped to it (the frame is then due and judged again).
    virtual bool reanchorClockToQueueHead(std::int64_t headPtsUs, std::int64_t clockUs, std::int64_t generation) = 0;
    // A frame reached the current seek's display target (which it clears).
    virtual void seekDisplayTargetReached(std::int64_t ptsUs) = 0;
    // An earlier candidate was replaced by a later due frame and is never shown.
    virtual void lateFrameDropped(std::int64_t droppedPtsUs, std::int64_t takenPtsUs, std::int64_t presentUs,
                                  std::size_t queued) = 0;

protected:
    ~SteadySelectionClient() = default;
};

// What a queued picture asks of the coordinator (main thread; the pipeline
// posts one attempt at a time of each kind).
class QueuedPictureClient {
public:
    // The session's first picture is queued: it goes on screen now.
    virtual void tryPresentFirstFrame() = 0;
    // A pending seek's picture is queued: it shows as the seek's preview.
    virtual void tryPresentSeekFrame() = 0;

protected:
    ~QueuedPictureClient() = default;
};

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
        // Told on the main thread after a picture was queued while the first
        // picture or a seek's is pending; lives as long as keepAlive (null: none told).
        QueuedPictureClient* pictures = nullptr;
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
    // Each entry checks the decode thread's hold while it runs.
    void adoptDecoder(std::unique_ptr<CoreVideoDecoder> decoder) {
        owner_.check("VideoPipeline::adoptDecoder");
        decoder_ = std::move(decoder);
        backend_.store(decoder_ ? static_cast<int>(decoder_->decodingBackend()) : -1, std::memory_order_release);
    }
    CoreVideoDecoder* decoder() const {
        owner_.check("VideoPipeline::decoder");
        return decoder_.get();
    }
    // The adopted decoder's decodingBackend() (-1: none), published for any thread.
    int decoderBackend() const { return backend_.load(std::memory_order_acquire); }
    // Shuts the decoder down; it stays until released (the next preparation).
    void shutdownDecoder() {
        owner_.check("VideoPipeline::shutdownDecoder");
        if (decoder_) decoder_->shutdown();
    }
    void shutdownAndReleaseDecoder() {
        shutdownDecoder();
        decoder_.reset();
        backend_.store(-1, std::memory_order_release);
    }
    // Open queue: the hardware decoder's warm-up key of this open's stream.
    void setWarmUpKey(std::uint64_t key) {
        owner_.check("VideoPipeline::setWarmUpKey");
        warmUpKey_ = key;
    }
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

    // --- the render tick's frame selection (main thread; SteadyFrameSelection.cpp) ---------
    struct SteadySelection {
        std::int64_t generation = 0;  // the seek generation the tick shows
        bool enforceSynthetic = false;  // interpolation state and epoch come with the motion path
        double displayFps = 60.0;       // the display's refresh rate
    };
    // Takes the frame due at presentUs off the head of queue (the frame queue,
    // or the interpolation path's); ownership of its buffer passes to out.
    // Judges the head until it must wait; a later due frame replaces an
    // earlier candidate. presentUs and mediaNowUs move when the clock jumps to
    // a head frame. Reads the seek's display target before each judgement:
    // the frame that reaches it clears it through the client.
    bool selectSteadyFrame(DecodedFrame& out, BoundedQueue<DecodedFrame>& queue, const SteadySelection& in,
                           SteadySelectionClient& client, std::int64_t& presentUs, std::int64_t& mediaNowUs);
    // The display target of the current seek in µs (-1 none): the selection
    // drops frames before it. Written by seeks, the session start, a stop and
    // the frame that reaches it (main thread) and by the demux thread's seek
    // serving; read anywhere.
    void setSeekDisplayTargetUs(std::int64_t us) { seekDisplayTargetUs_.store(us); }
    std::int64_t seekDisplayTargetUs() const { return seekDisplayTargetUs_.load(); }
    // Frames the selection replaced by a later due one (any thread).
    std::int64_t lateDroppedFrames() const { return lateDroppedFrames_.load(); }

    // Main thread: the presentation record of the given open, made on first
    // need with the renderer and started over when the open generation moved.
    FramePresenter& presenter(const std::shared_ptr<CoreRenderer>& renderer, std::int64_t openGeneration);

    // Tests: the decode thread's hold on the decoder.
    const ThreadOwner& ownerForTesting() const { return owner_; }
    // Tests, before `start`: where the thread's scheduling classes go instead of the thread.
    void setQosHookForTesting(std::function<void(platform::Qos)> hook) { qosHookForTesting_ = std::move(hook); }

private:
    void run(SessionStart session);
    // Decode thread, after each queued picture: one main-thread attempt at a
    // time to show the first picture, else a pending seek's.
    void wakeMainForQueuedPicture(const std::weak_ptr<QueuedPictureClient>& client);

    // --- the decode loop (DecodeThread.cpp; decode thread only) ---------------------------
    // What one run of the loop keeps across its iterations.
    struct DecodeRun {
        AVRational timeBase{1, 1000000};
        const std::atomic<bool>* demuxAtEof = nullptr;
        FrameRoutingEnv routing;
        std::int64_t lastDecodeTs = -1;
        std::int64_t lastPosition = -1;
        std::int64_t discardBelow = -1;
        std::int64_t holdMark = -1;
        bool boosted = false;
        int loggedFailures = 0;
        int drainFrames = 0;
    };
    enum class DecodeNext { work, drain, again, leave };
    // Returns when the running flag falls or the packet queue is closed and empty.
    void runDecodeLoop(DecodeRun& run);
    bool generationWanted(std::int64_t generation) const;
    void flushDecoder(DecodeRun& run);
    void noteDecodeFailure(DecodeRun& run, const char* what, std::int64_t ptsUs);
    void drainOnce(DecodeRun& run);
    void updateSeekPriority(DecodeRun& run);
    DecodeNext waitForWork(DecodeRun& run) EXCLUDES(mtx_);
    void decodeOne(DecodeRun& run, TaggedPacket& record);
    void applyQos(platform::Qos qos);

    const std::uint32_t logId_;
    SharedSignals& signals_;
    BoundedQueue<TaggedPacket> packets_;
    BoundedQueue<DecodedFrame> frames_;
    std::int64_t frameBudgetClaimBytes_ = 0;  // main thread and session start
    std::unique_ptr<CoreVideoDecoder> decoder_;
    std::atomic<int> backend_{-1};            // decoder_'s backend, for the main thread
    std::uint64_t warmUpKey_ = 0;             // open queue, then the decode thread
    bool warmUpMarked_ = false;               // decode thread
    platform::Qos baseQos_ = platform::Qos::userInitiated;  // session start, then the decode thread
    std::function<void(platform::Qos)> qosHookForTesting_;  // set before start, then the decode thread's
    std::atomic<std::int64_t> decodedFrames_{0};
    // The loop's sleep only; never held across a decoder call.
    platform::Mutex mtx_;
    platform::ConditionVariable cv_;
    ThreadOwner owner_{"the decode thread"};
    std::thread thread_;
    std::unique_ptr<FramePresenter> presenter_;  // main thread
    std::atomic<std::int64_t> seekDisplayTargetUs_{-1};
    std::atomic<std::int64_t> lateDroppedFrames_{0};
    std::int64_t presenterOpenGeneration_ = -1;  // main thread
    // A first-picture or seek-picture attempt is posted to the main thread.
    std::atomic<bool> firstFrameWakeQueued_{false}, seekFrameWakeQueued_{false};
};

}  // namespace qx
