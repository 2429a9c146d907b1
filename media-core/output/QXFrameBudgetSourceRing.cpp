// The source ring and submit policy of QXFrameBudgetGenerator: each decoded
// frame is either taken into the look-ahead ring (with the pair its
// predecessor forms with it planned and its motion probe handed to the GPU)
// or forwarded unchanged behind the frames already in the ring.
#include "output/QXFrameBudgetGenerator.hpp"

#include "dovi/DoviAttachmentKeys.hpp"
#include "output/InterpolationStatusTexts.hpp"
#include "output/QXFrameBudgetMetal.hpp"

#include "platform/Attachments.hpp"

#include <algorithm>
#include <cmath>

namespace qx {

using platform::MutexLock;
using platform::PixelBufferRef;
using platform::UniqueMutexLock;

// Returns 0 when the frame was accepted, 1 when it is handed back to the caller and 2 when it was
// not kept. The policy decides between the ring and forwarding, and a lack of memory can still
// turn a taken frame into a forwarded one.
int QXFrameBudgetGenerator::submitSourceBuffer(const PixelBufferRef& frame,
                                               const QXFrameGeneratorSubmitContext& context) {
    if (!frame) return 2;
    PolicyInputs inputs;
    inputs.requestedMode = live_.requestedMode ? live_.requestedMode->load() : 0;
    const std::uint64_t epoch = live_.policyEpoch ? live_.policyEpoch->load() : 0;
    inputs.displayMaximumFPS = live_.displayMaximumFPS ? live_.displayMaximumFPS->load() : 0.0;
    inputs.playbackRate = live_.playbackRate ? live_.playbackRate->load() : 1.0;
    // The engines are asked only when a mode is requested; with mode 0 the call is skipped.
    inputs.available = inputs.requestedMode != 0 && engines_.available && engines_.available();
    QXFrameGeneratorMediaInfo media;
    {
        // One copy under the lock, so that the facts and the policy are worked out from the same
        // media description.
        MutexLock lock(mtx_);
        media = media_;
    }
    const SourceFrameFacts facts = sourceFrameFacts(*frame, media);
    const int code = submitPolicyCode(inputs, media, context, facts);

    bool taken = code == kPolicyTaken;
    if (taken) {
        bool memoryShort = false;
        double requiredGB = 0.0;
        bool alreadyPublished = false;
        {
            MutexLock lock(mtx_);
            // Runs before memoryFits_ is read, so that whatever the new sizing changes already
            // counts for this frame.
            if (media_.dynamicHDRRequiresMetadata) doviGrowthLocked(*frame);
            memoryShort = !memoryFits_;
            requiredGB = memoryRequiredGB_;
            // With memory short this path is reached for each frame the policy takes; the status
            // goes out only when it is not the one already showing.
            alreadyPublished = publishedCode_ == kPolicyMemory && !publishedActive_;
            if (memoryShort && !alreadyPublished) {
                publishedCode_ = kPolicyMemory;
                publishedActive_ = false;
                lastStatusText_ = memoryStatusText(requiredGB);
            }
        }
        if (memoryShort) {
            taken = false;
            // Published after the lock is released, from the values copied above.
            if (!alreadyPublished) publishStatus(memoryStatusText(requiredGB), false, kPolicyMemory);
        }
    } else {
        publishPolicyCode(code, inputs);
    }
    {
        MutexLock lock(mtx_);
        // Read later by maybePublishStatusLocked, which passes it on as lastSubmitTaken.
        lastSubmitPolicyActive_ = taken;
    }
    return taken ? takeIntoRing(frame, context, facts) : forwardFrame(frame, context, epoch);
}

// Records the code and text under the lock and publishes them after releasing it. A code that
// already stands as inactive is not published again, so a long run of forwarded frames gives one
// status.
void QXFrameBudgetGenerator::publishPolicyCode(int code, const PolicyInputs& inputs) {
    std::string text;
    {
        MutexLock lock(mtx_);
        if (publishedCode_ == code && !publishedActive_) return;
        publishedCode_ = code;
        publishedActive_ = false;
        if (code == kPolicyDisplayCadence) {
            text = displayCadenceStatusText(inputs.displayMaximumFPS, doubledFrameRate(media_, inputs.playbackRate));
        } else {
            // A code without a localized text is published with an empty one.
            text = QXFrameGeneratorLocalizedPolicyStatus(code).value_or(std::string());
        }
        lastStatusText_ = text;
    }
    publishStatus(text, false, code);
}

// A Dolby Vision enhancement layer larger than any seen so far makes every
// ring entry larger: the ring is sized again.
bool QXFrameBudgetGenerator::doviGrowthLocked(const platform::PixelBuffer& frame) {
    const auto value = frame.attachments().get(kDoviEnhancementAttachmentKey);
    // An attachment of another type gives a null pointer here and is treated like a missing one.
    const auto* layer = value ? std::get_if<std::shared_ptr<platform::PixelBuffer>>(&*value) : nullptr;
    if (!layer || !*layer) return false;
    std::uint64_t bytes = 0;
    // A buffer that is not planar reports no planes; it is counted as one, using its overall
    // height and row size.
    const std::size_t planes = std::max<std::size_t>((*layer)->planeCount(), 1);
    for (std::size_t p = 0; p < planes; ++p) {
        const int rows = (*layer)->planeCount() ? (*layer)->heightOfPlane(p) : (*layer)->height();
        const std::size_t stride = (*layer)->planeCount() ? (*layer)->bytesPerRowOfPlane(p) : (*layer)->bytesPerRow();
        bytes += static_cast<std::uint64_t>(std::max(rows, 0)) * stride;
    }
    // Only growth counts, so the ring is not sized back when a smaller layer follows a larger one.
    if (bytes <= doviEnhancementBytes_) return false;
    // For a 3840 by 2160 frame the second term is 8,294,400 pixels times 3, or 24,883,200 bytes,
    // added to the bytes of the layer. The widening to 64 bits comes before the multiplication.
    bytesPerFrame_ = bytes + static_cast<std::uint64_t>(std::max(frame.width(), 0)) *
                                 static_cast<std::uint64_t>(std::max(frame.height(), 0)) * 3;
    doviEnhancementBytes_ = bytes;
    // Comes after both sizes are stored, so the new sizing works with them.
    applyRingCapacityLocked();
    return true;
}

// Blocks the submitting thread while the ring is full, then appends the frame and plans the pair
// it forms with its predecessor. GPU encoding and the scheduler's tick are started only after the
// lock is released.
int QXFrameBudgetGenerator::takeIntoRing(const PixelBufferRef& frame, const QXFrameGeneratorSubmitContext& context,
                                         const SourceFrameFacts& facts) {
    // A frame of another generation, or one submitted during a seek or catch-up, can still enter
    // the ring, but it gets no probe, forms no pair and does not cause an engine to be built.
    const bool buildAllowed =
        liveGeneration() == context.generation && !liveFlag(live_.seekPending) && !context.catchUpPending;
    startObserversIfNeeded();
    ensureEmitterStarted();
    if (buildAllowed) ensureEngineForWidth(facts.width, facts.height, facts.format);

    const double displayFps = live_.displayMaximumFPS ? live_.displayMaximumFPS->load() : 0.0;
    const double rate = live_.playbackRate ? live_.playbackRate->load() : 1.0;
    std::uint64_t seq = 0;
    std::shared_ptr<QXFrameBudgetMetal> metal;
    std::shared_ptr<platform::gpu::Texture> probe, earlierProbe;
    std::shared_ptr<platform::gpu::Buffer> blocks;
    bool tickWanted = false;
    {
        UniqueMutexLock lock(mtx_);
        // Besides free room, shutdown, a stop, a paused emitter or a new generation ends the wait;
        // without these a submitter could hang on a ring that no longer drains.
        auto keepWaiting = [&]() REQUIRES(mtx_) {
            return ring_.size() >= ringCapacity_ && !shutdownDone_ && liveRunning() && !emitterPaused_ &&
                   liveGeneration() == context.generation;
        };
        while (keepWaiting()) cv_.wait(lock);
        if (!liveRunning() || shutdownDone_) return 2;
        // The wait ended for another reason than room, so the frame is handed back with 1 and the
        // ring never passes its capacity.
        if (ring_.size() >= ringCapacity_) return 1;

        QXBudgetEntry entry;
        entry.frame = frame;
        entry.ptsUs = context.ptsUs;
        entry.generation = context.generation;
        entry.epoch = live_.policyEpoch ? live_.policyEpoch->load() : 0;
        entry.interruptGeneration = context.interruptGeneration;
        // The number is given only once the entry is certain to go in, so refused frames leave no
        // holes. The scheduler counts its gaps from the oldest entry's number.
        entry.seq = ++seq_;
        entry.probeEligible = buildAllowed;
        seq = entry.seq;
        if (engineState_ == 2 && engine_) metal = engine_->metal();

        bool matchWanted = false;
        if (!ring_.empty()) {
            QXBudgetEntry& previous = ring_.back();
            const auto gap = usablePairGapUs(previous.ptsUs, context.ptsUs, media_.frameIntervalUs);
            // The order of the tests matters: previous.frame and gap are checked before the later
            // calls dereference them.
            const bool planned = previous.probeEligible && entry.probeEligible && !previous.chainBreak &&
                                 previous.generation == context.generation && previous.frame && gap &&
                                 framesCompatibleForPair(*previous.frame, *frame, media_.dynamicHDRRequiresMetadata) &&
                                 displayIntervalFitsGap(*gap, displayFps, rate);
            if (planned) {
                // The pair belongs to the earlier entry, because a gap is stored with the frame it
                // follows.
                previous.pair = QXBudgetPair{0.0f, false, true, false, kBudgetPairPlanned};
                previous.deltaUs = *gap;
                // Matching needs the predecessor's finished probe. If it is not ready yet the pair
                // stays planned, but no block results are requested here.
                matchWanted = metal && previous.probeTexture && previous.probeReady;
                if (matchWanted) earlierProbe = previous.probeTexture;
            } else {
                previous.pair.planned = false;
                previous.pair.state = kBudgetPairNone;
            }
        }
        if (entry.probeEligible && metal && !liveFlag(live_.firstFramePending)) {
            // The local pointers keep the texture and buffer alive for encodeProbe after the entry
            // has moved into the ring and the lock is gone.
            probe = takeProbeTextureLocked(*metal);
            if (probe && matchWanted) blocks = takeBlockBufferLocked(*metal);
            entry.probeTexture = probe;
            entry.blockResults = blocks;
        }
        ring_.push_back(std::move(entry));
        // The first time the ring is nearly full the scheduler looks at it;
        // from then on probe and pair completions make it tick.
        const auto nearlyFull = static_cast<std::size_t>(std::ceil(0.9 * static_cast<double>(ringCapacity_)));
        if (!filledOnce_ && ring_.size() >= nearlyFull) {
            filledOnce_ = true;
            tickWanted = true;
        }
    }
    cv_.notifyAll();

    // For a frame without a match earlierProbe and blocks are null, and only its own probe is
    // encoded.
    if (probe) encodeProbe(seq, metal, frame, probe, earlierProbe, blocks);
    if (tickWanted) {
        // The weak pointer lets the generator be destroyed while the tick is still queued; the
        // tick is then skipped.
        work_->async([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->tick();
        });
    }
    return 0;
}

int QXFrameBudgetGenerator::forwardFrame(const PixelBufferRef& frame, const QXFrameGeneratorSubmitContext& context,
                                         std::uint64_t epoch) {
    {
        UniqueMutexLock lock(mtx_);
        // A forwarded frame never overtakes the frames in the ring.
        auto keepWaiting = [&]() REQUIRES(mtx_) {
            // An empty ring alone is not enough: an entry that has already left it may still be on
            // its way while emitterBusy_ is set.
            return (!ring_.empty() || emitterBusy_) && !shutdownDone_ && liveRunning() && !emitterPaused_ &&
                   liveGeneration() == context.generation;
        };
        while (keepWaiting()) cv_.wait(lock);
        if (!liveRunning() || shutdownDone_) return 2;
        if (!ring_.empty() || emitterBusy_) return 1;
    }
    // Called without the lock. A missing callback counts as not kept and gives 2.
    const int answer = blocks_.enqueue ? blocks_.enqueue(frame, context.ptsUs, context.generation, false, epoch,
                                                         context.interruptGeneration)
                                       : 2;
    if (answer == 0) {
        // Only accepted frames are counted, so one that is handed back and submitted again is not
        // counted twice.
        ++counters_.forwarded;
        ++counters_.bypassed;
        return 0;
    }
    // Any answer but "accepted" and "handed back" means the core did not
    // keep it: the caller lets it go.
    return answer == 1 ? 1 : 2;
}

}  // namespace qx
