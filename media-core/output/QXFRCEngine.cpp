/*
 * Runs pairs of frames through a set of processor slots as a chain of asynchronous steps, linked
 * by the pair's token. submitPair claims an idle slot and encodes the conversion of both frames,
 * the GPU handler hops to the engine queue for processToken, and the processor's callback hops
 * there again for convertBackToken. Success and failure both end in completeToken, which frees the
 * slot, updates the estimates and calls the caller back. The slot list and counters are shared
 * under mtx_, so each step looks its slot up again. create must build the engine, because the
 * handlers rely on shared_from_this.
 */
#include "output/QXFRCEngine.hpp"

#include "output/DoviSourceReconstructable.hpp"
#include "output/FrameDrawPass.hpp"
#include "output/MotionStaticImageAttachmentKeys.hpp"

#include "platform/Clock.hpp"
#include "platform/DispatchOnce.hpp"
#include "platform/GpuCommandBuffer.hpp"
#include "platform/GpuResidentPlanes.hpp"
#include "platform/Log.hpp"
#include "platform/MediaTime.hpp"
#include "platform/PixelFormat.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <optional>
#include <utility>

namespace qx {

namespace {

using platform::Error;
using platform::PixelBufferRef;

// Submission, deadline, processing and window stamps all come from this one clock, so they can be
// subtracted from each other.
std::int64_t nowUs() { return platform::clock::uptimeMicros(); }

// Every estimate: the first sample stands alone, then a quarter of each new one.
void updateEstimate(double& estimate, double sample) {
    // Zero or less means no sample yet. An estimate of 0.040 and a sample of 0.060 give 0.75 *
    // 0.040 + 0.25 * 0.060 = 0.045, so one slow pair moves the value only part of the way.
    estimate = estimate <= 0.0 ? sample : 0.75 * estimate + 0.25 * sample;
}

// First guess of a pair's latency by frame area, before any pair completed.
double seedLatencySec(std::uint64_t area) {
    // 1280x720 is 921,600 pixels and starts at 30 ms, 1920x1080 is 2,073,600 and starts at 55 ms,
    // 3840x2160 is 8,294,400 and starts at 165 ms. The guess is blended with the first real
    // latency rather than replaced by it, since it is above zero.
    if (area < 1'800'000) return 0.030;
    if (area < 6'000'000) return 0.055;
    return 0.165;
}

// The processor's frames sit on a 48 kHz time line, the output between the
// sources as at a doubled rate of 23.976 frames per second.
constexpr std::int32_t kTimescale = 48000;
// 2002 / 48000 s is about 41.7 ms, one source interval, and 1001 is exactly half of it, which
// matches kMidpoint. Every pair uses these same times, whatever the real spacing of its frames.
constexpr std::int64_t kSourceTime = 0, kOutputTime = 1001, kNextTime = 2002;
constexpr float kMidpoint = 0.5f;

// The busy slot carrying token, or null (a token names one pair in flight).
template <class Slots>
auto busySlotIn(Slots& slots, std::uint64_t token) -> decltype(slots.data()) {
    // Serves both the const and the non-const busySlotLocked. The pointer returned is good only
    // while mtx_ stays held, because slots_ can be rebuilt or shrink after that. The busy test
    // matters as well as the token: an idle slot has token 0, which a caller may also use for a
    // pair.
    for (auto& slot : slots) {
        if (slot.busy && slot.token == token) return &slot;
    }
    return nullptr;
}

// -1 until the question has been answered, then 0 or 1 for the rest of the process.
std::atomic<int> gAvailability{-1};
platform::DispatchOnce gAvailabilityOnce;

}  // namespace

// Builds the error from the code and a fixed text in the engine's own domain. A value outside the
// enum would keep the empty text.
Error frcEngineError(FRCEngineError code) {
    const char* text = "";
    switch (code) {
    case FRCEngineError::Unavailable: text = "VTFrameRateConversion unavailable"; break;
    case FRCEngineError::OutputPool: text = "output pool"; break;
    case FRCEngineError::ConfigurationRejected: text = "FRC configuration rejected"; break;
    case FRCEngineError::Session: text = "FRC session"; break;
    case FRCEngineError::RGBABuffers: text = "RGBA buffers"; break;
    case FRCEngineError::InputConversionEncode: text = "input conversion encode"; break;
    case FRCEngineError::InputConversionGPU: text = "input conversion GPU"; break;
    case FRCEngineError::Parameters: text = "FRC parameters"; break;
    case FRCEngineError::OutputPoolExhausted: text = "output pool exhausted"; break;
    case FRCEngineError::OutputAlloc: text = "output alloc"; break;
    case FRCEngineError::OutputConversionEncode: text = "output conversion encode"; break;
    case FRCEngineError::OutputConversionGPU: text = "output conversion GPU"; break;
    }
    return Error{kFRCEngineErrorDomain, static_cast<std::int64_t>(code), text, {}};
}

// The first call asks the platform, and calls arriving meanwhile wait inside the once block, so
// the load below cannot still see -1.
bool QXFRCEngine::isAvailable() {
    gAvailabilityOnce.run([] {
        const bool supported = platform::FrameRateConversionConfiguration::isSupported();
        gAvailability.store(supported ? 1 : 0, std::memory_order_release);
    });
    return gAvailability.load(std::memory_order_acquire) == 1;
}

int QXFRCEngine::availabilityIfResolved() { return gAvailability.load(std::memory_order_acquire); }

// Several callers may get past this test before the answer is in and each queue a job; the once
// block in isAvailable still asks the platform a single time.
void QXFRCEngine::resolveAvailabilityAsync() {
    if (availabilityIfResolved() != -1) return;
    platform::globalQueue(platform::Qos::utility)->async([] { isAvailable(); });
}

std::shared_ptr<QXFRCEngine> QXFRCEngine::create(std::shared_ptr<QXFrameBudgetMetal> metal, unsigned sessions,
                                                 unsigned outputCapacity, Error* error) {
    if (!metal || !isAvailable()) {
        platform::fail(error, frcEngineError(FRCEngineError::Unavailable));
        return nullptr;
    }
    // The engine has to belong to a shared_ptr before any pair is submitted, because the handlers
    // take their reference through shared_from_this.
    auto engine = std::make_shared<QXFRCEngine>();
    engine->metal_ = std::move(metal);
    engine->q_ = platform::makeSerialQueue(kFRCEngineQueueLabel, platform::Qos::userInitiated);
    const int width = static_cast<int>(engine->metal_->width());
    const int height = static_cast<int>(engine->metal_->height());

    platform::PixelBufferPoolAttributes poolAttributes;
    poolAttributes.maximumBufferAgeSeconds = kOutputMaxBufferAgeSeconds;
    platform::PixelBufferAttributes bufferAttributes;
    bufferAttributes.pixelFormats = {engine->metal_->outputPixelFormat()};
    bufferAttributes.width = width;
    bufferAttributes.height = height;
    bufferAttributes.ioSurfaceBacked = true;
    bufferAttributes.metalCompatible = true;
    if (platform::PixelBufferPool::create(poolAttributes, bufferAttributes, &engine->outputPool_) !=
            platform::kCVReturnSuccess ||
        !engine->outputPool_) {
        platform::fail(error, frcEngineError(FRCEngineError::OutputPool));
        return nullptr;
    }
    // The clamp happens while the value is still unsigned, so a huge capacity becomes INT_MAX
    // instead of turning negative in the cast. A request for 2 gives 4, and 10 stays 10.
    engine->outputAux_.allocationThreshold =
        static_cast<int>(std::clamp<unsigned>(outputCapacity, kMinOutputThreshold, INT_MAX));
    {
        platform::MutexLock lock(engine->mtx_);
        engine->latencyEwma_ = seedLatencySec(static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height));
        engine->windowStartUs_ = nowUs();
    }
    // This comes last because openSlot needs metal_ and a pair needs the pool, the queue and the
    // first latency guess. If a session fails to open, the engine is invalidated and dropped, and
    // *error keeps what openSlot reported.
    if (!engine->setSessionCount(std::clamp(sessions, kMinSessions, kMaxSessions), error)) {
        engine->invalidate();
        return nullptr;
    }
    return engine;
}

// invalidate closes the idle slots and keeps busy ones for their completion. Whatever is still in
// the list is then moved out under the lock and closed outside it, as everywhere else.
QXFRCEngine::~QXFRCEngine() {
    invalidate();
    std::vector<QXFRCSlot> left;
    std::uint64_t completed = 0, failed = 0;
    {
        platform::MutexLock lock(mtx_);
        left = std::move(slots_);
        slots_.clear();
        completed = completed_;
        failed = failed_;
    }
    // Work in flight holds the engine, so nothing is busy here any more.
    for (QXFRCSlot& slot : left) closeSlot(slot);
    platform::log::debug("[FRC] engine released: %llu pairs completed, %llu failed",
                         static_cast<unsigned long long>(completed), static_cast<unsigned long long>(failed));
    outputPool_.reset();
}

// Builds the session and its three buffers in locals and fills *slot only once everything has
// succeeded. On failure *slot is left as it was, so the caller has nothing to close for it.
bool QXFRCEngine::openSlot(QXFRCSlot* slot, Error* error) {
    const int width = static_cast<int>(metal_->width());
    const int height = static_cast<int>(metal_->height());
    const auto configuration = platform::FrameRateConversionConfiguration::make(width, height, false, 1, 1);
    if (!configuration) return platform::fail(error, frcEngineError(FRCEngineError::ConfigurationRejected));
    auto processor = platform::FrameProcessor::create();
    Error own;
    if (!processor || !processor->startSession(*configuration, &own)) {
        // The processor's own error is passed on when it supplied one; an empty domain means it
        // did not, and the general session error stands in.
        return platform::fail(error, own.domain.empty() ? frcEngineError(FRCEngineError::Session) : own);
    }
    platform::PixelBufferAttributes attributes;
    attributes.pixelFormats = {platform::kCVPixelFormatType_64RGBAHalf};
    attributes.width = width;
    attributes.height = height;
    attributes.ioSurfaceBacked = true;
    attributes.metalCompatible = true;
    // The converted inputs and the output before its conversion back pass
    // only between kernels: they stay textures, never copied to memory.
    const bool onDevice = processor->worksOnTextures();
    PixelBufferRef buffers[3];
    for (PixelBufferRef& buffer : buffers) {
        if (platform::PixelBuffer::create(width, height, platform::kCVPixelFormatType_64RGBAHalf, &attributes,
                                          &buffer) != platform::kCVReturnSuccess ||
            !buffer || (onDevice && !platform::gpu::keepPlaneOnDevice(metal_->device(), buffer, 0))) {
            // The session has already started but no slot owns it yet, so closeSlot will never see
            // it and it must be ended here.
            processor->endSession();
            return platform::fail(error, frcEngineError(FRCEngineError::RGBABuffers));
        }
    }
    *slot = QXFRCSlot{};
    slot->processor = std::move(processor);
    slot->rgbaA = std::move(buffers[0]);
    slot->rgbaB = std::move(buffers[1]);
    slot->rgbaOut = std::move(buffers[2]);
    return true;
}

// Ends the session before letting go of its buffers. A slot without a processor is accepted, and a
// second call does nothing more. Call it without mtx_ held.
void QXFRCEngine::closeSlot(QXFRCSlot& slot) {
    if (slot.processor) slot.processor->endSession();
    slot.processor.reset();
    slot.rgbaA.reset();
    slot.rgbaB.reset();
    slot.rgbaOut.reset();
}

// Counts the active slots, then either shrinks the list in one locked pass or opens the missing
// sessions unlocked and adds them under a second lock. resizeMtx_ is held throughout, so no other
// resize can change the count in between. Pairs completing meanwhile erase only retiring slots,
// which were not counted, so the number of sessions to open stays right.
bool QXFRCEngine::setSessionCount(unsigned count, Error* error) {
    const unsigned target = std::clamp(count, kMinSessions, kMaxSessions);
    platform::MutexLock resize(resizeMtx_);
    unsigned active = 0;
    std::vector<QXFRCSlot> removed;
    {
        platform::MutexLock lock(mtx_);
        if (invalidated_) return false;
        for (const QXFRCSlot& slot : slots_) active += slot.retiring ? 0u : 1u;
        if (active >= target) {
            std::vector<QXFRCSlot> kept;
            unsigned keptActive = 0;
            for (QXFRCSlot& slot : slots_) {
                // The first target active slots in list order stay, busy or not. With target 2 and
                // slots busy, idle, idle, busy, the first two are kept, the third is closed and
                // the fourth becomes retiring. Slots already retiring stay in the list, since
                // their pairs still need to find them.
                if (!slot.retiring && keptActive < target) {
                    ++keptActive;
                } else if (!slot.retiring && !slot.busy) {
                    removed.push_back(std::move(slot));
                    continue;
                } else {
                    slot.retiring = true;
                }
                kept.push_back(std::move(slot));
            }
            slots_ = std::move(kept);
        }
    }
    if (active >= target) {
        for (QXFRCSlot& slot : removed) closeSlot(slot);
        platform::log::debug("[FRC] sessions %u -> %u", active, target);
        return true;
    }

    // Grow: the new sessions open outside the lock (each takes GPU work).
    const std::int64_t openStart = nowUs();
    // active is below target here, so the unsigned subtraction cannot wrap.
    std::vector<QXFRCSlot> fresh(target - active);
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        if (!openSlot(&fresh[i], error)) {
            // All or nothing: the sessions opened before the failing one are closed again, and
            // slots_ has not been touched yet.
            for (std::size_t j = 0; j < i; ++j) closeSlot(fresh[j]);
            return false;
        }
    }
    std::vector<QXFRCSlot> setAside;
    bool invalidated = false;
    {
        platform::MutexLock lock(mtx_);
        // invalidate does not take resizeMtx_, so it may have run while the sessions were opening.
        // Without this second look, new idle sessions would join an engine that has already closed
        // its own.
        invalidated = invalidated_;
        if (invalidated) {
            setAside = std::move(fresh);
            fresh.clear();
        } else {
            // A retiring slot is a session already open: revive it and close
            // a fresh one instead.
            for (QXFRCSlot& slot : slots_) {
                // With 2 active slots, 1 retiring and a target of 4, two sessions were opened: the
                // retiring slot is revived, one new session is set aside, and the other is added,
                // which makes 4. Reviving first also keeps the list, retiring slots included, from
                // growing past kMaxSessions.
                if (fresh.empty()) break;
                if (!slot.retiring) continue;
                slot.retiring = false;
                setAside.push_back(std::move(fresh.back()));
                fresh.pop_back();
            }
            for (QXFRCSlot& slot : fresh) slots_.push_back(std::move(slot));
        }
    }
    for (QXFRCSlot& slot : setAside) closeSlot(slot);
    if (invalidated) return false;
    platform::log::debug("[FRC] sessions %u -> %u (opened in %.1f ms)", active, target,
                         static_cast<double>(nowUs() - openStart) / 1000.0);
    return true;
}

// Claims a slot under the lock, then encodes and commits the input conversions without it. Once
// the slot is claimed the answer is true even if encoding fails, because the failure is reported
// through the completion; in that case the completion has already run when this returns.
bool QXFRCEngine::submitPair(const PixelBufferRef& frameA, const PixelBufferRef& frameB, std::uint64_t token,
                             Completion completion) {
    if (!frameA || !frameB || !completion) return false;
    PixelBufferRef rgbaA, rgbaB;
    {
        platform::MutexLock lock(mtx_);
        if (invalidated_) return false;
        // A token names one pair: every later step finds its slot by it.
        if (busySlotLocked(token)) return false;
        auto free = std::find_if(slots_.begin(), slots_.end(),
                                 [](const QXFRCSlot& slot) { return !slot.busy && !slot.retiring; });
        if (free == slots_.end()) return false;
        const std::int64_t now = nowUs();
        free->busy = true;
        free->token = token;
        free->submitUs = now;
        // The estimate is in seconds and the stamps in microseconds: an estimate of 0.055 puts the
        // deadline 55,000 after now. The deadline only feeds copySlotBusyRemaining; a pair that
        // passes it is not cancelled.
        free->deadlineUs = now + std::llround(latencyEwma_ * 1e6);
        free->completion = std::move(completion);
        free->sourceFrame = frameA;
        free->processStartUs = 0;
        free->convertGpuSec = 0.0;
        // These references are taken under the lock, so encoding can go on without touching the
        // slot again.
        rgbaA = free->rgbaA;
        rgbaB = free->rgbaB;
    }

    metal_->adoptColorMatrixFromFrame(frameA);
    auto owners = std::make_shared<QXBudgetOwners>();
    auto commandBuffer = metal_->commandQueue()->commandBuffer();
    const bool encoded = commandBuffer && metal_->encodeConvertFrame(frameA, rgbaA, *commandBuffer, *owners) &&
                         metal_->encodeConvertFrame(frameB, rgbaB, *commandBuffer, *owners);
    if (!encoded) {
        const Error failure = frcEngineError(FRCEngineError::InputConversionEncode);
        completeToken(token, nullptr, &failure);
        return true;
    }
    // The handler holds the engine and the conversion's owners until the GPU has finished. It
    // frees the owners first, then either reports the failure or passes the pair to the engine
    // queue.
    commandBuffer->addCompletedHandler([self = shared_from_this(), token,
                                        owners](platform::gpu::CommandBuffer& buffer) mutable {
        owners.reset();
        if (buffer.status() != platform::gpu::CommandBufferStatus::Completed) {
            const Error failure = frcEngineError(FRCEngineError::InputConversionGPU);
            self->completeToken(token, nullptr, &failure);
            return;
        }
        self->noteConvertGPUSeconds(static_cast<double>(buffer.gpuEndMicros() - buffer.gpuStartMicros()) / 1e6, token);
        // The queue pointer is copied out first because self is moved into the block on the next
        // line and can no longer be used to reach q_.
        auto queue = self->q_;
        queue->async([self = std::move(self), token] { self->processToken(token); });
    });
    commandBuffer->commit();
    return true;
}

// Works on a copy of the slot, whose references keep the processor and buffers alive while no lock
// is held.
void QXFRCEngine::processToken(std::uint64_t token) {
    QXFRCSlot slot;
    if (!lookupToken(token, &slot)) return;
    if (!slot.processor || !slot.rgbaA || !slot.rgbaB || !slot.rgbaOut) {
        const Error failure = frcEngineError(FRCEngineError::Parameters);
        completeToken(token, nullptr, &failure);
        return;
    }
    platform::FrameRateConversionParameters parameters{
        {slot.rgbaA, platform::MediaTime::make(kSourceTime, kTimescale)},
        {slot.rgbaB, platform::MediaTime::make(kNextTime, kTimescale)},
        {kMidpoint},
        platform::FrameRateConversionSubmissionMode::Random,
        {{slot.rgbaOut, platform::MediaTime::make(kOutputTime, kTimescale)}}};
    {
        platform::MutexLock lock(mtx_);
        // The copy above is not the engine's slot, so the start time has to be written to the real
        // one, found again by token. Stamping it just before the call keeps the wait on the queue
        // out of the processing estimate.
        QXFRCSlot* current = busySlotLocked(token);
        if (!current) return;
        current->processStartUs = nowUs();
    }
    // The processor may finish on any thread, even inside this call: its
    // completion only notes the time and hops to the engine queue, taking
    // the engine's reference with it so the engine never ends on the
    // processor's own thread.
    slot.processor->processWithParameters(
        parameters,
        [self = shared_from_this(), token](const platform::FrameRateConversionParameters&, const Error* error) mutable {
            // Taken on the processor's thread, before the hop, so that time spent waiting in the
            // engine queue does not count as processing.
            const std::int64_t doneUs = nowUs();
            std::optional<Error> failure;
            // The error is copied because the pointer belongs to the processor's callback, while
            // the block runs later.
            if (error) failure = *error;
            auto queue = self->q_;
            queue->async([self = std::move(self), token, doneUs, failure = std::move(failure)] {
                {
                    platform::MutexLock lock(self->mtx_);
                    const QXFRCSlot* current = self->busySlotLocked(token);
                    // The sample is taken before the outcome is looked at, so a run that ends in
                    // an error counts towards this estimate as well.
                    if (current && current->processStartUs > 0) {
                        updateEstimate(self->frcCoreEwma_, static_cast<double>(doneUs - current->processStartUs) / 1e6);
                    }
                }
                if (failure) {
                    self->completeToken(token, nullptr, &*failure);
                } else {
                    self->convertBackToken(token);
                }
            });
        });
}

// Takes an output frame from the pool and converts the processor's result into it. The pool's
// limit has its own error code, so a caller holding too many frames can be told apart from a real
// allocation failure.
void QXFRCEngine::convertBackToken(std::uint64_t token) {
    QXFRCSlot slot;
    if (!lookupToken(token, &slot)) return;
    PixelBufferRef output;
    const platform::CVReturn allocated = outputPool_->createPixelBufferWithAuxAttributes(outputAux_, &output);
    if (allocated != platform::kCVReturnSuccess || !output) {
        const Error failure = frcEngineError(allocated == platform::kCVReturnWouldExceedAllocationThreshold
                                                 ? FRCEngineError::OutputPoolExhausted
                                                 : FRCEngineError::OutputAlloc);
        completeToken(token, nullptr, &failure);
        return;
    }
    auto owners = std::make_shared<QXBudgetOwners>();
    auto commandBuffer = metal_->commandQueue()->commandBuffer();
    if (!commandBuffer || !metal_->encodeConvertRGBA(slot.rgbaOut, output, *commandBuffer, *owners)) {
        // Both are released before the failure is reported, so the output frame is already back in
        // the pool when the caller's completion runs.
        owners.reset();
        output.reset();
        const Error failure = frcEngineError(FRCEngineError::OutputConversionEncode);
        completeToken(token, nullptr, &failure);
        return;
    }
    // Done before the commit, so the attachments are in place by the time the frame can reach the
    // caller.
    if (slot.sourceFrame) copyAttachments(*slot.sourceFrame, *output);
    // Drops this copy's references, including its copy of the completion. The busy slot in slots_
    // still holds the buffer the GPU is about to read.
    slot = QXFRCSlot{};
    commandBuffer->addCompletedHandler([self = shared_from_this(), token, owners,
                                        output](platform::gpu::CommandBuffer& buffer) mutable {
        owners.reset();
        if (buffer.status() != platform::gpu::CommandBufferStatus::Completed) {
            output.reset();
            const Error failure = frcEngineError(FRCEngineError::OutputConversionGPU);
            self->completeToken(token, nullptr, &failure);
            return;
        }
        self->noteConvertGPUSeconds(static_cast<double>(buffer.gpuEndMicros() - buffer.gpuStartMicros()) / 1e6, token);
        self->completeToken(token, std::move(output), nullptr);
    });
    commandBuffer->commit();
}

// Pool frames are reused and may still carry attachments from an earlier pair, so a key the source
// lacks is removed rather than skipped. Each value is set with the propagation mode it had on the
// source.
void QXFRCEngine::copyAttachments(const platform::PixelBuffer& source, platform::PixelBuffer& output) const {
    using namespace platform;
    Attachments& out = output.attachments();
    const Attachments& in = source.attachments();
    const bool dovi = metal_->doviReconstruction();
    if (dovi) {
        // All four keys are cleared first. Of these, only the metadata is copied from the source,
        // and only when the source counts as reconstructable; the reconstructed mark is set
        // further down.
        for (const char* key : {kDoviMetadataAttachmentKey, kDoviEnhancementAttachmentKey,
                                kDoviMissingEnhancementAttachmentKey, kDoviReconstructedAttachmentKey}) {
            out.remove(key);
        }
        AttachmentMode mode = AttachmentMode::ShouldNotPropagate;
        if (doviSourceReconstructable(source)) {
            if (auto metadata = in.get(kDoviMetadataAttachmentKey, &mode)) {
                out.set(kDoviMetadataAttachmentKey, std::move(*metadata), mode);
            }
        }
    }
    for (const char* key : kMotionStaticImageAttachmentKeys) {
        AttachmentMode mode = AttachmentMode::ShouldNotPropagate;
        if (auto value = in.get(key, &mode)) {
            out.set(key, std::move(*value), mode);
        } else {
            out.remove(key);
        }
    }
    if (dovi) {
        // The working signal was rebuilt into full BT.2020 PQ pictures.
        constexpr auto kPropagate = AttachmentMode::ShouldPropagate;
        out.set(kDoviReconstructedAttachmentKey, true, kPropagate);
        out.set(kCVImageBufferYCbCrMatrixKey, std::string(kCVImageBufferYCbCrMatrix_ITU_R_2020), kPropagate);
        out.set(kCVImageBufferColorPrimariesKey, std::string(kCVImageBufferColorPrimaries_ITU_R_2020), kPropagate);
        out.set(kCVImageBufferTransferFunctionKey, std::string(kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ),
                kPropagate);
        // One chroma position is set for the top field, and the keys removed below could otherwise
        // contradict the colour tags just written.
        out.set(kCVImageBufferChromaLocationTopFieldKey, std::string(kCVImageBufferChromaLocation_Center), kPropagate);
        for (const char* key : {kCVImageBufferChromaLocationBottomFieldKey, kCVImageBufferCGColorSpaceKey,
                                kCVImageBufferICCProfileKey, kCVImageBufferGammaLevelKey}) {
            out.remove(key);
        }
    }
}

// Called once for the input conversions and once for the conversion back, and adds them up: 2 ms
// and then 1 ms leave 3 ms for the pair. A negative GPU interval counts as 0.
void QXFRCEngine::noteConvertGPUSeconds(double seconds, std::uint64_t token) {
    platform::MutexLock lock(mtx_);
    if (QXFRCSlot* slot = busySlotLocked(token)) slot->convertGpuSec += std::max(seconds, 0.0);
}

// Every pair taken ends here. Clearing the slot under the lock makes a second report for the same
// token find nothing, which is what keeps the completion to a single call. Only successful pairs
// feed the latency and conversion estimates and the throughput window; failed ones are just
// counted.
void QXFRCEngine::completeToken(std::uint64_t token, PixelBufferRef output, const Error* error) {
    Completion completion;
    PixelBufferRef source;
    std::optional<QXFRCSlot> retired;
    double latency = 0.0;
    {
        platform::MutexLock lock(mtx_);
        QXFRCSlot* found = busySlotLocked(token);
        // Reported already (or never taken): nobody is told twice, and the
        // output goes back to its pool with this call.
        if (!found) return;
        // Turns the slot's address into an iterator, which the erase below needs.
        const auto it = slots_.begin() + (found - slots_.data());
        completion = std::move(it->completion);
        it->completion = nullptr;
        source = std::move(it->sourceFrame);
        it->sourceFrame.reset();
        const double gpuSeconds = it->convertGpuSec;
        it->busy = false;
        it->token = 0;
        it->processStartUs = 0;
        it->convertGpuSec = 0.0;
        latency = static_cast<double>(nowUs() - it->submitUs) / 1e6;
        if (error) {
            ++failed_;
        } else {
            ++completed_;
            ++windowPairs_;
            updateEstimate(latencyEwma_, latency);
            if (gpuSeconds > 0.0) updateEstimate(convertGpuEwma_, gpuSeconds);
        }
        if (it->retiring) {
            // The slot leaves the list under the lock, but its session is closed after the unlock,
            // since closing calls the processor.
            retired = std::move(*it);
            slots_.erase(it);
        }
    }
    if (retired) closeSlot(*retired);
    source.reset();
    if (completion) {
        // Runs without the lock and after the slot has been freed, so the completion may itself
        // submit the next pair. The error usually lives on the calling step's stack; a completion
        // that needs it later must copy it.
        completion(token, std::move(output), error, latency);
    }
}

// The copy includes the completion, but only completeToken may call it, on the one it takes from
// the real slot.
bool QXFRCEngine::lookupToken(std::uint64_t token, QXFRCSlot* slot) const {
    platform::MutexLock lock(mtx_);
    const QXFRCSlot* found = busySlotLocked(token);
    if (!found) return false;
    *slot = *found;
    return true;
}

QXFRCSlot* QXFRCEngine::busySlotLocked(std::uint64_t token) { return busySlotIn(slots_, token); }

const QXFRCSlot* QXFRCEngine::busySlotLocked(std::uint64_t token) const { return busySlotIn(slots_, token); }

// Does not wait for pairs in flight. Their slots stay in the list as retiring, because the
// remaining steps find them by token and completeToken then closes them.
void QXFRCEngine::invalidate() {
    std::vector<QXFRCSlot> removed;
    {
        platform::MutexLock lock(mtx_);
        if (invalidated_) return;
        invalidated_ = true;
        std::vector<QXFRCSlot> kept;
        for (QXFRCSlot& slot : slots_) {
            if (slot.busy) {
                slot.retiring = true;
                kept.push_back(std::move(slot));
            } else {
                removed.push_back(std::move(slot));
            }
        }
        slots_ = std::move(kept);
    }
    for (QXFRCSlot& slot : removed) closeSlot(slot);
}

void QXFRCEngine::flushIdleOutputBuffers() {
    if (outputPool_) outputPool_->flush(platform::kCVPixelBufferPoolFlushExcessBuffers);
}

// With a busy slot 12 ms from its deadline, an idle one and a retiring one, an out of four entries
// becomes 0.012, 0, 0, 0. A busy slot past its deadline also reads 0, so this alone does not tell
// it from an idle one.
void QXFRCEngine::copySlotBusyRemaining(std::span<double> out) const {
    std::fill(out.begin(), out.end(), 0.0);
    const std::int64_t now = nowUs();
    platform::MutexLock lock(mtx_);
    std::size_t i = 0;
    for (const QXFRCSlot& slot : slots_) {
        if (i == out.size()) break;
        if (slot.retiring) continue;
        out[i++] = slot.busy ? std::max(0.0, static_cast<double>(slot.deadlineUs - now) / 1e6) : 0.0;
    }
}

unsigned QXFRCEngine::sessionCount() const {
    platform::MutexLock lock(mtx_);
    return static_cast<unsigned>(
        std::count_if(slots_.begin(), slots_.end(), [](const QXFRCSlot& slot) { return !slot.retiring; }));
}

unsigned QXFRCEngine::busyCount() const {
    platform::MutexLock lock(mtx_);
    return static_cast<unsigned>(
        std::count_if(slots_.begin(), slots_.end(), [](const QXFRCSlot& slot) { return slot.busy; }));
}

// Never 0 on an engine from create, which seeds it by frame area; the two estimates below read 0
// until their first sample.
double QXFRCEngine::latencyEstimateSec() const {
    platform::MutexLock lock(mtx_);
    return latencyEwma_;
}

double QXFRCEngine::frcCoreEstimateSec() const {
    platform::MutexLock lock(mtx_);
    return frcCoreEwma_;
}

double QXFRCEngine::conversionGPUEstimateSec() const {
    platform::MutexLock lock(mtx_);
    return convertGpuEwma_;
}

// A slot's start time is cleared only by completeToken, so the span also covers the conversion
// back after the processor has finished. With nothing being processed the result is 0.
double QXFRCEngine::longestProcessingInFlightSec() const {
    const std::int64_t now = nowUs();
    platform::MutexLock lock(mtx_);
    std::int64_t longest = 0;
    for (const QXFRCSlot& slot : slots_) {
        if (slot.busy && slot.processStartUs > 0) longest = std::max(longest, now - slot.processStartUs);
    }
    return static_cast<double>(longest) / 1e6;
}

std::uint64_t QXFRCEngine::completedPairs() const {
    platform::MutexLock lock(mtx_);
    return completed_;
}

// Counts pairs that were taken and then failed; a submitPair that returned false is not included.
std::uint64_t QXFRCEngine::failedPairs() const {
    platform::MutexLock lock(mtx_);
    return failed_;
}

std::uint64_t QXFRCEngine::throughputWindowPairs() const {
    platform::MutexLock lock(mtx_);
    return windowPairs_;
}

double QXFRCEngine::throughputWindowPairsPerSecond() const {
    const std::int64_t now = nowUs();
    platform::MutexLock lock(mtx_);
    const std::int64_t age = now - windowStartUs_;
    // Also keeps the division below away from zero. Past the limit, 12 pairs in 500,000
    // microseconds give 24 per second.
    if (age <= kMinThroughputWindowUs) return 0.0;
    return static_cast<double>(windowPairs_) / (static_cast<double>(age) / 1e6);
}

// Start and count change under one lock, so a reader never sets old pairs against a new start.
// Pairs in flight at this moment count in the new window when they succeed.
void QXFRCEngine::resetThroughputWindow() {
    const std::int64_t now = nowUs();
    platform::MutexLock lock(mtx_);
    windowStartUs_ = now;
    windowPairs_ = 0;
}

}  // namespace qx
