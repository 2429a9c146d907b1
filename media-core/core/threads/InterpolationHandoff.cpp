/*
 * Moves decoded pictures between the plain frame queue and the interpolation generator, and
 * switches between the two while playback runs. A request on the main thread raises the policy
 * epoch and marks a reset; the decode thread resets the generator, posts a commit and waits; the
 * main thread then moves the queued frames across and acknowledges the epoch. Frames travel from
 * route to the generator, whose output returns through enqueueMotion into the motion queue.
 * transitionMtx_ ties mode, epoch and reset flag together, and statusMtx_ does the same for the
 * status. Pending resets are applied and returned frames fed back before a new picture is
 * submitted, which keeps the order.
 */
#include "core/threads/InterpolationHandoff.hpp"

#include "core/policies/InterpolationBypass.hpp"
#include "core/queues/FrameQueueBudget.hpp"
#include "output/InterpolationStatusTexts.hpp"
#include "platform/Attachments.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/MainThreadCheck.hpp"

#include <algorithm>
#include <cmath>

namespace qx {
namespace {

// The motion-frame queue holds about this much display time at twice the frame rate.
constexpr double kMotionQueueSeconds = 0.125;
constexpr int kMotionQueueMaxFrames = 8;
constexpr int kMotionQueueMinFrames = 2;
constexpr int kMotionQueueUnknownRateFrames = 8;
// Frame counts the preferred size never goes below: 75 MiB of frames, or
// up to 150 MiB when the display time asks for more.
constexpr std::int64_t kMotionQueueFloorBytes = 78'643'200;
constexpr std::int64_t kMotionQueueCeilingBytes = 157'286'400;

// The same values as the scan verdict handed to the routing hook, where 0 stands for unknown.
constexpr std::uint8_t kScanProgressive = 1, kScanInterlaced = 2;

// Marked interlaced by its own attachments: more than one field, or any field detail.
bool framesMarkInterlaced(const platform::PixelBufferRef& buffer) {
    if (!buffer) return false;
    const auto fields = platform::attachmentInteger(buffer->attachments(), platform::kCVImageBufferFieldCountKey);
    if (fields && *fields > 1) return true;
    return buffer->attachments().get(platform::kCVImageBufferFieldDetailKey).has_value();
}

}  // namespace

// At 1920x1080 a frame is taken as 6,220,800 bytes, so the floor is 12 frames and the ceiling 25.
// At 24 fps the display time asks for ceil(2 * 24 * 0.125) = 6, so preferred becomes 12 capped to
// 8, and minimum 6. The minimum follows the display time alone, without the byte limits.
InterpolationHandoff::QueueSize InterpolationHandoff::motionQueueSize(int width, int height, double fps) {
    QueueSize size;
    size.bytesPerFrame = static_cast<std::int64_t>(std::max(width, 1)) * std::max(height, 1) * 3;
    // An unknown, zero or non-finite rate takes the fixed count. The cap of 1e6 keeps the
    // conversion to int within range for absurd rates.
    const int forDisplay = fps > 0.0 && std::isfinite(fps)
                               ? static_cast<int>(std::min(std::ceil(2.0 * fps * kMotionQueueSeconds), 1e6))
                               : kMotionQueueUnknownRateFrames;
    const std::int64_t floorFrames = kMotionQueueFloorBytes / size.bytesPerFrame;
    const std::int64_t ceilingFrames = kMotionQueueCeilingBytes / size.bytesPerFrame;
    const std::int64_t wanted = std::max<std::int64_t>(floorFrames, std::min<std::int64_t>(ceilingFrames, forDisplay));
    size.preferred = static_cast<int>(
        std::min<std::int64_t>(kMotionQueueMaxFrames, std::max<std::int64_t>(kMotionQueueMinFrames, wanted)));
    size.minimum = std::min(kMotionQueueMaxFrames, std::max(kMotionQueueMinFrames, forDisplay));
    return size;
}

InterpolationHandoff::InterpolationHandoff(Links links) : links_(links) {}

// Gives back a budget claim still held if the object goes without endSession having run.
InterpolationHandoff::~InterpolationHandoff() {
    platform::MutexLock lock(transitionMtx_);
    releaseFrameQueueBudget(motionClaimBytes_);
}

void InterpolationHandoff::attachGenerator(std::shared_ptr<QXFrameBudgetGenerator> generator) {
    generator_ = std::move(generator);
}

// The blocks hold weak references because this object owns the generator, and strong ones kept
// there would form a cycle. The object must already be owned by a shared_ptr when this is called,
// or the blocks never reach it. Once it is gone, enqueue answers 2, so the frame is refused and
// not handed back.
QXFrameBudgetGenerator::Blocks InterpolationHandoff::generatorBlocks() {
    QXFrameBudgetGenerator::Blocks blocks;
    std::weak_ptr<InterpolationHandoff> weak = weak_from_this();
    blocks.enqueue = [weak](platform::PixelBufferRef frame, std::int64_t ptsUs, std::int64_t generation,
                            bool synthetic, std::uint64_t epoch, std::uint64_t interrupt) {
        const auto self = weak.lock();
        return self ? self->enqueueMotion(std::move(frame), ptsUs, generation, synthetic, epoch, interrupt) : 2;
    };
    blocks.status = [weak](const std::string& text, bool active, int code) {
        if (const auto self = weak.lock()) self->setWorkerStatus(text, active, code);
    };
    blocks.queueDepth = [weak]() -> std::size_t {
        const auto self = weak.lock();
        const auto motion = self ? self->motionFrames() : nullptr;
        return motion ? motion->size() : 0;
    };
    return blocks;
}

// --- main thread ---------------------------------------------------------------------------

bool InterpolationHandoff::requestMode(int mode) {
    platform::checkOnMainThread("InterpolationHandoff::requestMode");
    // Any value other than 1 means off. Asking for the mode already requested changes nothing and
    // returns false.
    const std::int32_t on = mode == 1 ? 1 : 0;
    {
        platform::MutexLock lock(transitionMtx_);
        if (requestedMode_.load() == on) return false;
        requestedMode_.store(on);
        policyEpoch_.fetch_add(1);
        // Set before the queue generations are raised below, so a push they interrupt finds the
        // reset already pending and its picture can be routed again.
        resetRequested_.store(true);
    }
    transitionCv_.notifyAll();
    {
        platform::MutexLock lock(statusMtx_);
        active_.store(false);
        statusCode_.store(-1);
    }
    // Producers blocked pushing frames of the old policy give up (and the
    // generator's emitter hands its frame back).
    if (running()) {
        links_.frames->bumpGeneration();
        if (const auto motion = motion_.load()) motion->bumpGeneration();
    }
    platform::log::debugCore(links_.logId, "[MEMC] 用户模式=%s", on ? "2x" : "off");
    return true;
}

// Raises the epoch even though no mode changed, so that the decode thread resets the generator
// before it submits a picture of the new session.
void InterpolationHandoff::startSession(int width, int height, double fps, std::function<void()> queued,
                                        std::string statusText) {
    {
        platform::MutexLock lock(transitionMtx_);
        queueSize_ = motionQueueSize(width, height, fps);
        queued_ = std::move(queued);
        policyEpoch_.fetch_add(1);
        resetRequested_.store(true);
    }
    codedInterlacedSeen_ = false;
    transitionCv_.notifyAll();
    platform::MutexLock lock(statusMtx_);
    statusCode_.store(-1);
    active_.store(false);
    status_ = std::move(statusText);
}

void InterpolationHandoff::endSession() {
    platform::checkOnMainThread("InterpolationHandoff::endSession");
    // Destroying the engine can hand back frames it held, so the returned ones are discarded after
    // it, not before.
    if (generator_) {
        generator_->destroyEngine();
        generator_->discardReturnedFrames();
    }
    // The pointer is emptied before the queue is closed: a later enqueueMotion finds no queue, and
    // one already pushing is ended by the close.
    if (const auto motion = motion_.exchange(nullptr)) {
        // A push still blocked on it (the emitter's) ends refused.
        motion->close();
        motion->takeAll();
    }
    platform::MutexLock lock(transitionMtx_);
    releaseFrameQueueBudget(motionClaimBytes_);
    committedMode_.store(0);
    queued_ = nullptr;
}

// Passing through the mutex before notifying closes a gap: a waiter in applyPendingReset could
// otherwise test its condition, miss the notification and then sleep. The wait ends through this
// call only if running() already answers false.
void InterpolationHandoff::wake() {
    // A producer blocked pushing into a full motion-frame queue (the decode
    // thread forwarding a frame, the generator's emitter) ends refused.
    if (const auto motion = motion_.load()) motion->close();
    { platform::MutexLock lock(transitionMtx_); }
    transitionCv_.notifyAll();
}

// Runs while the decode thread waits in applyPendingReset for this epoch, so that thread adds no
// frames during the move. The mode and the acknowledgement are published after the frames have
// moved; the other way round, a new picture could overtake older ones.
void InterpolationHandoff::commit(std::uint64_t epoch, std::int32_t mode) {
    platform::checkOnMainThread("InterpolationHandoff::commit");
    if (!running() || policyEpoch_.load() != epoch || requestedMode_.load() != mode) {
        // Stale: a later request is on its way; make sure the decode thread applies it.
        if (running() && requestedMode_.load() != committedMode_.load()) resetRequested_.store(true);
        return;
    }
    if (mode == 1) {
        if (const auto motion = motion_.load()) {
            // The queue may be left from an attempt whose commit had become stale, so its contents
            // go before the current frames enter.
            motion->takeAll();
            // In order; a closed queue lets the frame go.
            for (auto& frame : links_.frames->takeAll()) motion->pushControl(std::move(frame));
        }
    } else {
        unpublishMotionQueue();
        if (links_.turnedOff) links_.turnedOff();
    }
    {
        platform::MutexLock lock(transitionMtx_);
        committedMode_.store(mode);
        ackEpoch_ = epoch;
    }
    transitionCv_.notifyAll();
    platform::log::debugCore(links_.logId, "[MEMC] commit %s epoch=%llu", mode == 1 ? "2x" : "off",
                             static_cast<unsigned long long>(epoch));
}

std::string InterpolationHandoff::workerStatus() const {
    platform::MutexLock lock(statusMtx_);
    return status_;
}

InterpolationHandoff::WorkerStatus InterpolationHandoff::workerStatusSnapshot() const {
    platform::MutexLock lock(statusMtx_);
    return {status_, statusCode_.load(), active_.load()};
}

void InterpolationHandoff::setStatusText(std::string text) {
    platform::MutexLock lock(statusMtx_);
    status_ = std::move(text);
    // The text is the core's now, not a status of the generator's: the
    // engine's withdrawal leaves it standing.
    statusCode_.store(kStatusNone);
}

// --- decode thread -------------------------------------------------------------------------

bool InterpolationHandoff::route(DecodedFrame& frame, std::uint8_t scanVerdict, bool scanCovered) {
    noteDecodedSize(frame);
    reinjectReturnedFrames();
    return routeOne(frame, scanVerdict, scanCovered) == Routed::consumed;
}

// Applies a mode change without a picture in hand. Comparing the modes as well catches a request
// whose commit was refused as stale.
void InterpolationHandoff::applyResetIfPending() {
    if (!generator_ || !running()) return;
    if (requestedMode_.load() != committedMode_.load()) resetRequested_.store(true);
    applyPendingReset();
    reinjectReturnedFrames();
}

// No further picture will follow to form a pair with the last one, so the chain is ended and
// whatever the generator returns is routed now.
void InterpolationHandoff::streamEnded() {
    if (!generator_) return;
    generator_->breakPairChain();
    reinjectReturnedFrames();
}

void InterpolationHandoff::noteDecodedSize(const DecodedFrame& frame) {
    // A picture from before a seek must not change the size flag of the current position.
    if (!frame.buffer || (links_.seekGeneration && frame.generation != links_.seekGeneration->load())) return;
    // A picture without a size says nothing of a limit: a flag it finds set goes.
    const bool limited = interpolationSizeLimited(frame.buffer->width(), frame.buffer->height());
    if (decodedResolutionLimited_.exchange(limited) != limited) notifyChanged();
}

// Loops until the frame is accepted or refused, or playback stops; each pass reads the modes and
// queue afresh. Only toFrameQueue leaves the buffer with the caller. When playback stops the
// buffer is released and the answer is still consumed.
InterpolationHandoff::Routed InterpolationHandoff::routeOne(DecodedFrame& frame, std::uint8_t scanVerdict,
                                                            bool scanCovered) {
    if (!generator_) return Routed::toFrameQueue;
    bool covered = scanVerdict == kScanProgressive && scanCovered;
    while (running()) {
        const std::int32_t requested = requestedMode_.load(), committed = committedMode_.load();
        if (resetRequested_.load() || requested != committed) {
            if (requested != committed) resetRequested_.store(true);
            applyPendingReset();
            reinjectReturnedFrames();
            continue;
        }
        if (requested != 1) return Routed::toFrameQueue;
        const auto motion = motion_.load();
        if (!motion) {
            resetRequested_.store(true);
            continue;
        }
        // The generation is read before the modes are tested again. A mode request that came
        // earlier is seen by the test, and one that comes later raises the generation, so the push
        // of this frame's output ends as stale instead of entering under the old policy.
        const std::int64_t interrupt = motion->generation();
        if (resetRequested_.load() || requestedMode_.load() != requested || committedMode_.load() != committed)
            continue;
        if (scanVerdict == kScanInterlaced) {
            if (!codedInterlacedSeen_ && links_.decoderIsHardware && links_.decoderIsHardware()) {
                // Coded interlacing holds for the rest of the session: the
                // hardware decoder's scan has said what it can. The engine
                // goes; the frames it held come back, and this one is
                // submitted again as interlaced.
                codedInterlacedSeen_ = true;
                switchDecoderScan(false);
                generator_->destroyEngine();
                reinjectReturnedFrames();
                continue;
            }
            // The decoder's verdict covers the frame.
            covered = true;
        }
        QXFrameGeneratorSubmitContext context;
        context.ptsUs = frame.ptsUs;
        context.generation = frame.generation;
        context.interlaced =
            scanVerdict == kScanInterlaced || codedInterlacedSeen_ || framesMarkInterlaced(frame.buffer);
        // Unknown means that neither the decoder nor an earlier picture settled the scan. A
        // progressive verdict that did not cover the picture still counts as unknown.
        context.scanUnknown = scanVerdict != kScanInterlaced && !codedInterlacedSeen_ && !covered;
        context.catchUpPending = links_.catchUpTargetUs && links_.catchUpTargetUs->load() >= 0;
        context.interruptGeneration = static_cast<std::uint64_t>(interrupt);
        const int answer = generator_->submitSourceBuffer(frame.buffer, context);
        if (answer == 0) break;  // the generator holds its own reference
        if (answer == 2) break;  // refused: let go
        // Handed back: reset (the generator flushes its ring ahead of this frame) and submit again.
        resetRequested_.store(true);
    }
    frame.buffer.reset();
    return Routed::consumed;
}

// Decode thread only, since it can block until the main thread commits. If the requested mode is
// already in effect, it resets the generator and acknowledges the epoch itself, with no round
// trip.
void InterpolationHandoff::applyPendingReset() {
    std::int32_t mode = 0;
    std::uint64_t epoch = 0;
    {
        platform::MutexLock lock(transitionMtx_);
        // Flag, mode and epoch are taken under one lock, because requests change them together. A
        // request arriving after this sets the flag again and is not lost.
        if (!resetRequested_.exchange(false)) return;
        mode = requestedMode_.load();
        epoch = policyEpoch_.load();
    }
    generator_->applyModeReset(mode);
    if (mode == committedMode_.load()) {
        switchDecoderScan(mode == 1);
        if (mode != 1) unpublishMotionQueue();
        {
            platform::MutexLock lock(transitionMtx_);
            ackEpoch_ = epoch;
        }
        transitionCv_.notifyAll();
        return;
    }
    if (mode == 1 && !motion_.load()) motion_.store(makeMotionQueue());
    // The posted task may run after this object is gone, hence the weak reference.
    std::weak_ptr<InterpolationHandoff> weak = weak_from_this();
    platform::postToMain([weak, epoch, mode] {
        if (const auto self = weak.lock()) self->commit(epoch, mode);
    });
    // Until the main thread committed this epoch, or a newer request or the stop supersedes it.
    {
        platform::UniqueMutexLock lock(transitionMtx_);
        transitionCv_.wait(lock, [&]() REQUIRES(transitionMtx_) {
            return !running() || ackEpoch_ == epoch || policyEpoch_.load() != epoch;
        });
    }
    if (!running()) return;
    // The wait may have ended because a newer epoch appeared. The flag is raised again if the
    // modes still differ, and the decoder's scan is switched only if this epoch was the one
    // committed.
    if (requestedMode_.load() != committedMode_.load()) resetRequested_.store(true);
    if (policyEpoch_.load() == epoch && committedMode_.load() == mode) switchDecoderScan(mode == 1);
}

// Once coded interlacing has been seen, the scan stays off for the session even while
// interpolation is on.
void InterpolationHandoff::switchDecoderScan(bool interpolationOn) {
    if (links_.decoderScan) links_.decoderScan(interpolationOn && !codedInterlacedSeen_);
}

void InterpolationHandoff::reinjectReturnedFrames() {
    // routeOne calls back into this method, so the flag stops a nested drain from starting inside
    // the handler and upsetting the order of the frames.
    if (!generator_ || reinjecting_ || !generator_->hasReturnedFrames()) return;
    reinjecting_ = true;
    generator_->drainReturnedFramesWithHandler(
        [this](platform::PixelBufferRef buffer, std::int64_t ptsUs, std::int64_t generation) {
            // Returned frames are real pictures and carry epoch 0. They are routed as progressive
            // and covered, but a field mark on the buffer or interlacing seen earlier still makes
            // them interlaced.
            DecodedFrame frame{std::move(buffer), ptsUs, generation, false, 0};
            if (routeOne(frame, kScanProgressive, true) != Routed::toFrameQueue) return;
            // Interpolation went off meanwhile: back into the frame queue, in order.
            const std::int64_t interrupt = links_.frames->generation();
            if (running() && links_.frames->pushIfGeneration(frame, interrupt) == PushResult::pushed) notifyQueued();
        });
    reinjecting_ = false;
}

// Takes transitionMtx_ itself, so it must not be called with that lock held. The claimed bytes
// stay recorded until the queue is withdrawn or the session ends.
std::shared_ptr<InterpolationHandoff::Queue> InterpolationHandoff::makeMotionQueue() {
    platform::MutexLock lock(transitionMtx_);
    const int granted = claimFrameQueueBudget(queueSize_.preferred, queueSize_.bytesPerFrame, queueSize_.minimum,
                                              motionClaimBytes_, links_.logId);
    platform::log::debugCore(links_.logId, "[MEMC] 运动帧队列容量 %d (首选 %d, 最少 %d)", granted,
                             queueSize_.preferred, queueSize_.minimum);
    return std::make_shared<Queue>(static_cast<std::size_t>(granted));
}

void InterpolationHandoff::unpublishMotionQueue() {
    // Both threads can get here; the exchange gives the queue to just one of them, so no frame is
    // moved twice.
    const auto motion = motion_.exchange(nullptr);
    if (motion) {
        for (auto& frame : motion->takeAll()) {
            // Synthetic frames have no place in plain playback and are counted as dropped. Real
            // ones return in order with epoch 0, so that they no longer belong to a policy.
            if (frame.synthetic) {
                if (generator_) ++generator_->counters().dropped;
                continue;
            }
            frame.interpolationEpoch = 0;
            if (running()) links_.frames->pushControl(std::move(frame));
        }
    }
    platform::MutexLock lock(transitionMtx_);
    releaseFrameQueueBudget(motionClaimBytes_);
}

void InterpolationHandoff::notifyQueued() {
    std::function<void()> queued;
    {
        platform::MutexLock lock(transitionMtx_);
        // Copied under the lock and called outside it, so the callback can run while endSession
        // clears the member, and may itself take the lock.
        queued = queued_;
    }
    if (queued) queued();
}

// --- the generator's blocks ----------------------------------------------------------------

int InterpolationHandoff::enqueueMotion(platform::PixelBufferRef frame, std::int64_t ptsUs, std::int64_t generation,
                                        bool synthetic, std::uint64_t interpolationEpoch,
                                        std::uint64_t interruptGeneration) {
    if (!frame) return 2;
    const auto motion = motion_.load();
    if (!motion) return 1;
    DecodedFrame record{std::move(frame), ptsUs, generation, synthetic, interpolationEpoch};
    switch (motion->pushIfGeneration(record, static_cast<std::int64_t>(interruptGeneration))) {
    case PushResult::pushed:
        notifyQueued();
        return 0;
    case PushResult::stale:
        return 1;
    case PushResult::closed:
        break;
    }
    return 2;
}

// Code, flag and text change together under the lock: two threads set the
// status (the generator and the decode thread's policy), and a reader of the
// snapshot must never see one call's code beside another's text.
void InterpolationHandoff::setWorkerStatus(const std::string& text, bool active, int code) {
    {
        platform::MutexLock lock(statusMtx_);
        // Withdrawing a status that is not the generator's own, kStatusNone over kStatusNone,
        // keeps the text standing. An empty text never replaces one.
        const bool replaceText = !text.empty() && (code != kStatusNone || statusCode_.load() != kStatusNone);
        const bool activeChanged = active_.exchange(active) != active;
        const bool codeChanged = statusCode_.exchange(code) != code;
        if (!activeChanged && !codeChanged && (!replaceText || text == status_)) return;
        if (replaceText) status_ = text;
        platform::log::debugCore(links_.logId, "[MEMCPolicy] code=%d active=%d status=%s", code, active ? 1 : 0,
                                 status_.c_str());
    }
    // Called after the lock is released, because a listener that reads the status snapshot takes
    // the same lock.
    notifyChanged();
    if (code == kStatusCannotKeepUp && links_.cannotKeepUp) {
        std::weak_ptr<InterpolationHandoff> weak = weak_from_this();
        platform::postToMain([weak] {
            if (const auto self = weak.lock()) self->links_.cannotKeepUp();
        });
    }
}

void InterpolationHandoff::notifyChanged() const {
    if (links_.changed) links_.changed();
}

// --- seeks, rate and display changes ------------------------------------------------------

void InterpolationHandoff::advancePolicyEpoch() {
    {
        platform::MutexLock lock(transitionMtx_);
        policyEpoch_.fetch_add(1);
        resetRequested_.store(true);
    }
    transitionCv_.notifyAll();
}

void InterpolationHandoff::drainMotionFramesForSeek() {
    const auto motion = motion_.load();
    if (!motion) return;
    // Released here, outside the queue's lock; a push blocked on the full
    // queue lands afterwards with its old generation and is dropped by it.
    const auto stale = motion->takeAll();
    if (!generator_) return;
    // Counts just the synthetic frames, as the counters belong to the generator; real ones are
    // released uncounted.
    for (const auto& frame : stale)
        if (frame.synthetic) ++generator_->counters().dropped;
}

}  // namespace qx
