// QXTimelinePreviews: the player core's thumbnails role, handed out by
// QXPlayerCore::thumbnails(). The timeline's preview pictures: whether the
// open file gets them, the thumbnailer made lazily for the current open with
// what the open learned, the background sweep started 2 s after a successful
// open, the window's hover, cancel and suspend calls, and the thumbnailer's
// updates told to the delegate as playerCoreDidUpdateTimelinePreview.
//
// Threads: the main thread. Every entry the application calls checks it
// (platform/MainThreadCheck.hpp). The thumbnailer's worker asks two probes
// (is the player idle enough for the sweep, is a seek busy); they hold the
// core weakly and read only what the Host publishes for any thread and this
// role's suspension flag (atomic).
//
// Publishes, to the delegate on the main thread, playerCoreDidUpdateTimelinePreview.
// It resets itself: a stop shuts the thumbnailer down with the session, and
// the next open's first need makes a new one.
#pragma once

#include "BrimloPlayerZovudArod/QXPlayerState.hpp"
#include "BrimloPlayerZovudArod/QXThumbDustSnapshot.hpp"
#include "BrimloPlayerZovudArod/QXTimelinePreviewImage.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

class QXTimelineThumbnailer;
struct QXThumbnailerSource;
namespace qx {
class SessionFacts;
}

class QXTimelinePreviews {
public:
    // What the role asks of the core that holds it. Main thread unless stated.
    class Host {
    public:
        // What the thumbnailer of the open file reads: path, duration,
        // timeline origin, volume, repair patches, the video stream's description.
        virtual void describePreviewSource(QXThumbnailerSource& source) const = 0;
        // The hover wants the reader: the index prefetch holds back until untilUs (uptime).
        virtual void holdIndexPrefetchForPreviewUntil(std::int64_t untilUs) = 0;
        virtual void announceTimelinePreviewUpdate() = 0;
        // Any thread: a first frame, a seek, its picture or a catch-up is pending.
        virtual bool previewSeekBusy() const = 0;
        // Any thread: the user scrubs (a scrub hint waits for the demux thread).
        virtual bool previewScrubPending() const = 0;
        // Any thread: the render tick last starved at this uptime (µs).
        virtual std::int64_t previewLastStarveUs() const = 0;

    protected:
        ~Host() = default;
    };

    struct Links {
        std::uint32_t logId = 0;
        bool previewMode = false;  // a preview core makes no previews
        Host* host = nullptr;
        // The session's facts: its state, the open file, audio only, the
        // duration, the Dolby Vision mapping; the open generation (any thread).
        const qx::SessionFacts* facts = nullptr;
        // The core's own lifetime: the thumbnailer's probes and the delayed
        // sweep reach the host only while it lives.
        std::weak_ptr<const void> lifetime;
    };

    QXTimelinePreviews() = default;
    ~QXTimelinePreviews();
    QXTimelinePreviews(const QXTimelinePreviews&) = delete;
    QXTimelinePreviews& operator=(const QXTimelinePreviews&) = delete;
    // Once the core is owned (before any entry is called).
    void bind(Links links);

    // --- the application's entries ----------------------------------------------------------
    // The pointer hovers over the seek bar at this time (seconds from the
    // timeline origin; the latest request wins). Nothing for previews,
    // audio-only files, with QX_THUMBS=0, or while idle, opening or failed.
    void requestTimelinePreviewAt(double seconds);
    // The pointer left the seek bar.
    void cancelTimelinePreview();
    // The cached picture nearest the time (none when nothing close enough is
    // known yet); *isExact (may be null) tells whether it was made for that time.
    std::shared_ptr<const QXTimelinePreviewImage> timelinePreviewImageAt(double seconds, bool* isExact = nullptr);
    // The colour strip along the timeline; none before the first request or sweep.
    std::shared_ptr<const QXThumbDustSnapshot> timelineDustSnapshot();
    // While suspended (another window is key) the background sweep waits; hovering still works.
    void setTimelinePreviewSuspended(bool suspended);

    // --- the core's side (main thread) --------------------------------------------------------
    // Whether the open file gets previews: not in preview mode, not audio-only, a file open, QX_THUMBS not 0.
    bool eligible() const;
    // The last step of a successful open: the background sweep starts 2 s later.
    void scheduleSweepForOpen();
    // Every seek's start: the thumbnailer gives way for a while.
    void noteInteraction();
    // A stop: the thumbnailer goes with the session.
    void shutdown();
    // Tests: the thumbnailer of the current open (null: none made).
    const std::shared_ptr<QXTimelineThumbnailer>& thumbnailerForTesting() const { return thumbnailer_; }

private:
    // The thumbnailer of this open generation, made on first need; null when not eligible.
    std::shared_ptr<QXTimelineThumbnailer> ensureThumbnailer(std::int64_t generation);

    Links links_;
    std::shared_ptr<QXTimelineThumbnailer> thumbnailer_;  // main thread
    std::atomic<bool> suspendedByUI_{false};              // main thread writes; the sweep's probe reads
};
