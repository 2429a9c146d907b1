// qx::InterpolationHandoff: the core's side of frame interpolation. It holds
// the requested and the committed interpolation mode, the policy epoch every
// mode request moves, and the motion-frame queue: while interpolation is on,
// the decode thread submits each decoded picture to the frame budget
// generator instead of the frame queue, and the generator's frames (source
// and synthetic, in presentation order) come back into the motion-frame
// queue, which the render tick then shows from.
//
// A mode request only marks a reset. The decode thread applies it before the
// next picture it routes (the generator's applyModeReset, the motion-frame
// queue made when turning on) and waits until the main thread has committed
// the new arrangement: the commit moves the queued frames between the two
// queues, so no picture is lost or shown twice when the mode changes.
//
// Threads: requests, the commit, the session start and end on the main
// thread; route on the decode thread; enqueueMotion on the generator's
// emitter (and the decode thread for frames the generator forwards); the
// status from the generator's threads. The motion-frame queue is published
// through an atomic shared pointer, so a reader keeps it while it is
// unpublished. transitionMtx_ is a leaf lock: no queue, generator or
// callback is used with it held.
#pragma once

#include "core/queues/BoundedQueue.hpp"
#include "core/queues/QueueRecords.hpp"
#include "output/QXFrameBudgetGenerator.hpp"
#include "platform/ThreadSafety.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qx {

class InterpolationHandoff : public std::enable_shared_from_this<InterpolationHandoff> {
public:
    using Queue = BoundedQueue<DecodedFrame>;

    // What the hand-off reads of the core (all outlive it).
    struct Links {
        std::uint32_t logId = 0;
        const std::atomic<bool>* running = nullptr;
        const std::atomic<std::int64_t>* catchUpTargetUs = nullptr;  // -1: no catch-up target
        Queue* frames = nullptr;                                      // the frame queue
        const std::atomic<std::int64_t>* seekGeneration = nullptr;    // pictures of another are not current
        // The interpolation state a person sees changed (any thread).
        std::function<void()> changed;
        // The commit turned interpolation off (main thread, the motion-frame
        // queue already emptied): the presentation lets a synthetic picture
        // it still has to show go (one more dropped) and takes the one on
        // screen as real.
        std::function<void()> turnedOff;
        // The generator found this computer could not keep up (main thread):
        // interpolation goes off until the person turns it on again.
        std::function<void()> cannotKeepUp;
        // The decode thread's decoder: its interpolation scan switched on or
        // off, and whether it is the hardware path's.
        std::function<void(bool enabled)> decoderScan;
        std::function<bool()> decoderIsHardware;
    };

    // The motion-frame queue's size for a stream: preferred and minimum frame
    // counts for the process's frame-queue budget (about 125 ms at twice the
    // frame rate, 2 to 8 frames).
    struct QueueSize {
        int preferred = 8;
        int minimum = 8;
        std::int64_t bytesPerFrame = 3;
    };
    static QueueSize motionQueueSize(int width, int height, double fps);

    explicit InterpolationHandoff(Links links);
    // Gives the motion-frame queue's budget back (any thread: no joins).
    ~InterpolationHandoff();
    InterpolationHandoff(const InterpolationHandoff&) = delete;
    InterpolationHandoff& operator=(const InterpolationHandoff&) = delete;

    // The values the generator reads where they live.
    const std::atomic<std::int32_t>& requestedModeValue() const { return requestedMode_; }
    const std::atomic<std::uint64_t>& policyEpochValue() const { return policyEpoch_; }

    // Core construction, once: the generator and the blocks it calls back
    // through (they hold the hand-off weakly and answer 2 once it is gone).
    void attachGenerator(std::shared_ptr<QXFrameBudgetGenerator> generator);
    QXFrameBudgetGenerator::Blocks generatorBlocks();

    // --- main thread ------------------------------------------------------------------
    // 1 turns interpolation on, any other value off. True when the request
    // changed the mode: the epoch moved, a reset is due, and producers
    // blocked on either queue gave up (the caller wakes the decode thread).
    bool requestMode(int mode);
    // Session start, before the pipeline threads exist: the epoch moves and a
    // reset is due, so the decode thread arranges the queues before the first
    // picture; the motion-frame queue is sized for this stream; queued tells
    // the main thread a picture was queued.
    // The status text becomes statusText, the generator's status is forgotten.
    void startSession(int width, int height, double fps, std::function<void()> queued, std::string statusText);
    // Stop, after the pipeline threads were joined: the generator lets its
    // engine and handed-back frames go, the motion-frame queue is emptied and
    // unpublished (its budget given back) and nothing is committed any more.
    void endSession();
    // Stop, before the joins: a decode thread waiting for a commit sees the
    // stop, and pushes blocked on the motion-frame queue end (it is closed).
    void wake();
    // The commit the decode thread asked for (posted by it).
    void commit(std::uint64_t epoch, std::int32_t mode);

    std::int32_t requestedMode() const { return requestedMode_.load(); }
    std::int32_t committedMode() const { return committedMode_.load(); }
    std::uint64_t policyEpoch() const { return policyEpoch_.load(); }
    // Null while interpolation is not committed on.
    std::shared_ptr<Queue> motionFrames() const { return motion_.load(); }
    // Where pictures are shown from while interpolation is committed on (the
    // motion-frame queue), else null: the frame queue is the source.
    std::shared_ptr<Queue> motionSource() const { return committedMode() == 1 ? motionFrames() : nullptr; }
    // The generator's last status (text, code; -1 none). The code and the
    // flag alone read without the lock; the snapshot gives the three as one
    // call set them.
    std::string workerStatus() const EXCLUDES(statusMtx_);
    std::int32_t workerStatusCode() const { return statusCode_.load(); }
    struct WorkerStatus {
        std::string text;
        std::int32_t code = -1;
        bool active = false;
    };
    WorkerStatus workerStatusSnapshot() const EXCLUDES(statusMtx_);
    // The status text the mode control sets (main thread); the generator's
    // status replaces it as it works.
    void setStatusText(std::string text) EXCLUDES(statusMtx_);
    // Synthetic pictures are being shown (the generator's status says so).
    bool active() const { return active_.load(); }
    // A decoded picture of the current position was above interpolation's
    // size limit (any thread); an open clears it.
    bool decodedResolutionLimited() const { return decodedResolutionLimited_.load(); }
    void clearDecodedResolutionLimited() { decodedResolutionLimited_.store(false); }

    // --- decode thread ----------------------------------------------------------------
    // The routing hook: false when the frame goes to the frame queue
    // (interpolation off); true when it was consumed (handed to the
    // generator, or let go because the session stopped or the generator
    // refused it).
    bool route(DecodedFrame& frame, std::uint8_t scanVerdict, bool scanCovered);
    // A mode change waits to be put into effect (any thread: the decode
    // loop's sleep ends on it).
    bool resetPending() const {
        return generator_ && (resetRequested_.load() || requestedMode_.load() != committedMode_.load());
    }
    // Puts it into effect (waiting for the main thread's commit) and routes
    // the frames the generator handed back.
    void applyResetIfPending();
    // The end-of-stream drain is complete: the generator's pair chain ends at
    // the last frame it holds, and frames it handed back are routed again.
    void streamEnded();
    // Coded interlacing was seen in this session (the scan is then off).
    bool codedInterlacedSeen() const { return codedInterlacedSeen_; }

    // --- seeks, rate and display changes ----------------------------------------------
    // A seek (any thread): the decode thread resets the generator before the
    // next picture it routes (the ring's frames of the old position go; the
    // policy epoch stays).
    void requestReset() {
        if (generator_) resetRequested_.store(true);
    }
    // A change the interpolation policy depends on (the playback rate, the
    // display's refresh rate; main thread): synthetic frames made under the
    // old policy are no longer shown and the generator resets. The caller
    // wakes the decode thread.
    void advancePolicyEpoch() EXCLUDES(transitionMtx_);
    // A seek's drain (main and demux threads): the motion-frame queue's
    // frames of the old position go; synthetic ones count as dropped.
    void drainMotionFramesForSeek();

    // --- the generator's enqueue block (emitter, or the decode thread) ----------------
    // 0 queued (the queue keeps the frame), 1 no motion-frame queue or its
    // interrupt generation moved, 2 no frame or the queue is closed.
    int enqueueMotion(platform::PixelBufferRef frame, std::int64_t ptsUs, std::int64_t generation, bool synthetic,
                      std::uint64_t interpolationEpoch, std::uint64_t interruptGeneration);
    // The generator's status block. Code kStatusNone withdraws its status:
    // the text replaces only a status of the generator's own, never a text
    // the mode control set after resetting the status (a refusal).
    void setWorkerStatus(const std::string& text, bool active, int code) EXCLUDES(statusMtx_);

private:
    enum class Routed { toFrameQueue, consumed };
    Routed routeOne(DecodedFrame& frame, std::uint8_t scanVerdict, bool scanCovered);
    void applyPendingReset() EXCLUDES(transitionMtx_);
    void noteDecodedSize(const DecodedFrame& frame);
    // On while interpolation is on, until coded interlacing was seen.
    void switchDecoderScan(bool interpolationOn);
    void notifyChanged() const;
    void reinjectReturnedFrames();
    std::shared_ptr<Queue> makeMotionQueue() EXCLUDES(transitionMtx_);
    void unpublishMotionQueue() EXCLUDES(transitionMtx_);
    void notifyQueued() EXCLUDES(transitionMtx_);
    bool running() const { return links_.running->load(); }

    const Links links_;
    std::shared_ptr<QXFrameBudgetGenerator> generator_;  // set once at construction

    std::atomic<std::int32_t> requestedMode_{0};
    std::atomic<std::int32_t> committedMode_{0};
    std::atomic<std::uint64_t> policyEpoch_{0};
    std::atomic<bool> resetRequested_{false};
    std::atomic<bool> active_{false};  // written only under statusMtx_, with status_
    std::atomic<bool> decodedResolutionLimited_{false};
    // The motion-frame queue as the threads see it, swapped whole under its
    // own small lock (a shared pointer's address and count change together).
    class QueueSlot {
    public:
        std::shared_ptr<Queue> load() const EXCLUDES(mtx_) {
            platform::MutexLock lock(mtx_);
            return queue_;
        }
        // The queue it held is released after the lock.
        void store(std::shared_ptr<Queue> queue) EXCLUDES(mtx_) {
            platform::MutexLock lock(mtx_);
            queue_.swap(queue);
        }
        std::shared_ptr<Queue> exchange(std::shared_ptr<Queue> queue) EXCLUDES(mtx_) {
            platform::MutexLock lock(mtx_);
            queue_.swap(queue);
            return queue;
        }

    private:
        mutable platform::Mutex mtx_;
        std::shared_ptr<Queue> queue_ GUARDED_BY(mtx_);
    };
    QueueSlot motion_;

    mutable platform::Mutex transitionMtx_;
    platform::ConditionVariable transitionCv_;
    std::uint64_t ackEpoch_ GUARDED_BY(transitionMtx_) = 0;
    QueueSize queueSize_ GUARDED_BY(transitionMtx_);
    std::int64_t motionClaimBytes_ GUARDED_BY(transitionMtx_) = 0;
    std::function<void()> queued_ GUARDED_BY(transitionMtx_);

    bool codedInterlacedSeen_ = false;  // decode thread
    bool reinjecting_ = false;          // decode thread

    mutable platform::Mutex statusMtx_;
    std::string status_ GUARDED_BY(statusMtx_);
    // Written only under statusMtx_, with status_; atomic for the lone reads.
    std::atomic<std::int32_t> statusCode_{-1};
};

}  // namespace qx
