// The generator object: creation, new media, resets, returned frames,
// shutdown, the engine it asks for and the pairs it hands that engine.
// The submit policy and ring are in QXFrameBudgetSourceRing.cpp, the emitter
// in QXFrameBudgetEmitter.cpp.
#include "output/QXFrameBudgetGenerator.hpp"

#include "output/InterpolationStatusTexts.hpp"
#include "output/QXFRCEngine.hpp"
#include "output/QXFrameBudgetMetal.hpp"

#include "platform/Clock.hpp"
#include "platform/GpuDevice.hpp"
#include "platform/Log.hpp"
#include "platform/MemoryPressureSource.hpp"
#include "platform/PixelFormat.hpp"
#include "platform/SystemMemory.hpp"
#include "platform/UserDefaults.hpp"

#include <algorithm>
#include <cmath>

namespace qx {

using platform::Error;
using platform::MutexLock;
using platform::PixelBufferRef;

namespace {

// Output frames the engine may lend beyond the ring's base capacity.
constexpr unsigned kOutputCapacityMargin = 16;

// buildEngine uses this to halve its figure of 3 bytes per pixel. A format not listed here keeps
// the larger figure.
bool eightBitFormat(platform::OSType format) {
    using namespace platform;
    return format == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange ||
           format == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange ||
           format == kCVPixelFormatType_420YpCbCr8PlanarFullRange || format == kCVPixelFormatType_420YpCbCr8Planar;
}

}  // namespace

bool QXFrameBudgetGenerator::isAvailable() { return QXFRCEngine::isAvailable(); }
int QXFrameBudgetGenerator::availabilityIfResolved() { return QXFRCEngine::availabilityIfResolved(); }
void QXFrameBudgetGenerator::resolveAvailabilityAsync() { QXFRCEngine::resolveAvailabilityAsync(); }

std::shared_ptr<QXFrameBudgetGenerator> QXFrameBudgetGenerator::create(std::shared_ptr<platform::gpu::Device> device,
                                                                       std::uint32_t logId,
                                                                       const QXFrameGeneratorLiveState& live,
                                                                       Blocks blocks, Engines engines,
                                                                       Machine machine) {
    auto generator = std::make_shared<QXFrameBudgetGenerator>();
    generator->device_ = std::move(device);
    generator->logId_ = logId;
    generator->live_ = live;
    generator->blocks_ = std::move(blocks);
    // Without a caller's availability check the missing hooks fall back to QXFRCEngine. With one,
    // a missing availabilityIfResolved is derived from it as 1 or 0, and a missing
    // resolveAvailabilityAsync stays empty.
    if (!engines.available) {
        engines.available = [] { return QXFRCEngine::isAvailable(); };
        if (!engines.availabilityIfResolved) engines.availabilityIfResolved = [] { return availabilityIfResolved(); };
        if (!engines.resolveAvailabilityAsync) engines.resolveAvailabilityAsync = [] { resolveAvailabilityAsync(); };
    } else if (!engines.availabilityIfResolved) {
        engines.availabilityIfResolved = [available = engines.available] { return available() ? 1 : 0; };
    }
    if (!engines.make) {
        // Each step that fails returns null with the reason left to error; buildEngine turns that
        // into the failed state and its status text.
        engines.make = [device = generator->device_](const FrameBudgetEngineRequest& request,
                                                     Error* error) -> std::shared_ptr<FrameBudgetEngine> {
            auto gpu = device ? device : platform::gpu::Device::shared(error);
            if (!gpu) return nullptr;
            auto metal = QXFrameBudgetMetal::create(gpu, nullptr, request.width, request.height, request.format, error);
            if (!metal) return nullptr;
            if (request.doviReconstruction && !metal->enableDoviReconstructionWithError(error)) return nullptr;
            return QXFRCEngine::create(std::move(metal), request.sessions, request.outputCapacity, error);
        };
    }
    generator->engines_ = std::move(engines);
    // Zero memory, an empty model and an unset version each mean "ask the platform", so a caller
    // can fix some of these figures and leave the rest.
    if (machine.physicalMemory == 0) machine.physicalMemory = platform::physicalMemoryBytes();
    if (machine.model.empty()) machine.model = platform::machineModel();
    if (!machine.version) machine.version = platform::systemVersion();
    generator->physicalMemory_ = machine.physicalMemory;
    generator->machine_ = std::move(machine);
    // The queue is serial, so builds, ticks and observer reports posted to it run one after
    // another.
    generator->work_ = platform::makeSerialQueue(kFrameBudgetWorkQueueLabel, platform::Qos::userInitiated);
    return generator;
}

QXFrameBudgetGenerator::~QXFrameBudgetGenerator() {
    // work_ is the last member create sets, and shutdown uses it without a check, so an object
    // that never got it skips the shutdown.
    if (work_) shutdown();
}

void QXFrameBudgetGenerator::resetForNewMediaWithInfo(const QXFrameGeneratorMediaInfo& info) {
    // Frames of the old media are thrown away, not returned. The flush leaves the emitter paused
    // until the end of this method.
    quiesceEmitterFlushingRingReturning(false);
    discardReturnedFrames();
    // Zeroed after the flush, since the emitter counts forwarded frames without mtx_ and a late
    // count would land in the new media's figures.
    counters_.generated = 0;
    counters_.presented = 0;
    counters_.dropped = 0;
    counters_.bypassed = 0;
    counters_.forwarded = 0;
    std::uint64_t ringCapacity = 0;
    {
        MutexLock lock(mtx_);
        media_ = info;
        // A build still running for the old media finds another epoch and discards its result. An
        // engine that is already built stays, and is used again if the geometry matches.
        ++engineEpoch_;
        // Assumes 3 bytes per pixel until buildEngine knows the format: 1920 x 1080 gives
        // 6,220,800 bytes. A missing width or height counts as 1, which keeps the size above zero.
        // It must be set before the ring capacity is computed.
        bytesPerFrame_ = static_cast<std::uint64_t>(std::max(info.videoWidth, 1)) *
                         static_cast<std::uint64_t>(std::max(info.videoHeight, 1)) * 3;
        doviEnhancementBytes_ = 0;
        applyRingCapacityLocked();
        chainEnded_ = false;
        filledOnce_ = false;
        pairsMissed_ = 0;
        emitWindow_.clear();
        coverageWindowCovered_ = 0;
        emitBenefitSum_ = 0.0;
        emitBenefitCoveredSum_ = 0.0;
        emitToggles_ = 0;
        emitLastCovered_ = -1;
        emitLastBenefit_ = 0.0f;
        publishedCode_ = -1;
        publishedActive_ = false;
        lastSubmitPolicyActive_ = false;
        // Cleared once the ring is empty and the new sizing is in place, so the emitter starts on
        // new entries alone.
        emitterPaused_ = false;
        ringCapacity = ringCapacity_;
        platform::log::debugCore(
            logId_,
            "[Budget] new media %dx%d %.3f fps look-ahead %.2f s (ceiling %.1f s) memory %.1f GiB "
            "frame %.1f MB ring %llu session cap %u fits %d minimum %.2f GiB",
            info.videoWidth, info.videoHeight, info.videoFps, bufferSeconds_, kRequestedLookAheadSeconds,
            static_cast<double>(physicalMemory_) / 1073741824.0, static_cast<double>(bytesPerFrame_) / 1e6,
            static_cast<unsigned long long>(ringCapacity), memoryCap_, memoryFits_ ? 1 : 0, memoryRequiredGB_);
    }
    cv_.notifyAll();
}

RingCapacityInputs QXFrameBudgetGenerator::ringCapacityInputsLocked() const {
    // The ring size and the session checks share these inputs, so a session count is judged on the
    // same memory figures that sized the ring.
    RingCapacityInputs in;
    in.physicalMemory = physicalMemory_;
    in.width = media_.videoWidth;
    in.height = media_.videoHeight;
    in.bytesPerFrame = bytesPerFrame_;
    in.videoFps = media_.videoFps;
    in.requestedSeconds = kRequestedLookAheadSeconds;
    in.desiredSessions = memoryDesiredSessions_;
    in.pressure = memoryPressure_;
    return in;
}

// Ring size in seconds and frames from physical memory, the frame size, the
// sessions wanted and the memory pressure. A smaller capacity drops nothing:
// the submitter waits until the emitter has brought the ring below it.
void QXFrameBudgetGenerator::applyRingCapacityLocked() {
    // After unlocking, the caller must notify cv_, as a submitter may be waiting on the old
    // capacity.
    const RingCapacity r = computeRingCapacity(ringCapacityInputsLocked());
    memoryFits_ = r.fits;
    memoryRequiredGB_ = r.requiredGB;
    bufferSeconds_ = r.bufferSeconds;
    memoryCap_ = r.memoryCap;
    ringCapacityBase_ = r.ringCapacityBase;
    ringCapacity_ = r.ringCapacity;
}

bool QXFrameBudgetGenerator::memoryAllowsSessionsLocked(unsigned count) const {
    // Judges the count at the look-ahead already chosen, so applyRingCapacityLocked must have run
    // for the current media.
    return budgetMemoryAllowsSessions(ringCapacityInputsLocked(), count, bufferSeconds_);
}

unsigned QXFrameBudgetGenerator::hardSessionCapLocked() const { return budgetHardSessionCap(thermalCap_, memoryCap_); }

bool QXFrameBudgetGenerator::sessionsAdmissibleLocked(unsigned count) const {
    return budgetSessionsAdmissible(ringCapacityInputsLocked(), count, bufferSeconds_, thermalCap_, memoryCap_);
}

bool QXFrameBudgetGenerator::sessionsAdmissible(unsigned count) const {
    // For callers without mtx_; code that already holds it uses the Locked form.
    MutexLock lock(mtx_);
    return sessionsAdmissibleLocked(count);
}

QXFrameBudgetGenerator::Sizing QXFrameBudgetGenerator::sizing() const {
    // One lock covers the copy, so the fields come from the same capacity calculation.
    MutexLock lock(mtx_);
    Sizing z;
    z.bufferSeconds = bufferSeconds_;
    z.ringCapacity = ringCapacity_;
    z.ringCapacityBase = ringCapacityBase_;
    z.memoryCap = memoryCap_;
    z.thermalCap = thermalCap_;
    z.memoryFits = memoryFits_;
    z.memoryRequiredGB = memoryRequiredGB_;
    z.recalibRequested = recalibRequested_;
    return z;
}

// Started by the first frame taken into the ring. Both observers hold the
// generator weakly and report on the work queue.
void QXFrameBudgetGenerator::startObserversIfNeeded() {
    {
        MutexLock lock(mtx_);
        // The flag is tested and set in one locked step, so a second caller leaves before it
        // creates another pair of observers.
        if (observersStarted_ || shutdownDone_) return;
        observersStarted_ = true;
    }
    auto weak = weak_from_this();
    auto thermal = std::make_unique<platform::ThermalStateMonitor>(
        [weak, queue = work_](platform::ThermalState state) {
            queue->async([weak, state] {
                if (auto self = weak.lock()) self->applyThermalState(state);
            });
        },
        platform::ThermalStateMonitor::Options{machine_.thermalZonesRoot, std::chrono::milliseconds(4000)});
    // The state at the start is posted to the work queue below, so it takes the same route as
    // later changes.
    const platform::ThermalState initial = thermal->state();
    platform::MemoryPressureSource::Options memoryOptions;
    memoryOptions.watchKernel = machine_.watchKernelMemoryPressure;
    auto memory = std::make_unique<platform::MemoryPressureSource>(
        work_,
        [weak](platform::MemoryPressure level) {
            if (auto self = weak.lock()) {
                self->applyMemoryPressure(level == platform::MemoryPressure::critical  ? kBudgetPressureCritical
                                          : level == platform::MemoryPressure::warning ? kBudgetPressureWarning
                                                                                       : kBudgetPressureNormal);
            }
        },
        memoryOptions);
    {
        MutexLock lock(mtx_);
        // If shutdown has already emptied these members, observers stored now would have nobody
        // left to cancel them.
        if (!shutdownDone_) {
            thermalMonitor_ = std::move(thermal);
            memorySource_ = std::move(memory);
        }
    }
    // Observers that lost the race with shutdown are cancelled here, unlocked.
    thermal.reset();
    memory.reset();
    work_->async([weak, initial] {
        if (auto self = weak.lock()) self->applyThermalState(initial);
    });
}

void QXFrameBudgetGenerator::applyThermalState(platform::ThermalState state) {
    thermalState_ = static_cast<int>(state);
    const std::uint32_t cap = budgetThermalSessionCap(state);
    {
        MutexLock lock(mtx_);
        // Two thermal states can share a cap. The new state is kept above, but nothing is
        // recalculated then.
        if (cap == thermalCap_) return;
        // Going from a cap to none asks for a new calibration, since the session count may have
        // been held down. A change from 0 to 2 or from 2 to 1 does not set the flag.
        if (thermalCap_ != 0 && cap == 0) recalibRequested_ = true;
        thermalCap_ = cap;
    }
    platform::log::debugCore(logId_, "[Budget] thermal state %s: session cap %u", platform::thermalStateName(state),
                             cap);
    tick();
}

// Works out the new capacity under the lock and does the rest after it: waking waiters, flushing
// engine buffers, logging and the tick. A repeated level returns at once.
void QXFrameBudgetGenerator::applyMemoryPressure(std::uint8_t level) {
    std::uint64_t capacityBefore = 0, capacityAfter = 0;
    double look = 0.0;
    std::uint32_t cap = 0;
    std::shared_ptr<FrameBudgetEngine> engine;
    {
        MutexLock lock(mtx_);
        if (level == memoryPressure_) return;
        const std::uint32_t capBefore = memoryCap_;
        capacityBefore = ringCapacity_;
        memoryPressure_ = level;
        applyRingCapacityLocked();
        // Lifting the memory cap asks for a new calibration, as with the thermal cap.
        if (capBefore != 0 && memoryCap_ == 0) recalibRequested_ = true;
        capacityAfter = ringCapacity_;
        look = bufferSeconds_;
        cap = memoryCap_;
        // The copied pointer keeps a ready engine alive for the flush below even if destroyEngine
        // takes engine_ in between.
        if (engineState_ == 2) engine = engine_;
    }
    // A smaller ring may now be over capacity; a larger one frees the submitter.
    cv_.notifyAll();
    if (engine && level != kBudgetPressureNormal) engine->flushIdleOutputBuffers();
    platform::log::debugCore(logId_,
                             "[Budget] memory pressure %u: ring %llu -> %llu look-ahead %.2f s memory cap %u "
                             "footprint %.2f GiB",
                             static_cast<unsigned>(level), static_cast<unsigned long long>(capacityBefore),
                             static_cast<unsigned long long>(capacityAfter), look, cap,
                             static_cast<double>(platform::processFootprintBytes()) / 1073741824.0);
    tick();
}

// Takes one frame at a time and calls the handler without mtx_, so the handler may call methods
// that lock it. The loop ends when the list is empty, so frames returned during the drain are
// delivered too, in order. With no handler the frames are released.
void QXFrameBudgetGenerator::drainReturnedFramesWithHandler(
    const std::function<void(PixelBufferRef, std::int64_t, std::int64_t)>& handler) {
    for (;;) {
        QXBudgetReturned item;
        {
            MutexLock lock(mtx_);
            if (returned_.empty()) {
                returnedNonEmpty_ = false;
                return;
            }
            item = std::move(returned_.front());
            returned_.pop_front();
            // The flag changes with the list under mtx_, so it is already false when the handler
            // gets the last frame.
            if (returned_.empty()) returnedNonEmpty_ = false;
        }
        if (handler) handler(std::move(item.frame), item.ptsUs, item.generation);
    }
}

void QXFrameBudgetGenerator::discardReturnedFrames() {
    std::deque<QXBudgetReturned> gone;
    {
        MutexLock lock(mtx_);
        // Swapped out and the flag cleared in one locked step; a frame returned afterwards sets
        // the flag again.
        gone.swap(returned_);
        returnedNonEmpty_ = false;
    }
    // The frames go with `gone`, outside the lock.
}

void QXFrameBudgetGenerator::breakPairChain() {
    {
        MutexLock lock(mtx_);
        // The mark stops the emitter from pairing the newest frame with whatever follows it. With
        // an empty ring there is nothing to mark, and chainEnded_ alone records the break.
        if (!ring_.empty()) ring_.back().chainBreak = true;
        chainEnded_ = true;
        // A clip shorter than the look-ahead never fills it: the status
        // leaves buffering at the next tick instead of a second later.
        lastStatusUs_ = 0;
    }
    cv_.notifyAll();
    // The task holds the generator weakly, so a queued tick does not keep it alive.
    work_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->tick();
    });
}

void QXFrameBudgetGenerator::applyModeReset(int mode) {
    bool busy = false;
    {
        MutexLock lock(mtx_);
        // When nothing has been started, built or queued, the flush is skipped and only the pause
        // flag is cleared.
        busy = emitterStarted_ || engine_ || engineState_ == 1 || !ring_.empty() || !returned_.empty() || emitterBusy_;
    }
    if (busy) {
        // The ring's frames move to returned_, where drainReturnedFramesWithHandler collects them.
        // Mode 0 also ends the engine; other modes keep it for further use.
        quiesceEmitterFlushingRingReturning(true);
        if (mode == 0) destroyEngine();
    }
    {
        MutexLock lock(mtx_);
        // This also lifts the pause the emitter set when the core handed back a frame.
        emitterPaused_ = false;
    }
    cv_.notifyAll();
}

void QXFrameBudgetGenerator::destroyEngine() {
    // The emitter must be idle and the ring empty before the engine goes. Current frames are kept
    // in returned_ so that they can still be shown without interpolation.
    quiesceEmitterFlushingRingReturning(true);
    std::shared_ptr<FrameBudgetEngine> engine;
    {
        MutexLock lock(mtx_);
        engine = std::move(engine_);
        engine_.reset();
        // State 0 lets ensureEngineForWidth build again even for the same geometry, and the new
        // epoch makes a build still under way discard its result.
        engineState_ = 0;
        ++engineEpoch_;
        probePool_.clear();
        blockPool_.clear();
        calib_.end();
    }
    // Its figures are logged before invalidate is called, and both happen outside mtx_.
    if (engine) {
        platform::log::debugCore(
            logId_, "[Budget] engine destroyed: %llu pairs done, %llu failed, latency %.1f ms, %u sessions",
            static_cast<unsigned long long>(engine->completedPairs()),
            static_cast<unsigned long long>(engine->failedPairs()), engine->latencyEstimateSec() * 1000.0,
            engine->sessionCount());
        engine->invalidate();
    }
    // Flag, code and text together: a snapshot never shows "inactive" beside
    // the last active text.
    publishStatus(withdrawnStatusText(live_.requestedMode && live_.requestedMode->load() == 1), false, kStatusNone);
    {
        MutexLock lock(mtx_);
        emitterPaused_ = false;
        // Brings the record of the published state in line with the status just sent.
        publishedActive_ = false;
        publishedCode_ = kStatusNone;
        lastStatusText_.clear();
    }
    cv_.notifyAll();
}

// Order matters: observers end first so they post no more work, then the engine goes, the emitter
// is told to quit and joined, and last the work queue is drained. A second call returns at once,
// even if the first is still running.
void QXFrameBudgetGenerator::shutdown() {
    {
        MutexLock lock(mtx_);
        if (shutdownDone_) return;
        shutdownDone_ = true;
    }
    std::unique_ptr<platform::ThermalStateMonitor> thermal;
    std::unique_ptr<platform::MemoryPressureSource> memory;
    {
        MutexLock lock(mtx_);
        // Moved out under the lock so that startObserversIfNeeded, which checks shutdownDone_
        // under the same lock, cannot store new ones afterwards.
        thermal = std::move(thermalMonitor_);
        memory = std::move(memorySource_);
    }
    // Joined outside the lock: their handlers only post to the work queue.
    if (thermal) thermal->cancel();
    if (memory) memory->cancel();
    destroyEngine();
    discardReturnedFrames();
    {
        MutexLock lock(mtx_);
        // Set under mtx_ so the emitter cannot miss the wake-up between testing the flag and
        // starting to wait.
        emitterQuit_ = true;
    }
    cv_.notifyAll();
    {
        // A start in progress holds this mutex until emitter_ is assigned, so the joinable test
        // sees the finished thread.
        platform::MutexLock lifecycle(lifecycleMtx_);
        if (emitter_.joinable()) emitter_.join();
    }
    // Nothing queued on the work queue outlives this call (unless the last
    // holder let go on the work queue itself: its own task is the last one).
    if (!work_->isCurrent()) work_->sync([] {});
    // Frames still in the ring (the emitter ended before taking them) go now.
    std::deque<QXBudgetEntry> left;
    {
        MutexLock lock(mtx_);
        left.swap(ring_);
    }
}

// Changes no state: the emitter's waits test their conditions again and go back to sleep if
// nothing has changed.
void QXFrameBudgetGenerator::wakeWaiters() { cv_.notifyAll(); }

std::size_t QXFrameBudgetGenerator::pendingSourceFrameCount() const {
    MutexLock lock(mtx_);
    // The extra one stands for a frame the emitter has taken out of the ring but not finished
    // handing over, so the count does not fall to 0 too early.
    return ring_.size() + returned_.size() + (emitterBusy_ ? 1 : 0);
}

double QXFrameBudgetGenerator::coverageRatio() const {
    MutexLock lock(mtx_);
    // The window holds the pairs the emitter could have covered, not the frames sent alone. 90
    // covered out of 120 gives 0.75, and no pairs yet gives 0.
    if (emitWindow_.empty()) return 0.0;
    return static_cast<double>(coverageWindowCovered_) / static_cast<double>(emitWindow_.size());
}

std::uint64_t QXFrameBudgetGenerator::ringCapacity() const {
    MutexLock lock(mtx_);
    return ringCapacity_;
}

std::int32_t QXFrameBudgetGenerator::engineState() const {
    MutexLock lock(mtx_);
    // 0 means no engine, 1 a build under way, 2 ready and 3 failed.
    return engineState_;
}

std::uint64_t QXFrameBudgetGenerator::pairsMissed() const {
    MutexLock lock(mtx_);
    return pairsMissed_;
}

void QXFrameBudgetGenerator::publishStatus(const std::string& text, bool active, int code) const {
    // The callers here release mtx_ first, so the status block runs without it.
    if (blocks_.status) blocks_.status(text, active, code);
}

// Starts a build for a new geometry on the work queue; the decode thread
// never waits for it.
void QXFrameBudgetGenerator::ensureEngineForWidth(std::uint32_t width, std::uint32_t height, platform::OSType format) {
    FrameBudgetEngineRequest request;
    std::uint64_t epoch = 0, buildSeq = 0;
    std::shared_ptr<FrameBudgetEngine> previous;
    {
        MutexLock lock(mtx_);
        // A running build is not overtaken: a request for another geometry in the meantime is
        // ignored, and takes effect when this is called again after the build.
        if (shutdownDone_ || engineState_ == 1) return;
        // A failed build counts as settled as well, so the same geometry is not tried again on
        // each call; another geometry or destroyEngine opens the way.
        if ((engineState_ == 2 || engineState_ == 3) && engineWidth_ == width && engineHeight_ == height &&
            engineFormat_ == format) {
            return;
        }
        engineState_ = 1;
        engineWidth_ = width;
        engineHeight_ = height;
        engineFormat_ = format;
        // The epoch marks changes of media or engine, and the sequence number tells one build from
        // the next. buildEngine compares both before it installs a result.
        epoch = engineEpoch_;
        buildSeq = ++engineBuildSeq_;
        request.width = width;
        request.height = height;
        request.format = format;
        request.doviReconstruction = media_.dynamicHDRRequiresMetadata;
        previous = std::move(engine_);
        engine_.reset();
        probePool_.clear();
        blockPool_.clear();
        // Entries of another geometry can no longer be probed or paired.
        for (auto& entry : ring_) {
            if (entry.frame && static_cast<std::uint32_t>(entry.frame->width()) == width &&
                static_cast<std::uint32_t>(entry.frame->height()) == height &&
                entry.frame->pixelFormatType() == format) {
                continue;
            }
            // The source frame stays in the ring and still goes out in its turn; only the probe
            // and pair data are removed.
            entry.probeEligible = false;
            entry.pair = QXBudgetPair{};
            entry.probeTexture.reset();
            entry.blockResults.reset();
            entry.probeReady = false;
        }
    }
    // Published as it stands: the policy's published state is left alone.
    publishStatus(preparingStatusText(), false, kStatusPreparing);
    // The old engine moves into the task, so its invalidation runs on the work queue and does not
    // hold up the caller.
    work_->async([weak = weak_from_this(), request, epoch, buildSeq, previous = std::move(previous)]() mutable {
        if (auto self = weak.lock()) self->buildEngine(request, epoch, buildSeq, std::move(previous));
    });
}

void QXFrameBudgetGenerator::buildEngine(FrameBudgetEngineRequest request, std::uint64_t epoch, std::uint64_t buildSeq,
                                         std::shared_ptr<FrameBudgetEngine> previous) {
    // The old engine is ended before the new one is made, so the two do not hold their resources
    // side by side.
    if (previous) previous->invalidate();
    previous.reset();
    const std::int64_t startUs = platform::clock::uptimeMicros();
    // The stored calibration of this geometry on this machine: verify it, or
    // search from 3 sessions.
    const std::string calibKey =
        budgetCalibKey(request.width, request.height, machine_.model, machine_.version ? machine_.version->major : 0,
                       machine_.version ? machine_.version->minor : 0);
    const BudgetCalibStart calibStart = budgetCalibStartFromStored(calibrationStore().dictionaryForKey(calibKey));
    auto discard = [&](const char* what) {
        {
            MutexLock lock(mtx_);
            // Resets the state only if it belongs to this build. If build 4 was overtaken by
            // destroyEngine and build 5 is already waiting, the number is 5 and state 1 must stay.
            if (engineState_ == 1 && engineBuildSeq_ == buildSeq) engineState_ = 0;
        }
        platform::log::debugCore(logId_, "[Budget] %s discarded: the media changed or the engine was destroyed", what);
    };
    bool current = false;
    {
        MutexLock lock(mtx_);
        current = engineEpoch_ == epoch;
        if (current) {
            bytesPerFrame_ = static_cast<std::uint64_t>(request.width) * request.height * 3;
            // The listed formats take half the assumed size: 1920 x 1080 falls from 6,220,800 to
            // 3,110,400 bytes. With reconstruction the full figure stays.
            if (eightBitFormat(request.format) && !request.doviReconstruction) bytesPerFrame_ /= 2;
            bytesPerFrame_ += doviEnhancementBytes_;
            // Must be set before the capacity is computed, because the sessions wanted are one of
            // its inputs.
            memoryDesiredSessions_ = calibStart.sessions;
            applyRingCapacityLocked();
            request.sessions = memoryDesiredSessions_;
            // A memory cap of 0 means no cap here. With 3 sessions wanted and a cap of 2, the
            // engine is asked for 2.
            if (memoryCap_ != 0 && memoryCap_ < request.sessions) {
                platform::log::debugCore(logId_, "[Budget] memory allows %u of %u sessions (look-ahead %.2f s)",
                                         memoryCap_, request.sessions, bufferSeconds_);
                request.sessions = memoryCap_;
            }
            // A base capacity of 48 gives 64 output frames; the total is held to 65,536.
            request.outputCapacity =
                static_cast<unsigned>(std::min<std::uint64_t>(ringCapacityBase_ + kOutputCapacityMargin, 1u << 16));
        }
    }
    if (!current) {
        discard("engine build");
        return;
    }
    cv_.notifyAll();

    Error error;
    // Made without mtx_, so other threads can go on using the ring during a slow build.
    auto engine = engines_.make ? engines_.make(request, &error) : nullptr;
    {
        MutexLock lock(mtx_);
        // The media or the engine may have changed while the lock was free, so the result is
        // installed only if both numbers still match.
        current = engineEpoch_ == epoch && engineBuildSeq_ == buildSeq;
        if (current) {
            if (engine) {
                engine_ = engine;
                engineState_ = 2;
                const std::int64_t now = platform::clock::uptimeMicros();
                const std::int64_t lateDrops = live_.lateDrops ? live_.lateDrops->load() : 0;
                calib_.key = calibKey;
                // Starts from the present late-drop count, so drops from before this engine are
                // not charged to it. A negative count is taken as 0.
                governor_.resetForEngine(now, static_cast<std::uint64_t>(std::max<std::int64_t>(lateDrops, 0)));
                recalibRequested_ = false;
                calib_.latencySec = 0.0;
                // Calibration begins with the session count actually requested, after the memory
                // cap, and under the same lock that installs the engine.
                calib_.begin(calibStart.mode, request.sessions, calibStart.persistedTp, kBudgetCalibBuildWarmSec, now,
                             admissibleLocked());
                engine->resetThroughputWindow();
            } else {
                engineState_ = 3;
            }
        }
    }
    if (!current) {
        // An engine that came too late was not stored in engine_, so it must be invalidated here.
        if (engine) engine->invalidate();
        discard("engine build result");
        return;
    }
    if (!engine) {
        platform::log::debugCore(logId_, "[Budget] engine failed for %ux%u: %s", request.width, request.height,
                                 error.localizedDescription.c_str());
        // State 3 is already set, so the message stands for this geometry without a new attempt on
        // the next request.
        publishStatus(engineFailedStatusText(error.localizedDescription), false, kStatusEngineFailed);
        return;
    }
    platform::log::debugCore(logId_, "[Budget] engine ready %ux%u sessions %u calibration %s in %.1f ms", request.width,
                             request.height, engine->sessionCount(),
                             calibStart.mode == kCalibVerify ? "verify" : "full",
                             static_cast<double>(platform::clock::uptimeMicros() - startUs) / 1000.0);
    // These steps need the engine installed and mtx_ released. The timer receives the epoch and
    // build number, the pair by which outdated work is recognised.
    probeRingAfterEngineReady();
    armGovernorTimer(epoch, buildSeq);
    tick();
}

platform::UserDefaults& QXFrameBudgetGenerator::calibrationStore() {
    // A store supplied with the machine figures takes the place of the standard one.
    return machine_.defaults ? *machine_.defaults : platform::UserDefaults::standard();
}

QXFrameBudgetGenerator::SchedulerFigures QXFrameBudgetGenerator::schedulerFigures() const {
    // Copied under one lock, so the figures belong to the same moment.
    MutexLock lock(mtx_);
    SchedulerFigures f;
    f.tickUsEwma = tickUsEwma_;
    f.tickUsMax = tickUsMax_;
    f.probeGpuUsEwma = probeGpuUsEwma_;
    f.ticks = tickCount_;
    f.lastSelectedSegments = lastSelectedSegments_;
    f.lastRejectedSegments = lastRejectedSegments_;
    f.lastPlanned = lastPlanned_;
    f.catchUpBatches = catchUpBatches_;
    f.catchUpMostFrames = catchUpMostFrames_;
    f.catchUpMostPairs = catchUpMostPairs_;
    return f;
}

std::vector<QXFrameBudgetGenerator::RingPair> QXFrameBudgetGenerator::ringPairs() const {
    MutexLock lock(mtx_);
    std::vector<RingPair> pairs;
    // Copies the pairs from oldest to newest, so the caller can read them after the ring has moved
    // on.
    pairs.reserve(ring_.size());
    for (const QXBudgetEntry& e : ring_) pairs.push_back({e.seq, e.pair});
    return pairs;
}

}  // namespace qx
