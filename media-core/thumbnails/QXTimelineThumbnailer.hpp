// QXTimelineThumbnailer: per opened file, the pictures the player window
// shows while the pointer hovers over the seek bar, and the dust, a per-key
// colour strip published as QXThumbDustSnapshot. It owns the caches the
// window reads synchronously: encoded key pictures, a small least-recently-
// used set of decoded pictures, the coverage map (which target times a key
// picture answers exactly) and the dust colours.
//
// Times here are relative to the timeline origin the core hands over; the
// worker works on the stream's own time line (relative + origin).
//
// Threads: the object lives on the main thread. All decoding happens on one
// worker thread "qx.thumbs" (ThumbWorker.hpp), started on first use, which
// reaches the object only through QXThumbShared and through work posted to
// the main thread holding a weak reference. The worker holds the thumbnailer
// weakly, so dropping the last owner without shutdown still stops the worker,
// which then closes its file and decoder.
#pragma once

#include "BrimloPlayerZovudArod/QXThumbDustSnapshot.hpp"
#include "BrimloPlayerZovudArod/QXTimelinePreviewImage.hpp"
#include "io/PatchOverlay.hpp"

#include "platform/ThreadSafety.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct AVCodecParameters;

// What the core learned about the file while preparing it.
struct QXThumbnailerSource {
    std::string path;
    std::int64_t durationUs = 0;
    std::int64_t timelineOriginUs = 0;
    bool remoteVolume = false;
    // FFmpeg colour enums (2 = unspecified; range 0 = unspecified).
    std::int32_t colorPrimaries = 2, colorTrc = 2, colorSpace = 2, colorRange = 0;
    const AVCodecParameters* videoParams = nullptr;  // copied; may be null
    std::int32_t videoStreamIndex = -1;
    std::int32_t videoStreamId = -1;  // container id (0 = unknown)
    bool doviIPT = false;
    // The repair patches the player reads the file through (null when none):
    // the thumbnails read the file as it plays.
    qxresil::SharedPatchOverlay patches = nullptr;
};

// State shared by the thumbnailer and its worker thread; each holds one
// reference. mutex guards the non-atomic fields that change (GUARDED_BY); the
// file facts are written before the worker starts and only read afterwards.
struct QXThumbShared {
    QXThumbShared() = default;
    ~QXThumbShared();
    QXThumbShared(const QXThumbShared&) = delete;
    QXThumbShared& operator=(const QXThumbShared&) = delete;

    std::atomic<std::uint32_t> logId{0};
    AVCodecParameters* videoParams = nullptr;  // private copy, freed with the record
    std::int32_t videoStreamIndex = -1;
    std::int32_t videoStreamId = -1;
    bool doviIPT = false;

    platform::Mutex mutex;
    platform::ConditionVariable wakeUp;
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> interactionEpoch{0};
    std::atomic<std::int64_t> lastInteractionUs{0};  // uptime
    std::atomic<bool> interacted{false};
    std::int64_t pendingHoverUs GUARDED_BY(mutex) = -1;                                         // negative: none
    std::int64_t inFlightHoverUs GUARDED_BY(mutex) = std::numeric_limits<std::int64_t>::min();  // min: none
    std::int64_t inFlightRequestEpoch GUARDED_BY(mutex) = 0;
    std::atomic<std::int64_t> requestEpoch{0};
    std::atomic<std::int64_t> cancelEpoch{0};
    bool sweepRequested GUARDED_BY(mutex) = false;
    // The epochs of the worker's current job, read by its I/O interrupt test
    // (-1: not watched).
    std::atomic<std::int64_t> claimInteractionEpoch{0};
    std::atomic<std::int64_t> claimRequestEpoch{-1};
    std::atomic<std::int64_t> claimCancelEpoch{-1};

    std::string path;
    qxresil::SharedPatchOverlay patches;
    std::int64_t durationUs = 0;
    std::int64_t timelineOriginUs = 0;
    bool remoteVolume = false;
    std::int32_t colorPrimaries = 2, colorTrc = 2, colorSpace = 2, colorRange = 0;
    // Keys the main thread evicted or could not decode, so the worker
    // forgets them and may produce them again.
    std::vector<std::int64_t> keysToForget GUARDED_BY(mutex);
};

class QXTimelineThumbnailer : public std::enable_shared_from_this<QXTimelineThumbnailer> {
public:
    using Bytes = QXThumbDustSnapshot::Bytes;
    using Image = std::shared_ptr<const QXTimelinePreviewImage>;
    struct DustColor {
        float hue = 0;
        float sat = 0;
        float luma = 0;
    };

    // Encoded pictures kept at most (one more key is always kept).
    static constexpr std::uint64_t kEncodedBudgetBytes = 16'777'216;
    // Decoded pictures kept.
    static constexpr std::size_t kDecodedCapacity = 12;

    // The probes are asked on the worker thread: whether the player is idle
    // enough for sweep work, and whether a seek is still being served.
    // onUpdate runs on the main thread after every change the window may
    // want to redraw. Starts no thread.
    QXTimelineThumbnailer(const QXThumbnailerSource& source, std::function<bool()> idleProbe,
                          std::function<bool()> seekBusyProbe, std::function<void()> onUpdate);
    QXTimelineThumbnailer(std::string path, std::int64_t durationUs, std::int64_t timelineOriginUs,
                          std::function<void()> onUpdate);
    ~QXTimelineThumbnailer();
    QXTimelineThumbnailer(const QXTimelineThumbnailer&) = delete;
    QXTimelineThumbnailer& operator=(const QXTimelineThumbnailer&) = delete;

    void setQxLogId(std::uint32_t id);
    std::uint32_t qxLogId() const { return logId_; }

    // Starts the background sweep over the whole timeline.
    void startSweep();
    // The picture for this time (seconds, relative) is wanted; the latest request wins.
    void requestPreviewAt(double seconds);
    void cancelPreviewRequest();
    // The user seeks: reads in flight stop, sweep work waits.
    void noteInteraction();
    // The cached picture nearest the time, or none; *isExact tells whether it
    // was made for that very time (may be null).
    Image previewImageAt(double seconds, bool* isExact);

    // The current colour strip; the same object again while nothing changed;
    // none after shutdown.
    std::shared_ptr<const QXThumbDustSnapshot> dustSnapshot();

    // Stops the worker and empties the picture caches. The dust keys, colours
    // and the cached snapshot stay until the object goes; afterwards
    // dustSnapshot and previewImageAt answer none and the other calls do nothing.
    void shutdown();

    // Main-thread deliveries from the worker (no-ops after shutdown).
    // One finished key picture with its dust colour (when valid) and, for
    // hover jobs, its decoded picture.
    void mainStoreEncoded(Bytes encoded, std::int64_t keyUs, std::int64_t resolvedTargetUs,
                          std::optional<DustColor> dust, Image previewImage = nullptr);
    // A target resolved to a key the worker already delivered.
    void mainNoteResolvedTarget(std::int64_t targetUs, std::int64_t keyUs);
    // The keys table and the sweep spacing, once per opened context.
    void mainStoreDustKeys(Bytes keys, std::int64_t sweepSpacingUs);

    // Readings for the window and for tests.
    std::uint64_t dustGeneration() const { return dustGen_; }
    std::uint64_t encodedBytes() const { return encodedBytes_; }
    const std::map<std::int64_t, Bytes>& encodedByKey() const { return encodedByKeyUs_; }
    const std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>>& coverage() const { return coveredByKeyUs_; }
    const std::map<std::int64_t, DustColor>& dustColors() const { return dustColorByKeyUs_; }
    std::size_t decodedPictureCount() const { return lru_.size(); }
    bool workerStarted() const { return workerStarted_; }
    // The key the latest preview lookup chose (0 before the first); the
    // picture budget keeps the keys nearest to it.
    void setLastQueryKeyUs(std::int64_t keyUs) { lastQueryKeyUs_ = keyUs; }
    const std::shared_ptr<QXThumbShared>& shared() const { return shared_; }

private:
    bool live() const { return shared_ && !shared_->stop.load(); }
    void ensureWorker();
    bool mergeCoverage(std::int64_t keyUs, std::int64_t targetUs);
    Image decodedImageForKey(std::int64_t keyUs, const Bytes* encoded);
    void lruInsert(Image image, std::int64_t keyUs);
    void lruErase(std::int64_t keyUs);
    void forget(std::int64_t keyUs);
    void update() const;

    std::shared_ptr<QXThumbShared> shared_;
    std::function<bool()> idleProbe_;
    std::function<bool()> seekBusyProbe_;
    std::function<void()> onUpdate_;
    bool workerStarted_ = false;
    std::map<std::int64_t, Bytes> encodedByKeyUs_;
    std::uint64_t encodedBytes_ = 0;
    std::int64_t lastQueryKeyUs_ = 0;
    std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> coveredByKeyUs_;
    std::list<std::pair<std::int64_t, Image>> lru_;  // most recently used first
    std::map<std::int64_t, std::list<std::pair<std::int64_t, Image>>::iterator> lruIdx_;
    std::shared_ptr<const Bytes> dustKeys_;
    std::int64_t dustSweepSpacingUs_ = 0;
    std::map<std::int64_t, DustColor> dustColorByKeyUs_;
    std::uint64_t dustGen_ = 0;
    std::shared_ptr<const QXThumbDustSnapshot> dustSnapCache_;
    std::uint64_t dustSnapCacheGen_ = 0;
    std::uint32_t logId_ = 0;
};
