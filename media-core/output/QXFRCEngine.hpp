// QXFRCEngine: makes the frame half way between two decoded video frames.
// It keeps a pool of one to eight frame-rate-conversion processor sessions
// ("slots") so that several pairs can be in flight at once. A pair goes:
// both frames converted to half-float RGBA on the GPU (QXFrameBudgetMetal),
// the processor's midpoint on the engine queue "dev.brimloplayer.frc-engine",
// the result converted back into a frame of the video's own format taken from
// an output pool, the first frame's image attachments copied onto it. The
// engine has no policy: it processes exactly the pairs it is given, reports
// each once, and keeps the estimates (latency, processing, conversions,
// throughput) its caller sizes the pool and its submissions by.
//
// Each slot owns its processor and its three 'RGhA' buffers (both sources and
// the result) for its whole life, so a pair allocates only its output frame.
//
// Threads: every member may be called from any thread. mtx_ guards the slots
// and every counter; it is never held while calling the processor, the GPU,
// the converter or a caller's completion, nor while a session opens or
// closes. No step keeps a slot's address across an unlock (the vector
// reallocates and shrinks): each finds its slot again by the pair's token.
// resizeMtx_ serialises changes of the session count (taken before mtx_).
//
// Lifetime: owned through std::shared_ptr; work in flight holds the engine,
// so a pair taken is reported even when its caller lets the engine go.
#pragma once

#include "output/FrameBudgetEngine.hpp"
#include "output/QXFrameBudgetMetal.hpp"

#include "platform/DispatchQueue.hpp"
#include "platform/Error.hpp"
#include "platform/FrameProcessor.hpp"
#include "platform/PixelBuffer.hpp"
#include "platform/PixelBufferPool.hpp"
#include "platform/ThreadSafety.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace qx {

inline constexpr const char* kFRCEngineErrorDomain = "dev.brimloplayer.FRCEngine";
inline constexpr const char* kFRCEngineQueueLabel = "dev.brimloplayer.frc-engine";

enum class FRCEngineError : std::int64_t {
    Unavailable = 1,              // "VTFrameRateConversion unavailable"
    OutputPool = 2,               // "output pool"
    ConfigurationRejected = 3,    // "FRC configuration rejected"
    Session = 4,                  // "FRC session"
    RGBABuffers = 5,              // "RGBA buffers"
    InputConversionEncode = 6,    // "input conversion encode"
    InputConversionGPU = 7,       // "input conversion GPU"
    Parameters = 8,               // "FRC parameters"
    OutputPoolExhausted = 9,      // "output pool exhausted"
    OutputAlloc = 10,             // "output alloc"
    OutputConversionEncode = 11,  // "output conversion encode"
    OutputConversionGPU = 12,     // "output conversion GPU"
};

platform::Error frcEngineError(FRCEngineError code);

// One processor session and the pair it carries.
struct QXFRCSlot {
    std::shared_ptr<platform::FrameProcessor> processor;
    bool busy = false;
    bool retiring = false;  // closes when its pair completes; takes no new pair
    platform::PixelBufferRef rgbaA, rgbaB, rgbaOut;
    platform::PixelBufferRef sourceFrame;  // first frame of the pair in flight, for its attachments
    std::uint64_t token = 0;
    std::int64_t submitUs = 0;
    std::int64_t deadlineUs = 0;  // submitUs + the latency estimate at submission
    std::function<void(std::uint64_t, platform::PixelBufferRef, const platform::Error*, double)> completion;
    std::int64_t processStartUs = 0;  // 0: the processing step has not started
    double convertGpuSec = 0.0;       // GPU seconds of this pair's conversions so far
};

class QXFRCEngine : public FrameBudgetEngine, public std::enable_shared_from_this<QXFRCEngine> {
public:
    // (token, output or null, error or null, seconds from submission). The
    // block owns the output reference. It runs on whichever thread finished
    // the pair: the submitter's (a failed first encoding), a GPU handler
    // thread or the engine queue.
    using Completion = FrameBudgetEngine::Completion;

    static constexpr unsigned kMinSessions = 1;
    static constexpr unsigned kMaxSessions = 8;
    // The output pool lends at least this many frames at once.
    static constexpr int kMinOutputThreshold = 4;
    // Idle output frames older than this are freed.
    static constexpr double kOutputMaxBufferAgeSeconds = 2.0;
    // A younger throughput window reports 0 pairs per second.
    static constexpr std::int64_t kMinThroughputWindowUs = 50'000;

    // The processor can be used on this machine. Resolved once per process
    // (the first caller waits for the GPU device to answer).
    static bool isAvailable();
    // -1 while unresolved, else 0 or 1; never waits.
    static int availabilityIfResolved();
    // Resolves the availability on a utility-class worker unless known.
    static void resolveAvailabilityAsync();

    // Null with *error set (this domain, codes 1 and 2, or a session error of
    // setSessionCount) when the engine cannot run. sessions is clamped to
    // 1..8; outputCapacity below 4 counts as 4.
    static std::shared_ptr<QXFRCEngine> create(std::shared_ptr<QXFrameBudgetMetal> metal, unsigned sessions,
                                               unsigned outputCapacity, platform::Error* error);
    ~QXFRCEngine() override;
    QXFRCEngine(const QXFRCEngine&) = delete;
    QXFRCEngine& operator=(const QXFRCEngine&) = delete;

    // Grows or shrinks the pool to count clamped to 1..8. A shrink marks busy
    // surplus slots retiring (they close when their pair completes); a grow
    // first revives retiring slots. False after invalidate (error untouched)
    // or when a session fails to open (*error set; none of this call's new
    // sessions is kept).
    bool setSessionCount(unsigned count, platform::Error* error) override;

    // True when the pair was taken: completion then runs exactly once. False
    // (nothing kept, completion never called) for a missing frame or block,
    // after invalidate, or with every slot busy or retiring.
    bool submitPair(const platform::PixelBufferRef& frameA, const platform::PixelBufferRef& frameB, std::uint64_t token,
                    Completion completion) override;

    // No submission or growth from now on; idle sessions close now, busy ones
    // when their pair completes. Idempotent.
    void invalidate() override;
    // Frees the output pool's idle frames (memory pressure).
    void flushIdleOutputBuffers() override;
    // For the first out.size() non-retiring slots in order: seconds left to a
    // busy slot's deadline (at least 0), 0 for an idle one; 0 past the slots.
    void copySlotBusyRemaining(std::span<double> out) const override;

    unsigned sessionCount() const override;  // non-retiring slots
    unsigned busyCount() const override;     // busy slots, retiring ones included
    double latencyEstimateSec() const override;
    double frcCoreEstimateSec() const override;
    double conversionGPUEstimateSec() const override;
    double longestProcessingInFlightSec() const override;
    std::uint64_t completedPairs() const override;
    std::uint64_t failedPairs() const override;
    std::uint64_t throughputWindowPairs() const override;
    double throughputWindowPairsPerSecond() const override;
    void resetThroughputWindow() override;
    const std::shared_ptr<QXFrameBudgetMetal>& metal() const override { return metal_; }
    // The output pool's allocation threshold (diagnostics and tests).
    int outputAllocationThreshold() const { return outputAux_.allocationThreshold; }

    QXFRCEngine() = default;  // through create() only

private:
    // Opens a session with its buffers; never under mtx_.
    bool openSlot(QXFRCSlot* slot, platform::Error* error);
    static void closeSlot(QXFRCSlot& slot);
    // A copy of the busy slot carrying token; false when there is none.
    bool lookupToken(std::uint64_t token, QXFRCSlot* slot) const EXCLUDES(mtx_);
    QXFRCSlot* busySlotLocked(std::uint64_t token) REQUIRES(mtx_);
    const QXFRCSlot* busySlotLocked(std::uint64_t token) const REQUIRES(mtx_);
    void processToken(std::uint64_t token);      // engine queue
    void convertBackToken(std::uint64_t token);  // engine queue
    void noteConvertGPUSeconds(double seconds, std::uint64_t token) EXCLUDES(mtx_);
    void completeToken(std::uint64_t token, platform::PixelBufferRef output, const platform::Error* error)
        EXCLUDES(mtx_);
    void copyAttachments(const platform::PixelBuffer& source, platform::PixelBuffer& output) const;

    std::shared_ptr<QXFrameBudgetMetal> metal_;
    platform::QueuePtr q_;
    std::shared_ptr<platform::PixelBufferPool> outputPool_;
    platform::PixelBufferPoolAuxAttributes outputAux_;

    platform::Mutex resizeMtx_ ACQUIRED_BEFORE(mtx_);
    mutable platform::Mutex mtx_;
    std::vector<QXFRCSlot> slots_ GUARDED_BY(mtx_);
    bool invalidated_ GUARDED_BY(mtx_) = false;
    double latencyEwma_ GUARDED_BY(mtx_) = 0.0;
    double frcCoreEwma_ GUARDED_BY(mtx_) = 0.0;
    double convertGpuEwma_ GUARDED_BY(mtx_) = 0.0;
    std::uint64_t completed_ GUARDED_BY(mtx_) = 0;
    std::uint64_t failed_ GUARDED_BY(mtx_) = 0;
    std::int64_t windowStartUs_ GUARDED_BY(mtx_) = 0;
    std::uint64_t windowPairs_ GUARDED_BY(mtx_) = 0;
};

}  // namespace qx
