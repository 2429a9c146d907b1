// QXSubtitleRenderer: draws the text subtitles of one player core through
// libass. It holds one libass track at a time (an embedded stream's header and
// events, an external script, or the generated captions track) and, for a
// requested media time and viewport, renders on its own serial queue into a
// BGRA texture that covers only the inked area. A request never waits: it
// gets the latest finished texture and queues at most one render job.
//
// Hostile or runaway content is bounded: event sizes are capped, a moment
// with more than 200 active events or an estimated raster area above 256
// Mpx is skipped, expensive changing content is sampled at most every
// 33 ms, and a render that runs past its budget (QX_SUB_WATCHDOG_MS, 1500 ms
// by default) poisons the track's generation: that render is never published
// and the track shows nothing until the next resetTrack.
//
// Threads: requests, properties, resetTrack, setCodecPrivate, setFontScale,
// loadSubtitleText and invalidatePendingLoads on the main thread; processChunk
// from any thread. Every libass call, the canvas, the worker texture, the
// sample gate, the scan cache, the codec private data, the font scale and the
// external-track flag belong to the worker queue "dev.brimloplayer.subtitle.c%u".
// pubMtx_ guards the published texture, its origin and the silent window;
// watchdogMtx_ the watchdog timer and its gate; the two are never held
// together. The publish callback runs on the worker queue, or on the thread
// that gives up an overdue render (the watchdog's queue or the main thread).
#pragma once

#include "output/SubtitleOverlay.hpp"

#include "platform/DispatchQueue.hpp"
#include "platform/DispatchTimer.hpp"
#include "platform/GpuDevice.hpp"
#include "platform/ThreadSafety.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct ass_library;
struct ass_renderer;
struct ass_track;

namespace qx {

// Event text limits: a drawing (backslash, "p", digit 1-9) may be large.
inline constexpr std::size_t kSubtitleEventMaxBytes = 10240;
inline constexpr std::size_t kSubtitleDrawingEventMaxBytes = 524288;
// More simultaneous events, or a larger estimated raster area, skips the moment.
inline constexpr int kSubtitleMaxActiveEvents = 200;
inline constexpr double kSubtitleMaxRasterArea = 256000000.0;
// Scripts with more events are refused as a suspected bomb.
inline constexpr int kSubtitleScriptMaxEvents = 200000;

// The header a track starts from when no other is known (PlayRes 1280 x 720).
extern const char* const kSubtitleDefaultHeader;

// Whether event bytes hold a drawing command (a backslash, "p" and a digit 1-9 in a row).
bool subtitleTextHasDrawing(const char* bytes, std::size_t length);

// The render budget of one subtitle render in ms: QX_SUB_WATCHDOG_MS when it
// parses to a positive finite number, else 1500 (read once per process).
double subtitleRenderBudgetMsFromEnvironment(const char* value);

class QXSubtitleRenderer : public std::enable_shared_from_this<QXSubtitleRenderer> {
public:
    // device: where textures are made (null: nothing is ever drawn).
    static std::shared_ptr<QXSubtitleRenderer> create(std::shared_ptr<platform::gpu::Device> device,
                                                      std::uint32_t logId);
    ~QXSubtitleRenderer();
    QXSubtitleRenderer(const QXSubtitleRenderer&) = delete;
    QXSubtitleRenderer& operator=(const QXSubtitleRenderer&) = delete;

    // Called on the worker queue after a different texture object was published.
    void setPublishCallback(std::function<void()> callback);
    void setQxLogId(std::uint32_t logId) { qxLogId_.store(logId); }
    std::uint32_t qxLogId() const { return qxLogId_.load(); }

    // A new generation with an empty track: queued work of the old one gives up.
    void resetTrack();
    // The ASS header of an embedded or generated track (empty: the default header).
    void setCodecPrivate(std::vector<std::uint8_t> header);
    void setFontScale(double scale);
    // One event in libass's chunk form ("ReadOrder,Layer,Style,Name,MarginL,
    // MarginR,MarginV,Effect,Text"), start and duration in µs. Any thread.
    void processChunk(const char* bytes, std::size_t length, std::int64_t ptsUs, std::int64_t durationUs);
    // A whole subtitle file's text (ASS/SSA, or SubRip/WebVTT converted); the
    // completion runs on the main thread with true when the track was installed.
    void loadSubtitleText(std::string text, std::function<void(bool)> completion);
    void invalidatePendingLoads() { loadReq_.fetch_add(1); }
    bool hasSubtitles() const { return hasSubtitles_.load(); }

    // Main thread: the texture for this time and viewport (pixels), or null.
    std::shared_ptr<platform::gpu::Texture> textureForTime(std::int64_t timeUs, int viewportWidth, int viewportHeight);
    // The top-left corner of the texture last returned, in viewport pixels.
    PixelRect textureRect() const { return mainRect_; }
    // The next request renders even for a time already rendered (paused presentations).
    void forceNextSample() { forceSampleFlag_.store(true); }

    // Tests and benchmarks.
    bool poisonedNow() const { return isPoisonedNow(); }
    std::uint64_t generation() const { return gen_.load(); }
    // Runs on the worker and waits: every job queued before has finished.
    void waitForWorkerForTesting();
    // Events of the current libass track (worker; waits).
    int trackEventCountForTesting();
    // Replaces the environment's render budget for this renderer.
    void setRenderBudgetMsForTesting(double ms) { budgetMs_.store(ms); }
    // Runs on the worker right before each libass render.
    void setBeforeRenderHookForTesting(std::function<void()> hook);

private:
    QXSubtitleRenderer(std::shared_ptr<platform::gpu::Device> device, std::uint32_t logId);

    struct SampleGate {
        std::int64_t lastRenderedUs = -1, lastSampleUs = -1, intervalUs = 0;
        bool forceNext = false;
    };
    struct WatchdogGate {
        std::uint64_t token = 0;
        std::int64_t startUs = 0;
        std::uint64_t generation = 0;
    };
    struct ScanResult {
        bool complete = false;
        std::int64_t fromMs = 0, toMs = 0;
        int active = 0;
        double area = 0;
    };

    // Worker only.
    bool workerEnsureAssReady();
    void workerFreeAss();
    void workerRebuildTrackWithDefaultHeader(bool forceDefault);
    void workerResetDynamicState();
    ScanResult workerScanEvents(std::int64_t tMs, int viewportHeight);
    void renderJobForGen(std::uint64_t gen);
    void workerLoadText(std::string text, std::uint64_t gen, std::uint64_t req, const std::function<void(bool)>& done);

    // Watchdog (worker, timer queue, main thread).
    void armRenderWatchdog(std::int64_t startUs, std::uint64_t gen);
    void completeRenderWindow(std::int64_t startUs, std::uint64_t gen);
    void handleRenderWatchdogTimer();
    double budgetMs() const { return budgetMs_.load(); }

    void poisonForGen(std::uint64_t gen, const std::string& reason);
    bool isPoisonedNow() const { return poisonedGen_.load() == gen_.load(); }
    void publishTexture(std::shared_ptr<platform::gpu::Texture> texture, PixelRect rect, std::uint64_t gen);

    const std::shared_ptr<platform::gpu::Device> device_;
    const platform::QueuePtr assQueue_;
    std::atomic<std::uint32_t> qxLogId_;
    std::function<void()> publishCallback_;  // set before use, then read on the worker

    // --- worker queue -------------------------------------------------------------------
    ass_library* lib_ = nullptr;
    ass_renderer* renderer_ = nullptr;
    ass_track* track_ = nullptr;
    std::shared_ptr<platform::gpu::Texture> texture_;
    std::vector<std::uint8_t> canvas_;
    int lastW_ = 0, lastH_ = 0;
    SampleGate sampleGate_;
    std::uint32_t largeDynamicStreak_ = 0;
    double renderCostEMAms_ = 0;
    bool scanCacheValid_ = false;
    std::int64_t scanCacheFromMs_ = 0, scanCacheToMs_ = 0;
    int scanCacheOverlap_ = 0;
    double scanCachePx_ = 0;
    double fontScale_ = 1.0;
    std::vector<std::uint8_t> codecPrivate_;
    bool overlapWarned_ = false;
    bool externalTrackActive_ = false;
    int dbgShotLogs_ = 0, dbgChunkLogs_ = 0;
    std::function<void()> beforeRenderHook_;

    // --- published (pubMtx_) ---------------------------------------------------------------
    mutable platform::Mutex pubMtx_;
    std::shared_ptr<platform::gpu::Texture> pubTexture_ GUARDED_BY(pubMtx_);
    PixelRect pubRect_ GUARDED_BY(pubMtx_);
    std::int64_t pubSilentFromUs_ GUARDED_BY(pubMtx_) = 0;
    std::int64_t pubSilentToUs_ GUARDED_BY(pubMtx_) = 0;
    std::uint64_t pubSilentGen_ GUARDED_BY(pubMtx_) = 0;
    PixelRect mainRect_;  // main thread

    // --- atomics ------------------------------------------------------------------------------
    std::atomic<bool> hasSubtitles_{false};
    std::atomic<std::uint64_t> gen_{0};
    std::atomic<std::uint64_t> poisonedGen_{~std::uint64_t{0}};
    std::atomic<std::uint64_t> loadReq_{0};
    std::atomic<bool> renderJobPending_{false};
    std::atomic<std::int64_t> desiredUs_{0};
    std::atomic<int> desiredW_{0}, desiredH_{0};
    std::atomic<bool> forceSampleFlag_{false};
    std::atomic<std::int64_t> renderStartUs_{0};
    std::atomic<std::uint64_t> renderStartGen_{0};
    std::atomic<int> dbgTruncWarns_{0};
    std::atomic<double> budgetMs_;
    std::atomic<std::int64_t> renderCount_{0};

    // --- watchdog (watchdogMtx_) ---------------------------------------------------------------
    platform::Mutex watchdogMtx_;
    std::shared_ptr<platform::DispatchTimer> watchdogTimer_ GUARDED_BY(watchdogMtx_);
    WatchdogGate watchdogGate_ GUARDED_BY(watchdogMtx_);
};

}  // namespace qx
