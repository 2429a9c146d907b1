// QXMediaStatus: the player core's media status role, handed out by
// QXPlayerCore::mediaStatus(). What the open media is (its picture's size,
// frame rate and duration, the information panel's rows, the HDR texts), how
// far the session has come (a picture shown, playback settled enough for the
// window's or the captions' background work), the timeline's damage (the
// snapshot the seek bar draws and the throttled notice that it changed, the
// end of the content that exists), the growth of a source still being
// written, and the wait for a file whose index is still being downloaded.
//
// Threads: the main thread. Every entry the application calls checks it
// (platform/MainThreadCheck.hpp), but for availableEndSeconds,
// audioOnlySession and backgroundWorkIdle, which read atomics on any thread.
// The session's threads report damage to the role's published side
// (MediaStatusReports in core/status/), which hands the notice to the main
// thread; the index wait's probes run on a utility queue and hand their
// verdicts back to the main thread, where a newer wait, a cancel or a new
// open makes them stale. Its components in core/status/ (SourceGrowthWatch,
// TimelineDamage) are held beside it by the core and each checks its own
// main-thread entries.
//
// Publishes, to the delegate on the main thread:
// playerCoreDidUpdateTimelinePreview (the damage changed, at most every
// 250 ms), playerCoreDidChangeSourceGrowth (the index wait stalled or
// resumed) and playerCoreWaitedSourceBecameReady.
//
// It resets itself when a stop asks for it (resetForStop): no rows, no HDR
// texts, no snapshot, no wait. What it needs of the core reaches it through
// its Host interface and its Links, never the core itself.
#pragma once

#include "BrimloPlayerZovudArod/QXDamageSnapshot.hpp"
#include "BrimloPlayerZovudArod/QXPlayerState.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace qx {
class ContentScans;
class DamageEvidence;
class MediaStatusReports;
class SessionFacts;
struct MediaInfoInputs;
class SourceGrowthReport;
struct IndexWaitState;
}  // namespace qx

class QXMediaStatus {
public:
    // What the damage snapshot shows of the session (main thread).
    struct TimelineFacts {
        bool video = false;   // the session plays video
        bool audio = false;   // the session plays sound
        double duration = 0;  // the claimed duration, seconds
    };

    // What the role asks of the core that holds it. Main thread unless stated.
    class Host {
    public:
        // The uptime the render tick reads (µs).
        virtual std::int64_t statusUptimeUs() const = 0;
        virtual TimelineFacts statusTimelineFacts() const = 0;
        // The renderer's Dolby Vision processing while the session maps Dolby Vision (none else).
        virtual std::optional<std::string> statusDoviProcessing() const = 0;
        // The renderer's output mode ("" without a renderer).
        virtual std::string statusOutputMode() const = 0;
        virtual void announceDamageChange() = 0;
        virtual void announceSourceGrowthChange() = 0;
        virtual void announceWaitedSourceReady() = 0;
        // The open file's picture (sample aspect and quarter turns applied), frame rate, duration and sound.
        virtual QXVideoInfo statusVideoInfo() const = 0;
        // A picture of the current session was presented (sticky until the next open).
        virtual bool statusEverPresented() = 0;
        // Playback is settled enough for the window's background work.
        virtual bool statusBackgroundScanReady() = 0;
        // Any thread, lock-free: nothing of the session's background work is pending.
        virtual bool statusBackgroundWorkIdle() const = 0;

    protected:
        ~Host() = default;
    };

    // What the role works on, bound once while the core is made; each outlives it.
    struct Links {
        std::uint32_t logId = 0;
        Host* host = nullptr;
        // The session's facts: the open generation, audio only (any thread both),
        // the prepared decoder's name (published by the open's completion; "" none).
        const qx::SessionFacts* facts = nullptr;
        const qx::DamageEvidence* damage = nullptr;
        qx::MediaStatusReports* reports = nullptr;
        // The main thread's scan lists (not downloaded yet, confirmed without content).
        const qx::ContentScans* scans = nullptr;
        // The growth indicators last published (main thread).
        const qx::SourceGrowthReport* growth = nullptr;
        // End of the content actually present, µs (-1 unknown; the render tick and end of stream write it).
        const std::atomic<std::int64_t>* availableEndUs = nullptr;
        // The core's own lifetime: delayed work reaches the role only while it lives.
        std::weak_ptr<const void> lifetime;
    };

    QXMediaStatus() = default;
    ~QXMediaStatus();
    QXMediaStatus(const QXMediaStatus&) = delete;
    QXMediaStatus& operator=(const QXMediaStatus&) = delete;
    // Once the core is owned, before any entry is called.
    void bind(Links links);

    // --- the session as the window sees it -------------------------------------------------------
    // The displayed picture of the open file (sample aspect and quarter turns
    // applied; zero sizes without video), its frame rate, the duration and
    // whether it has sound.
    QXVideoInfo videoInfo() const;
    // The current file plays without a video stream. Any thread.
    bool audioOnlySession() const;
    // A picture of this session was presented.
    bool hasEverPresentedThisSession() const;
    // Playback is settled enough for the window's own background work (a
    // folder scan): playing with a well-filled video queue, no recent
    // starvation and the window visible, or paused, ended, read to the end or
    // audio-only, with no seek pending.
    bool backgroundDirectoryScanReady() const;
    // Any thread, lock-free: the session's background work is idle (true
    // without a session or after a failed one; false while opening; for an
    // open session true only once start-up, seek and buffering work settled).
    bool backgroundWorkIdle() const;

    // --- media information ------------------------------------------------------------------
    // The information panel's rows (localised title → text) of the open file,
    // with the Dolby Vision processing row while the session maps Dolby
    // Vision; empty before an open completes, for audio-only files and after a stop.
    std::map<std::string, std::string> mediaInfo() const;
    // The short HDR format name ("SDR", "HDR10", "HLG", "Dolby Vision Profile 8.1" ...); none without video.
    std::optional<std::string> hdrDescription() const;
    // Multi-line HDR detail (codec and decoder, static HDR facts, Dolby Vision
    // processing, output mode); none without HDR facts (no video stream).
    std::optional<std::string> hdrDetailDescription() const;

    // --- the timeline's damage ------------------------------------------------------------------
    // The damaged, missing and not yet available stretches of the timeline;
    // null when there are none. The same object comes back until something
    // changed; playerCoreDidUpdateTimelinePreview announces changes.
    std::shared_ptr<const QXDamageSnapshot> damageSnapshot();
    // End of the content that exists, in seconds; -1 when unknown (any thread).
    double availableEndSeconds() const;

    // --- growing sources and the index wait -----------------------------------------------------
    // A source still being written (playerCoreDidChangeSourceGrowth tells of
    // changes): it grows; playback waits for its data (or an index wait
    // runs); the awaited data has stopped arriving for 10 s (while playing or
    // in the index wait); the engine searches a damaged file for the next
    // playable content.
    bool sourceGrowing() const;
    bool sourceWaiting() const;
    bool sourceStalled() const;
    bool contentSearching() const;
    // The wait for a file whose index is still being downloaded.
    bool sourceWaitingForIndex() const;
    void cancelIndexWait();

    // --- the core's side (main thread) ----------------------------------------------------------
    // The completion of an open: the rows and HDR texts built from what the
    // preparation gathered (MediaInfoCapture.hpp, MediaInformation.hpp in
    // core/status/), with the session's decoder (empty: the gathered one)
    // and whether the audio rows show (the file has sound and a track is
    // selected). None (an audio-only open): no rows; the HDR texts are left
    // as they are.
    void publishMediaInformation(std::optional<qx::MediaInfoInputs> inputs, const std::string& decoderName,
                                 bool showAudio);
    // The decoder was replaced: its row follows.
    void noteDecoderName(const std::string& name);
    // A damage notice arrived from the reports (openGeneration -1: deliver now, whatever the open).
    void deliverDamageNotice(std::int64_t openGeneration);
    // A failed open kept the file's index wait: the file is probed once a second until it opens.
    void startIndexWait(const std::string& path, std::shared_ptr<qx::IndexWaitState> state, std::uint8_t firstVerdict);
    // A stop: no rows, no HDR texts, no snapshot, no notice pending, no wait.
    void resetForStop();

private:
    void scheduleIndexProbe(std::string path, std::shared_ptr<qx::IndexWaitState> state, std::uint64_t token,
                            std::int64_t generation);
    void handleIndexProbe(std::string path, std::shared_ptr<qx::IndexWaitState> state, std::uint64_t token,
                          std::int64_t generation, std::uint8_t verdict);
    bool indexWaitStalled() const { return indexWaiting_ && indexWaitStalled_; }

    Links links_;
    // Media information (main thread).
    std::map<std::string, std::string> rows_;
    std::optional<std::string> hdrDescription_, hdrCodecName_, hdrStaticDetail_;
    // The damage snapshot and its notice (main thread).
    std::shared_ptr<const QXDamageSnapshot> snapshotCache_;
    std::int64_t damageNotifyWallUs_ = 0;  // uptime of the last notice
    bool damageNotifyPending_ = false;     // a delayed delivery is scheduled
    // The index wait (main thread); a new wait or a cancel makes the old probes stale.
    bool indexWaiting_ = false;
    bool indexWaitStalled_ = false;
    std::uint64_t indexWaitToken_ = 0;
};
