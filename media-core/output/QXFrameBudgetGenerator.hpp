// QXFrameBudgetGenerator: decides, frame by frame, whether a synthetic frame
// is made half way between two decoded source frames, and hands source and
// synthetic frames back to the player core in presentation order.
//
// Three blocks: the decode thread submits every frame while interpolation is
// requested (submitSourceBuffer, the submit policy and the look-ahead ring);
// the work queue "dev.brimloplayer.frame-budget" builds the engine, submits
// planned pairs to it and takes their results; the emitter thread
// "dev.brimloplayer.frame-budget-emit" gives the oldest ring entry to the core
// through the enqueue block, followed by its synthetic frame when one arrived
// in time. A frame the core hands back pauses the emitter until the decode
// thread has reset interpolation (applyModeReset) and submits it again.
//
// One generator belongs to one player core for the core's whole life and
// serves every media session (resetForNewMediaWithInfo).
//
// Threads: mtx_ with cv_ guards all state below the blocks; every wait is on
// cv_ and ends when the core stops running, the generation moves on or the
// generator shuts down. The enqueue block is never called with mtx_ held; the
// queue-depth block is (it must not call back into the generator). The work
// queue alone builds engines, scores probes and runs the scheduler's tick;
// the tick calls the engine with mtx_ held (mtx_ before the engine's own
// lock), so the engine never calls back synchronously: GPU and pair
// completions only hop to the work queue.
#pragma once

#include "output/FrameBudgetEngine.hpp"
#include "output/FrameBudgetRingCapacity.hpp"
#include "output/FrameBudgetSessionCalibration.hpp"
#include "output/FrameBudgetSessionGovernor.hpp"
#include "output/FrameBudgetSubmitPolicy.hpp"
#include "output/InterpolationStatusTexts.hpp"

#include "platform/DispatchQueue.hpp"
#include "platform/MachineIdentity.hpp"
#include "platform/PixelBuffer.hpp"
#include "platform/ThermalState.hpp"
#include "platform/ThreadSafety.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace platform {
class MemoryPressureSource;
class UserDefaults;
}  // namespace platform

namespace platform::gpu {
class Device;
class Texture;
class Buffer;
class CommandBuffer;
}  // namespace platform::gpu

namespace qx {

inline constexpr const char* kFrameBudgetWorkQueueLabel = "dev.brimloplayer.frame-budget";
inline constexpr const char* kFrameBudgetEmitThreadName = "dev.brimloplayer.frame-budget-emit";

// The core's live values, read where they live (the core owns every atomic;
// the generator only reads them: its status goes through the status block).
struct QXFrameGeneratorLiveState {
    const std::atomic<std::int64_t>* generation = nullptr;  // seek generation
    const std::atomic<bool>* seekPending = nullptr;
    const std::atomic<std::int32_t>* requestedMode = nullptr;  // 0: interpolation off
    const std::atomic<std::uint64_t>* policyEpoch = nullptr;
    const std::atomic<bool>* firstFramePending = nullptr;
    const std::atomic<bool>* running = nullptr;
    const std::atomic<bool>* paused = nullptr;
    const std::atomic<double>* displayMaximumFPS = nullptr;
    const std::atomic<double>* playbackRate = nullptr;
    const std::atomic<std::int64_t>* lateDrops = nullptr;  // frames the render tick dropped late
};

// The four counters the core and the generator share (reset on new media).
struct QXFrameGeneratorCounters {
    std::atomic<std::uint64_t> generated{0};  // pairs the engine completed with a frame
    std::atomic<std::uint64_t> presented{0};  // the core's
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> bypassed{0};  // source frames forwarded without a planned pair
    std::atomic<std::uint64_t> forwarded{0};  // source frames the core accepted, with or without a pair
};

// A source frame the core handed back, to be submitted again.
struct QXBudgetReturned {
    platform::PixelBufferRef frame;
    std::int64_t ptsUs = 0;
    std::int64_t generation = 0;
};

// The pair from a ring entry to the next one.
struct QXBudgetPair {
    float score = 0.0f;
    bool cut = false;
    bool planned = false;
    bool scored = false;
    std::uint8_t state = 4;
};
enum : std::uint8_t {
    kBudgetPairPlanned = 0,
    kBudgetPairSelected = 1,
    kBudgetPairInFlight = 2,
    kBudgetPairDone = 3,
    kBudgetPairNone = 4,
};

// One source frame of the look-ahead ring.
struct QXBudgetEntry {
    platform::PixelBufferRef frame;
    std::int64_t ptsUs = 0;
    std::int64_t generation = 0;
    std::uint64_t epoch = 0;
    std::uint64_t interruptGeneration = 0;
    std::uint64_t seq = 0;  // also the pair's token in the engine
    bool probeEligible = false;
    bool chainBreak = false;
    std::shared_ptr<platform::gpu::Texture> probeTexture;
    bool probeReady = false;
    std::shared_ptr<platform::gpu::Buffer> blockResults;
    QXBudgetPair pair;
    std::int64_t deltaUs = 0;
    platform::PixelBufferRef midpoint;
    std::int64_t submitUs = 0;
};

// What the generator knows of the machine; the defaults read it. Tests give
// fixtures (no kernel watchers, their own defaults store).
struct QXFrameBudgetMachine {
    std::uint64_t physicalMemory = 0;  // 0: platform::physicalMemoryBytes()
    std::string thermalZonesRoot = platform::kThermalZonesRoot;
    bool watchKernelMemoryPressure = true;
    std::shared_ptr<platform::UserDefaults> defaults;  // null: the standard store
    std::string model;                                 // empty: platform::machineModel()
    std::optional<platform::SystemVersion> version;    // none: platform::systemVersion()
    // How often the governor looks at a ready engine besides after ticks.
    std::int64_t governorTimerUs = kGovernorPeriodUs;
};

// What an engine is built for.
struct FrameBudgetEngineRequest {
    std::uint32_t width = 0, height = 0;
    platform::OSType format = 0;
    bool doviReconstruction = false;
    unsigned sessions = 3;
    unsigned outputCapacity = 0;
};

// How long the emitter may wait for the pair of the oldest entry (us): the
// display time queued ahead of it, less 10 ms, bounded by when the engine
// should deliver (latencySec below 0: no engine, 165 ms expected) and by
// 150 ms; 0 when the core's queue holds one frame or none.
std::int64_t frameBudgetEmitterWaitUs(std::int64_t queueDepth, std::int64_t frameIntervalUs, double playbackRate,
                                      double latencySec, std::int64_t submitUs, std::int64_t nowUs);

class QXFrameBudgetGenerator : public std::enable_shared_from_this<QXFrameBudgetGenerator> {
public:
    // Answers 0 accepted (the core keeps the frame), 1 handed back; any other
    // answer drops it (the generator lets its reference go).
    using EnqueueBlock =
        std::function<int(platform::PixelBufferRef frame, std::int64_t ptsUs, std::int64_t generation, bool synthetic,
                          std::uint64_t interpolationEpoch, std::uint64_t interruptGeneration)>;
    using StatusBlock = std::function<void(const std::string& text, bool active, int code)>;
    using QueueDepthBlock = std::function<std::size_t()>;
    using EngineFactory =
        std::function<std::shared_ptr<FrameBudgetEngine>(const FrameBudgetEngineRequest&, platform::Error*)>;

    struct Blocks {
        EnqueueBlock enqueue;
        StatusBlock status;          // may be empty
        QueueDepthBlock queueDepth;  // may be empty (depth 0)
    };
    // Where engines come from; the defaults are the real engine and its
    // availability. Tests give fakes.
    struct Engines {
        std::function<bool()> available;
        EngineFactory make;
        // The answer of available when it is known without waiting (-1 not
        // yet, 0 no, 1 yes), and the search for it off the calling thread.
        // Given an available of its own and not these, it is always known.
        std::function<int()> availabilityIfResolved;
        std::function<void()> resolveAvailabilityAsync;
    };
    using Machine = QXFrameBudgetMachine;

    static constexpr double kRequestedLookAheadSeconds = 5.0;
    static constexpr std::uint64_t kInitialRingCapacity = 120;
    static constexpr std::size_t kCoverageWindowFrames = 240;
    static constexpr std::int64_t kMaxEmitterWaitUs = 150'000;
    static constexpr std::int64_t kDefaultFrameIntervalUs = 41'667;
    static constexpr std::int64_t kNoEngineLatencyUs = 165'000;
    // Frames downsampled (and pairs matched) at most in one command buffer
    // of the probe that catches up with the ring when an engine turns ready.
    static constexpr std::size_t kCatchUpBatchFrames = 8;

    // Forwarded to QXFRCEngine: frame interpolation can run on this system.
    static bool isAvailable();
    static int availabilityIfResolved();
    static void resolveAvailabilityAsync();
    // What this generator's engines answer (isAvailable unless it was given its own).
    bool engineAvailable() const { return engines_.available && engines_.available(); }
    int engineAvailabilityIfResolved() const {
        return engines_.availabilityIfResolved ? engines_.availabilityIfResolved() : -1;
    }
    void resolveEngineAvailabilityAsync() const {
        if (engines_.resolveAvailabilityAsync) engines_.resolveAvailabilityAsync();
    }

    // Starts no thread. live must point at atomics that outlive the generator.
    // device null: the shared GPU device, asked for when an engine is built.
    static std::shared_ptr<QXFrameBudgetGenerator> create(std::shared_ptr<platform::gpu::Device> device,
                                                          std::uint32_t logId, const QXFrameGeneratorLiveState& live,
                                                          Blocks blocks, Engines engines = {}, Machine machine = {});
    ~QXFrameBudgetGenerator();
    QXFrameBudgetGenerator(const QXFrameBudgetGenerator&) = delete;
    QXFrameBudgetGenerator& operator=(const QXFrameBudgetGenerator&) = delete;

    // Core, at the pipeline start of each session.
    void resetForNewMediaWithInfo(const QXFrameGeneratorMediaInfo& info);
    // Decode thread: 0 taken (into the ring, or forwarded and accepted), 1
    // handed back (the caller keeps the frame, resets and submits it again),
    // 2 refused (the caller lets it go; also for a null frame).
    int submitSourceBuffer(const platform::PixelBufferRef& frame, const QXFrameGeneratorSubmitContext& context);
    bool hasReturnedFrames() const { return returnedNonEmpty_.load(); }
    // Decode thread: front to back, each with the lock released.
    void drainReturnedFramesWithHandler(
        const std::function<void(platform::PixelBufferRef, std::int64_t ptsUs, std::int64_t generation)>& handler);
    void discardReturnedFrames();
    // Decode thread at a discontinuity: no pair from the newest frame to the next.
    void breakPairChain();
    // Decode thread after a mode change or a hand-back.
    void applyModeReset(int mode);
    // Decode thread when interpolation is switched off; also applyModeReset(0) and shutdown.
    void destroyEngine();
    // Idempotent: joins the emitter and drains the work queue. Not from the emitter.
    void shutdown();
    // The core changed running or the generation: blocked submissions re-check.
    void wakeWaiters();

    QXFrameGeneratorCounters& counters() { return counters_; }
    std::size_t pendingSourceFrameCount() const;
    double coverageRatio() const;
    std::uint64_t ringCapacity() const;
    std::uint64_t pairsMissed() const;
    // 0 none, 1 building, 2 ready, 3 failed.
    std::int32_t engineState() const;
    void publishStatus(const std::string& text, bool active, int code) const;

    // Memory pressure (kBudgetPressure*) and the machine's thermal state as
    // the observers report them (work queue; tests call them directly).
    void applyMemoryPressure(std::uint8_t level) EXCLUDES(mtx_);
    void applyThermalState(platform::ThermalState state) EXCLUDES(mtx_);
    // What the ring is sized to now.
    struct Sizing {
        double bufferSeconds = 0.0;
        std::uint64_t ringCapacity = 0, ringCapacityBase = 0;
        std::uint32_t memoryCap = 0, thermalCap = 0;
        bool memoryFits = true;
        double memoryRequiredGB = 0.0;
        bool recalibRequested = false;
    };
    Sizing sizing() const;
    // "done(3)", "full:4(warm)" ...: where the session calibration stands.
    std::string calibrationDescription() const;
    // The sessions calibration settled on (0: none yet) and the late-drop cap.
    unsigned calibratedSessions() const;
    unsigned pressureSessionCap() const;
    // Whether count sessions are admissible now (caps and memory).
    bool sessionsAdmissible(unsigned count) const;

    // Work queue, from an engine's completion: the pair of the entry whose
    // seq is token has its result (frame null: failed).
    void pairCompleted(std::uint64_t token, platform::PixelBufferRef midpoint, const platform::Error* error)
        EXCLUDES(mtx_);
    // Work queue, from a probe's command buffer: the block match of the pair
    // ending at the entry seq finished (good: the GPU completed it).
    void probeCompletedForSeq(std::uint64_t seq, bool scored, bool good) EXCLUDES(mtx_);

    // What the scheduler and the probe measured (us) and its last result.
    struct SchedulerFigures {
        double tickUsEwma = 0.0, tickUsMax = 0.0, probeGpuUsEwma = 0.0;
        std::uint64_t ticks = 0;
        std::uint64_t lastSelectedSegments = 0, lastRejectedSegments = 0, lastPlanned = 0;
        // The catch-up probe's command buffers and the most frames and pairs
        // one of them carried.
        std::uint64_t catchUpBatches = 0, catchUpMostFrames = 0, catchUpMostPairs = 0;
    };
    SchedulerFigures schedulerFigures() const;
    // Pair states of the ring, oldest first (kBudgetPair*), and whether each
    // pair is scored (its score, 0 for a cut).
    struct RingPair {
        std::uint64_t seq = 0;
        QXBudgetPair pair;
    };
    std::vector<RingPair> ringPairs() const;

    QXFrameBudgetGenerator() = default;  // through create() only

private:
    // Source ring and submit policy.
    int takeIntoRing(const platform::PixelBufferRef& frame, const QXFrameGeneratorSubmitContext& context,
                     const SourceFrameFacts& facts);
    int forwardFrame(const platform::PixelBufferRef& frame, const QXFrameGeneratorSubmitContext& context,
                     std::uint64_t epoch);
    void publishPolicyCode(int code, const PolicyInputs& inputs);
    bool doviGrowthLocked(const platform::PixelBuffer& frame) REQUIRES(mtx_);
    void encodeProbe(std::uint64_t seq, const std::shared_ptr<QXFrameBudgetMetal>& metal,
                     const platform::PixelBufferRef& frame, const std::shared_ptr<platform::gpu::Texture>& probe,
                     const std::shared_ptr<platform::gpu::Texture>& earlier,
                     const std::shared_ptr<platform::gpu::Buffer>& blocks);
    // Ring size from memory, frame size and sessions.
    void applyRingCapacityLocked() REQUIRES(mtx_);
    RingCapacityInputs ringCapacityInputsLocked() const REQUIRES(mtx_);
    bool memoryAllowsSessionsLocked(unsigned count) const REQUIRES(mtx_);
    unsigned hardSessionCapLocked() const REQUIRES(mtx_);
    bool sessionsAdmissibleLocked(unsigned count) const REQUIRES(mtx_);
    // Once: the thermal monitor and the memory-pressure source.
    void startObserversIfNeeded() EXCLUDES(mtx_);

    // Emitter.
    void ensureEmitterStarted();
    void emitterLoop();
    std::int64_t boundedWaitUsForEntryLocked(const QXBudgetEntry& entry) REQUIRES(mtx_);
    void quiesceEmitterFlushingRingReturning(bool returning);
    void releaseEntryLocked(QXBudgetEntry& entry, bool returning) REQUIRES(mtx_);
    void recycleEntryResourcesLocked(QXBudgetEntry& entry) REQUIRES(mtx_);
    void accountEmittedLocked(bool covered, float benefit) REQUIRES(mtx_);

    // Engine and pairs.
    void ensureEngineForWidth(std::uint32_t width, std::uint32_t height, platform::OSType format) EXCLUDES(mtx_);
    void buildEngine(FrameBudgetEngineRequest request, std::uint64_t epoch, std::uint64_t buildSeq,
                     std::shared_ptr<FrameBudgetEngine> previous) EXCLUDES(mtx_);
    // Work queue only (so two ticks never overlap).
    void tick() EXCLUDES(mtx_);
    // planned: the pairs selected and not yet submitted (for the calibration's
    // count of submissions that found every session busy).
    void submitSelectedPairsLocked(std::size_t firstGap, std::uint64_t planned) REQUIRES(mtx_);
    bool ringNearlyFullLocked() const REQUIRES(mtx_);
    // After each tick, without the lock: one calibration step, then the governor.
    void calibrateStep() EXCLUDES(mtx_);
    void governSessions() EXCLUDES(mtx_);
    // Work queue: the governor again in machine_.governorTimerUs, while the
    // engine of that build is the ready one. Ticks come with frames and
    // pairs, and a device too slow to deliver either stops them: persisting
    // lateness must still turn smoothing off.
    void armGovernorTimer(std::uint64_t epoch, std::uint64_t buildSeq) EXCLUDES(mtx_);
    QXBudgetCalibration::Admissible admissibleLocked() const REQUIRES(mtx_);
    platform::UserDefaults& calibrationStore();
    // After each tick, lock held: the status to publish (none: unchanged or
    // not time yet) and, in debug mode, the diagnostics line.
    std::optional<InterpolationStatus> maybePublishStatusLocked() REQUIRES(mtx_);
    void maybeLogLocked(const FrameBudgetEngine& engine) REQUIRES(mtx_);

    // Motion probe.
    // Where the catch-up probe of an engine stands: the engine it serves and
    // the newest entry it has walked.
    struct CatchUp {
        std::uint64_t engineEpoch = 0, buildSeq = 0;
        std::uint64_t lastSeq = 0;
    };
    void probeRingAfterEngineReady() EXCLUDES(mtx_);
    // Work queue: one batch of the catch-up probe; the completion of its
    // command buffer encodes the next one while frames are left.
    void probeCatchUpBatch(CatchUp catchUp) EXCLUDES(mtx_);
    // Block matches for planned pairs whose two probes became ready after
    // the later frame was taken (the earlier one was still being probed).
    void matchReadyPairs() EXCLUDES(mtx_);
    // A probe texture and a block buffer, from the pools when they hold one.
    std::shared_ptr<platform::gpu::Texture> takeProbeTextureLocked(QXFrameBudgetMetal& metal) REQUIRES(mtx_);
    std::shared_ptr<platform::gpu::Buffer> takeBlockBufferLocked(QXFrameBudgetMetal& metal) REQUIRES(mtx_);
    // Commits a probe command buffer whose completion scores matchedSeqs,
    // then goes on with the catch-up probe when next is given.
    void commitProbe(const std::shared_ptr<platform::gpu::CommandBuffer>& commandBuffer,
                     std::shared_ptr<std::vector<std::shared_ptr<const void>>> owners,
                     std::vector<std::uint64_t> matchedSeqs, std::optional<CatchUp> next = std::nullopt)
        EXCLUDES(mtx_);
    void noteProbeGpuUs(double us) EXCLUDES(mtx_);

    std::int64_t liveGeneration() const { return live_.generation ? live_.generation->load() : 0; }
    bool liveRunning() const { return live_.running && live_.running->load(); }
    bool liveFlag(const std::atomic<bool>* flag) const { return flag && flag->load(); }

    std::shared_ptr<platform::gpu::Device> device_;
    std::uint32_t logId_ = 0;
    QXFrameGeneratorLiveState live_;
    Blocks blocks_;
    Engines engines_;
    QXFrameGeneratorCounters counters_;
    std::atomic<bool> returnedNonEmpty_{false};
    std::uint64_t physicalMemory_ = 0;
    Machine machine_;
    platform::QueuePtr work_;

    mutable platform::Mutex mtx_;
    platform::ConditionVariable cv_;
    QXFrameGeneratorMediaInfo media_ GUARDED_BY(mtx_);
    double bufferSeconds_ GUARDED_BY(mtx_) = kRequestedLookAheadSeconds;
    std::uint64_t bytesPerFrame_ GUARDED_BY(mtx_) = 0;
    std::uint64_t doviEnhancementBytes_ GUARDED_BY(mtx_) = 0;
    std::uint64_t ringCapacityBase_ GUARDED_BY(mtx_) = kInitialRingCapacity;
    std::uint32_t memoryCap_ GUARDED_BY(mtx_) = 0;
    std::uint32_t memoryDesiredSessions_ GUARDED_BY(mtx_) = 3;
    bool memoryFits_ GUARDED_BY(mtx_) = true;
    double memoryRequiredGB_ GUARDED_BY(mtx_) = 0.0;
    std::uint8_t memoryPressure_ GUARDED_BY(mtx_) = kBudgetPressureNormal;
    std::uint32_t thermalCap_ GUARDED_BY(mtx_) = 0;
    bool recalibRequested_ GUARDED_BY(mtx_) = false;  // a cap was lifted: the session count is tried again
    bool observersStarted_ GUARDED_BY(mtx_) = false;
    // Created once by startObserversIfNeeded, cancelled by shutdown.
    std::unique_ptr<platform::ThermalStateMonitor> thermalMonitor_ GUARDED_BY(mtx_);
    std::unique_ptr<platform::MemoryPressureSource> memorySource_ GUARDED_BY(mtx_);
    std::atomic<int> thermalState_{0};  // the last state heard, for the diagnostics line
    std::deque<QXBudgetEntry> ring_ GUARDED_BY(mtx_);
    std::uint64_t ringCapacity_ GUARDED_BY(mtx_) = kInitialRingCapacity;
    std::uint64_t seq_ GUARDED_BY(mtx_) = 0;
    std::deque<QXBudgetReturned> returned_ GUARDED_BY(mtx_);
    std::vector<std::shared_ptr<platform::gpu::Texture>> probePool_ GUARDED_BY(mtx_);
    std::vector<std::shared_ptr<platform::gpu::Buffer>> blockPool_ GUARDED_BY(mtx_);
    // Block buffers a probe summary is reading outside the lock: an entry
    // leaving the ring meanwhile must not pool one (the GPU would write it
    // while it is read); the summary pools it when done.
    std::vector<std::shared_ptr<platform::gpu::Buffer>> blocksBeingRead_ GUARDED_BY(mtx_);
    bool chainEnded_ GUARDED_BY(mtx_) = false;
    bool filledOnce_ GUARDED_BY(mtx_) = false;
    std::thread emitter_ GUARDED_BY(lifecycleMtx_);
    bool emitterStarted_ GUARDED_BY(mtx_) = false;
    bool emitterQuit_ GUARDED_BY(mtx_) = false;
    bool emitterPaused_ GUARDED_BY(mtx_) = false;
    bool emitterBusy_ GUARDED_BY(mtx_) = false;
    bool shutdownDone_ GUARDED_BY(mtx_) = false;
    std::shared_ptr<FrameBudgetEngine> engine_ GUARDED_BY(mtx_);
    std::int32_t engineState_ GUARDED_BY(mtx_) = 0;  // 0 none, 1 building, 2 ready, 3 failed
    std::uint64_t engineEpoch_ GUARDED_BY(mtx_) = 0;
    std::uint64_t engineBuildSeq_ GUARDED_BY(mtx_) = 0;
    std::uint32_t engineWidth_ GUARDED_BY(mtx_) = 0, engineHeight_ GUARDED_BY(mtx_) = 0;
    platform::OSType engineFormat_ GUARDED_BY(mtx_) = 0;
    std::uint64_t pairsMissed_ GUARDED_BY(mtx_) = 0;
    struct EmitStat {
        std::uint8_t covered = 0, toggled = 0;
        float benefit = 0.0f;
    };
    std::deque<EmitStat> emitWindow_ GUARDED_BY(mtx_);  // the coverage window with each frame's benefit
    std::uint32_t coverageWindowCovered_ GUARDED_BY(mtx_) = 0;
    double emitBenefitSum_ GUARDED_BY(mtx_) = 0.0;
    double emitBenefitCoveredSum_ GUARDED_BY(mtx_) = 0.0;
    std::uint32_t emitToggles_ GUARDED_BY(mtx_) = 0;
    int emitLastCovered_ GUARDED_BY(mtx_) = -1;
    float emitLastBenefit_ GUARDED_BY(mtx_) = 0.0f;
    std::int32_t publishedCode_ GUARDED_BY(mtx_) = -1;
    bool publishedActive_ GUARDED_BY(mtx_) = false;
    std::string lastStatusText_ GUARDED_BY(mtx_);
    bool lastSubmitPolicyActive_ GUARDED_BY(mtx_) = false;
    std::int64_t lastStatusUs_ GUARDED_BY(mtx_) = 0;
    std::int64_t lastLogUs_ GUARDED_BY(mtx_) = 0;
    std::uint64_t kpiLateSeen_ GUARDED_BY(mtx_) = 0;
    std::uint64_t kpiMissedSeen_ GUARDED_BY(mtx_) = 0;
    QXBudgetCalibration calib_ GUARDED_BY(mtx_);
    QXBudgetGovernor governor_ GUARDED_BY(mtx_);
    double tickUsEwma_ GUARDED_BY(mtx_) = 0.0;
    double tickUsMax_ GUARDED_BY(mtx_) = 0.0;
    std::uint64_t tickCount_ GUARDED_BY(mtx_) = 0;
    double probeGpuUsEwma_ GUARDED_BY(mtx_) = 0.0;
    std::uint64_t catchUpBatches_ GUARDED_BY(mtx_) = 0;
    std::uint64_t catchUpMostFrames_ GUARDED_BY(mtx_) = 0;
    std::uint64_t catchUpMostPairs_ GUARDED_BY(mtx_) = 0;
    std::uint64_t lastSelectedSegments_ GUARDED_BY(mtx_) = 0;
    std::uint64_t lastRejectedSegments_ GUARDED_BY(mtx_) = 0;
    std::uint64_t lastPlanned_ GUARDED_BY(mtx_) = 0;

    // Serialises starting and joining the emitter (never taken under mtx_).
    platform::Mutex lifecycleMtx_;
};

}  // namespace qx
