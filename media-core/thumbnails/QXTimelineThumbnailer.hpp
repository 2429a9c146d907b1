// QXTimelineThumbnailer: per opened file, the caches the player window reads
// synchronously for the timeline: encoded key pictures, the coverage map (which
// target times a key picture answers exactly) and the dust, a per-key colour
// strip published as QXThumbDustSnapshot.
//
// Threads: the object lives on the main thread; the worker that produces
// pictures (one "qx.thumbs" thread) reaches it only through the main-thread
// deliveries below and through QXThumbShared.
//
// TODO(feature): timeline hover previews — the worker thread, preview requests
// and the decoded-picture cache.
#pragma once

#include "BrimloPlayerZovudArod/QXThumbDustSnapshot.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// State shared by the thumbnailer and its worker thread.
struct QXThumbShared {
    std::atomic<std::uint32_t> logId{0};
    std::mutex mutex;
    std::condition_variable wakeUp;
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> interactionEpoch{0};
    // Guarded by mutex: keys the main thread evicted or could not decode, so
    // the worker forgets them and may produce them again.
    std::vector<std::int64_t> keysToForget;
    std::string path;
    std::int64_t durationUs = 0;
    std::int64_t timelineOriginUs = 0;
};

class QXTimelineThumbnailer {
public:
    using Bytes = QXThumbDustSnapshot::Bytes;
    struct DustColor {
        float hue = 0;
        float sat = 0;
        float luma = 0;
    };

    // Encoded pictures kept at most (one more key is always kept).
    static constexpr std::uint64_t kEncodedBudgetBytes = 16'777'216;

    QXTimelineThumbnailer(std::string path, std::int64_t durationUs, std::int64_t timelineOriginUs,
                          std::function<void()> onUpdate);
    ~QXTimelineThumbnailer();
    QXTimelineThumbnailer(const QXTimelineThumbnailer&) = delete;
    QXTimelineThumbnailer& operator=(const QXTimelineThumbnailer&) = delete;

    void setQxLogId(std::uint32_t id);
    std::uint32_t qxLogId() const { return logId_; }

    // The current colour strip; the same object again while nothing changed;
    // none after shutdown.
    std::shared_ptr<const QXThumbDustSnapshot> dustSnapshot();

    // Stops the worker and empties the picture caches. The dust keys, colours
    // and the cached snapshot stay until the object goes; afterwards
    // dustSnapshot answers none and the deliveries do nothing.
    void shutdown();

    // Main-thread deliveries from the worker (no-ops after shutdown).
    // One finished key picture with its dust colour (when dustValid).
    void mainStoreEncoded(Bytes encoded, std::int64_t keyUs, std::int64_t resolvedTargetUs,
                          std::optional<DustColor> dust);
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
    // The key the latest preview lookup chose (0 before the first); the
    // picture budget keeps the keys nearest to it.
    void setLastQueryKeyUs(std::int64_t keyUs) { lastQueryKeyUs_ = keyUs; }
    const std::shared_ptr<QXThumbShared>& shared() const { return shared_; }

private:
    bool live() const { return shared_ && !shared_->stop.load(); }
    bool mergeCoverage(std::int64_t keyUs, std::int64_t targetUs);
    void forget(std::int64_t keyUs);
    void update() const;

    std::shared_ptr<QXThumbShared> shared_;
    std::function<void()> onUpdate_;
    std::map<std::int64_t, Bytes> encodedByKeyUs_;
    std::uint64_t encodedBytes_ = 0;
    std::int64_t lastQueryKeyUs_ = 0;
    std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> coveredByKeyUs_;
    std::shared_ptr<const Bytes> dustKeys_;
    std::int64_t dustSweepSpacingUs_ = 0;
    std::map<std::int64_t, DustColor> dustColorByKeyUs_;
    std::uint64_t dustGen_ = 0;
    std::shared_ptr<const QXThumbDustSnapshot> dustSnapCache_;
    std::uint64_t dustSnapCacheGen_ = 0;
    std::uint32_t logId_ = 0;
};
