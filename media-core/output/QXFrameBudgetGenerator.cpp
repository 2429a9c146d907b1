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
#include "platform/PixelFormat.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace qx {

using platform::Error;
using platform::MutexLock;
using platform::PixelBufferRef;

namespace {

constexpr std::uint64_t kMaxBudgetBytes = 12'884'901'888ull;  // 12 GiB
constexpr std::uint64_t kReservedBytes = 314'572'800ull;      // 300 MiB
constexpr std::uint64_t kSessionBytesPerPixel = 190;
constexpr unsigned kMaxSessions = 8;
constexpr std::uint64_t kMinRingEntries = 8;
// Output frames the engine may lend beyond the ring's base capacity.
constexpr unsigned kOutputCapacityMargin = 16;

std::uint64_t machinePhysicalMemory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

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
                                                                       Blocks blocks, Engines engines) {
    auto generator = std::make_shared<QXFrameBudgetGenerator>();
    generator->device_ = std::move(device);
    generator->logId_ = logId;
    generator->live_ = live;
    generator->blocks_ = std::move(blocks);
    if (!engines.available) engines.available = [] { return QXFRCEngine::isAvailable(); };
    if (!engines.make) {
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
    generator->physicalMemory_ = machinePhysicalMemory();
    generator->work_ = platform::makeSerialQueue(kFrameBudgetWorkQueueLabel, platform::Qos::userInitiated);
    return generator;
}

QXFrameBudgetGenerator::~QXFrameBudgetGenerator() {
    if (work_) shutdown();
}

void QXFrameBudgetGenerator::resetForNewMediaWithInfo(const QXFrameGeneratorMediaInfo& info) {
    quiesceEmitterFlushingRingReturning(false);
    discardReturnedFrames();
    counters_.generated = 0;
    counters_.presented = 0;
    counters_.dropped = 0;
    counters_.bypassed = 0;
    std::uint64_t ringCapacity = 0;
    {
        MutexLock lock(mtx_);
        media_ = info;
        ++engineEpoch_;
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

// Ring size in seconds and frames from physical memory, the frame size and
// the sessions wanted; the minimum look-ahead that must fit is one second.
void QXFrameBudgetGenerator::applyRingCapacityLocked() {
    const double fps = media_.videoFps > 1.0 ? media_.videoFps : 24.0;
    const double requested = kRequestedLookAheadSeconds;
    const double minimum = std::min(requested, 1.0);
    const double budget =
        static_cast<double>(std::min(physicalMemory_ / 4, kMaxBudgetBytes)) - static_cast<double>(kReservedBytes);
    const double sessionBytes = static_cast<double>(std::max(media_.videoWidth, 1)) *
                                static_cast<double>(std::max(media_.videoHeight, 1)) *
                                static_cast<double>(kSessionBytesPerPixel);
    const double entryBytes = 2.0 * static_cast<double>(std::max<std::uint64_t>(bytesPerFrame_, 1));
    auto seconds = [&](unsigned k) { return (budget - k * sessionBytes) / entryBytes / fps; };
    unsigned k = std::min(std::max(memoryDesiredSessions_, 1u), kMaxSessions);
    while (k > 1 && seconds(k) < minimum) --k;
    double look = minimum;
    if (seconds(k) >= minimum) {
        memoryFits_ = true;
        look = std::min(requested, seconds(k));
    } else {
        memoryFits_ = false;
        k = 1;
    }
    memoryRequiredGB_ = (sessionBytes + static_cast<double>(kReservedBytes) +
                         fps * 2.0 * static_cast<double>(bytesPerFrame_) * minimum) /
                        1073741824.0;
    // TODO(feature): memory-pressure and thermal levels (a shorter look-ahead
    // and a session cap under warning and critical pressure).
    bufferSeconds_ = look;
    memoryCap_ = k < memoryDesiredSessions_ ? k : 0;
    ringCapacityBase_ = std::max<std::uint64_t>(static_cast<std::uint64_t>(std::ceil(fps * look)), kMinRingEntries);
    ringCapacity_ =
        std::max<std::uint64_t>(static_cast<std::uint64_t>(std::ceil(fps * bufferSeconds_)), kMinRingEntries);
}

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
            if (returned_.empty()) returnedNonEmpty_ = false;
        }
        if (handler) handler(std::move(item.frame), item.ptsUs, item.generation);
    }
}

void QXFrameBudgetGenerator::discardReturnedFrames() {
    std::deque<QXBudgetReturned> gone;
    {
        MutexLock lock(mtx_);
        gone.swap(returned_);
        returnedNonEmpty_ = false;
    }
    // The frames go with `gone`, outside the lock.
}

void QXFrameBudgetGenerator::breakPairChain() {
    MutexLock lock(mtx_);
    if (!ring_.empty()) ring_.back().chainBreak = true;
    chainEnded_ = true;
}

void QXFrameBudgetGenerator::applyModeReset(int mode) {
    bool busy = false;
    {
        MutexLock lock(mtx_);
        busy = emitterStarted_ || engine_ || engineState_ == 1 || !ring_.empty() || !returned_.empty() || emitterBusy_;
    }
    if (busy) {
        quiesceEmitterFlushingRingReturning(true);
        if (mode == 0) destroyEngine();
    }
    {
        MutexLock lock(mtx_);
        emitterPaused_ = false;
    }
    cv_.notifyAll();
}

void QXFrameBudgetGenerator::destroyEngine() {
    quiesceEmitterFlushingRingReturning(true);
    std::shared_ptr<FrameBudgetEngine> engine;
    {
        MutexLock lock(mtx_);
        engine = std::move(engine_);
        engine_.reset();
        engineState_ = 0;
        ++engineEpoch_;
        probePool_.clear();
        blockPool_.clear();
    }
    if (engine) {
        platform::log::debugCore(
            logId_, "[Budget] engine destroyed: %llu pairs done, %llu failed, latency %.1f ms, %u sessions",
            static_cast<unsigned long long>(engine->completedPairs()),
            static_cast<unsigned long long>(engine->failedPairs()), engine->latencyEstimateSec() * 1000.0,
            engine->sessionCount());
        engine->invalidate();
    }
    if (live_.activeValue) live_.activeValue->store(false);
    {
        MutexLock lock(mtx_);
        emitterPaused_ = false;
        publishedActive_ = false;
    }
    cv_.notifyAll();
}

void QXFrameBudgetGenerator::shutdown() {
    {
        MutexLock lock(mtx_);
        if (shutdownDone_) return;
        shutdownDone_ = true;
    }
    // TODO(feature): remove the thermal observer and cancel the memory-pressure
    // source once they exist.
    destroyEngine();
    discardReturnedFrames();
    {
        MutexLock lock(mtx_);
        emitterQuit_ = true;
    }
    cv_.notifyAll();
    {
        std::lock_guard lifecycle(lifecycleMtx_);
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

void QXFrameBudgetGenerator::wakeWaiters() { cv_.notifyAll(); }

std::size_t QXFrameBudgetGenerator::pendingSourceFrameCount() const {
    MutexLock lock(mtx_);
    return ring_.size() + returned_.size() + (emitterBusy_ ? 1 : 0);
}

double QXFrameBudgetGenerator::coverageRatio() const {
    MutexLock lock(mtx_);
    if (emitWindow_.empty()) return 0.0;
    return static_cast<double>(coverageWindowCovered_) / static_cast<double>(emitWindow_.size());
}

std::uint64_t QXFrameBudgetGenerator::ringCapacity() const {
    MutexLock lock(mtx_);
    return ringCapacity_;
}

std::int32_t QXFrameBudgetGenerator::engineState() const {
    MutexLock lock(mtx_);
    return engineState_;
}

std::uint64_t QXFrameBudgetGenerator::pairsMissed() const {
    MutexLock lock(mtx_);
    return pairsMissed_;
}

void QXFrameBudgetGenerator::publishStatus(const std::string& text, bool active, int code) const {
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
        if (shutdownDone_ || engineState_ == 1) return;
        if ((engineState_ == 2 || engineState_ == 3) && engineWidth_ == width && engineHeight_ == height &&
            engineFormat_ == format) {
            return;
        }
        engineState_ = 1;
        engineWidth_ = width;
        engineHeight_ = height;
        engineFormat_ = format;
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
            entry.probeEligible = false;
            entry.pair = QXBudgetPair{};
            entry.probeTexture.reset();
            entry.blockResults.reset();
            entry.probeReady = false;
        }
    }
    // Published as it stands: the policy's published state is left alone.
    publishStatus(preparingStatusText(), false, kStatusPreparing);
    work_->async([weak = weak_from_this(), request, epoch, buildSeq, previous = std::move(previous)]() mutable {
        if (auto self = weak.lock()) self->buildEngine(request, epoch, buildSeq, std::move(previous));
    });
}

void QXFrameBudgetGenerator::buildEngine(FrameBudgetEngineRequest request, std::uint64_t epoch, std::uint64_t buildSeq,
                                         std::shared_ptr<FrameBudgetEngine> previous) {
    if (previous) previous->invalidate();
    previous.reset();
    const std::int64_t startUs = platform::clock::uptimeMicros();
    auto discard = [&](const char* what) {
        {
            MutexLock lock(mtx_);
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
            if (eightBitFormat(request.format) && !request.doviReconstruction) bytesPerFrame_ /= 2;
            bytesPerFrame_ += doviEnhancementBytes_;
            // TODO(feature): the calibrated session count of this geometry.
            memoryDesiredSessions_ = 3;
            applyRingCapacityLocked();
            request.sessions = memoryDesiredSessions_;
            if (memoryCap_ != 0 && memoryCap_ < request.sessions) request.sessions = memoryCap_;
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
    auto engine = engines_.make ? engines_.make(request, &error) : nullptr;
    {
        MutexLock lock(mtx_);
        current = engineEpoch_ == epoch && engineBuildSeq_ == buildSeq;
        if (current) {
            if (engine) {
                engine_ = engine;
                engineState_ = 2;
            } else {
                engineState_ = 3;
            }
        }
    }
    if (!current) {
        if (engine) engine->invalidate();
        discard("engine build result");
        return;
    }
    if (!engine) {
        platform::log::debugCore(logId_, "[Budget] engine failed for %ux%u: %s", request.width, request.height,
                                 error.localizedDescription.c_str());
        publishStatus(engineFailedStatusText(error.localizedDescription), false, kStatusEngineFailed);
        return;
    }
    platform::log::debugCore(logId_, "[Budget] engine ready %ux%u sessions %u in %.1f ms", request.width,
                             request.height, engine->sessionCount(),
                             static_cast<double>(platform::clock::uptimeMicros() - startUs) / 1000.0);
    probeRingAfterEngineReady();
    tick();
}

QXFrameBudgetGenerator::SchedulerFigures QXFrameBudgetGenerator::schedulerFigures() const {
    MutexLock lock(mtx_);
    SchedulerFigures f;
    f.tickUsEwma = tickUsEwma_;
    f.tickUsMax = tickUsMax_;
    f.probeGpuUsEwma = probeGpuUsEwma_;
    f.ticks = tickCount_;
    f.lastSelectedSegments = lastSelectedSegments_;
    f.lastRejectedSegments = lastRejectedSegments_;
    f.lastPlanned = lastPlanned_;
    return f;
}

std::vector<QXFrameBudgetGenerator::RingPair> QXFrameBudgetGenerator::ringPairs() const {
    MutexLock lock(mtx_);
    std::vector<RingPair> pairs;
    pairs.reserve(ring_.size());
    for (const QXBudgetEntry& e : ring_) pairs.push_back({e.seq, e.pair});
    return pairs;
}

}  // namespace qx
