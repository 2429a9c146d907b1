// The thumbnail worker: one thread "qx.thumbs" per QXTimelineThumbnailer. It
// serves hover requests (the latest wins) ahead of the background sweep (a
// fixed plan of targets spread over the file, visited coarse to fine while
// the player reports itself idle), opens the file a second time with a
// format context of its own (through the engine's FFmpeg build, nested opens
// refused), and hands results to the main thread.
//
// Everything it waits for ends early on stop and on a new hover request;
// every read of a job aborts as soon as the user interacts again (the
// context's interrupt test watches the epochs of the current job).
//
// Threads: the state below belongs to the worker thread for its whole life.
#pragma once

#include "thumbnails/QXTimelineThumbnailer.hpp"
#include "thumbnails/ThumbnailDolbyVision.hpp"
#include "thumbnails/ThumbnailImage.hpp"
#include "thumbnails/TsRapScan.hpp"

#include "decode/DoviParser.hpp"
#include "demux/DoviElJoiner.hpp"
#include "decode/QXVideoDecoding.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

struct AVFormatContext;
struct AVPacket;

namespace qxthumb {

enum ClaimKind : std::int32_t { kClaimNone = 0, kClaimHover = 1, kClaimSweep = 2 };

// The job the worker took.
struct QXThumbClaim {
    std::int32_t kind = kClaimNone;
    std::int64_t targetUs = 0;          // on the stream's time line (relative + origin)
    std::int64_t requestEpoch = 0;      // when the job was taken
    std::int64_t interactionEpoch = 0;  // when the job was taken
    std::int64_t cancelEpoch = -1;      // hover jobs; -1 for sweep jobs (not watched)
};

// A recent failure: targets inside [fromUs, toUs] fail at once for a while.
struct FailureRecord {
    std::int64_t fromUs = 0, toUs = 0, atUs = 0;
};

// What one job knows of the stream's Dolby Vision signalling, rebuilt for
// every job. Dual-layer HEVC profiles come through the decoder's wrapper with
// their block and enhancement picture attached to the frame; every other
// supported configuration is parsed here, packet by packet, into blocks
// kept by presentation time.
struct DoviJobState {
    std::unique_ptr<qx::DoviParser> parser;                              // parser mode only
    std::map<std::int64_t, std::shared_ptr<const std::vector<float>>> blocks;  // by presentation time (µs)
    int codecId = 0;
    int profile = -1;           // of a supported configuration; -1 otherwise
    int nalLengthSize = 0;
    bool enhancementMode = false;   // profiles 2, 3, 4, 6 and 7 on HEVC
    bool needsMetadataFlag = false; // profile 3, or profile 20 without a compatible base layer
    bool metadataRequired = false;  // frames without a block give no picture
};

inline constexpr std::size_t kMaxDoviBlocks = 96;

inline constexpr std::size_t kMaxFailureRecords = 16;
inline constexpr std::size_t kMaxRapCacheEntries = 65'535;
inline constexpr std::size_t kMaxRapWindows = 512;

struct WorkerState {
    WorkerState(std::shared_ptr<QXThumbShared> shared, std::weak_ptr<QXTimelineThumbnailer> thumbnailer);
    ~WorkerState();  // shuts the decoder down and closes the context
    WorkerState(const WorkerState&) = delete;
    WorkerState& operator=(const WorkerState&) = delete;

    std::shared_ptr<QXThumbShared> shared;
    std::weak_ptr<QXTimelineThumbnailer> thumbnailer;

    bool opened = false;
    bool openFailed = false;
    bool decoderDisabled = false;
    AVFormatContext* fmt = nullptr;
    int stream = -1;
    int transfer = 2;
    Orientation orientation;
    bool indexTrusted = false;
    std::vector<std::int64_t> keyframeTimesUs;  // sorted, unique, stream time line
    qx::QXTsRapLimits scanLimits{30'000'000, 33'554'432, 4096};
    std::int64_t durationUs = 0;
    bool planBuilt = false;
    std::vector<std::int64_t> sweepTargets;  // visiting order
    std::size_t nextTarget = 0;
    std::set<std::int64_t> producedKeys;     // relative
    // Keys predicted from the index (relative) whose picture came out at
    // another time (a keyframe whose picture lies farther from its index
    // time than the calibrated offset says) -> that picture's key.
    std::map<std::int64_t, std::int64_t> keyAliases;

    // What later targets can reuse.
    std::deque<FailureRecord> failures;
    std::int64_t keyIntervalEstimateUs = 0;
    std::int64_t indexOffsetUs = 0;
    bool offsetCalibrated = false;
    std::vector<std::pair<std::int64_t, std::int64_t>> rapCache;  // (pts, position), sorted by time
    std::vector<qx::QXTsRapWindow> rapWindows;
    std::int64_t rapMaxDelayUs = 0;
    bool rapFull = false;
    int picturesMade = 0;
    double lastRenderMs = 0;
    std::unique_ptr<QXVideoDecoding> decoder;
    int decoderFailures = 0;
    DoviJobState dovi;
    // Pairs the packets of a Dolby Vision enhancement-layer stream with the
    // base packets of the same time (dual-track titles); idle otherwise.
    qx::DoviElJoiner joiner;
    DoviGpuObjects doviGpu;  // released with the decoder after the idle time
    // When the worker, idle since, hands the memory its decodes freed back to
    // the system (uptime); 0: nothing decoded since the last trim.
    std::int64_t heapTrimDueUs = 0;

    std::uint32_t logId() const;
    std::int64_t originUs() const;
};

// The next packet of the worker's context: through the joiner when the
// title's layers are separate streams, else as libavformat reads it.
int readPacket(WorkerState& w, AVPacket* pkt);

// Thread entry. Holds the shared record and the probes for its whole life and
// the thumbnailer only weakly; ends when stop is set (shutdown, or the
// thumbnailer going away), closing its file and decoder.
void qxThumbWorkerMain(std::shared_ptr<QXThumbShared> shared, std::function<bool()> idleProbe,
                       std::function<bool()> seekBusyProbe, std::weak_ptr<QXTimelineThumbnailer> thumbnailer);

// Worker threads alive in the process (tests watch it fall back after shutdown).
int liveWorkerCount();
// Times a worker handed the heap its decodes freed back to the system: once
// it has had no job for kHeapTrimIdleUs after a decode (waiting, or with the
// sweep held back by playback), never between the pictures of a hover or of
// a running sweep; and once as it ends.
std::uint64_t heapTrimCount();
inline constexpr std::int64_t kHeapTrimIdleUs = 2'000'000;

// 0 opened (or already open), 1 superseded (try later), 2 failed for good.
int openContext(WorkerState& w, const QXThumbClaim& claim);
// 1 done (a picture delivered, or the target resolved to a known key), 0
// failed for this target, -1 superseded.
int renderClaim(WorkerState& w, const QXThumbClaim& claim);

// Whether the job is out of date: stop, an interaction, a newer hover
// request, or (hover jobs) a cancel.
bool claimSuperseded(const QXThumbShared& s, const QXThumbClaim& claim);
// The same without the newer hover request: a picture already decoded is
// still worth delivering then.
bool claimDropped(const QXThumbShared& s, const QXThumbClaim& claim);
// Watches the claim's epochs from the context's interrupt test.
void watchClaim(QXThumbShared& s, const QXThumbClaim& claim, bool watchRequest);

// The sweep plan: targets (stream time line) in visiting order.
std::vector<std::int64_t> sweepPlan(std::int64_t originUs, std::int64_t durationUs, std::size_t keyframeCount,
                                    bool remoteVolume);

}  // namespace qxthumb
