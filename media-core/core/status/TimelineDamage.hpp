// qx::TimelineDamage: the media status role's work on the timeline's damage
// beside the snapshot (QXMediaStatus.hpp draws that): the session-start reset
// of the damage evidence, recording spans and the resilience log, the
// evidence that makes an early end of the content real, seek snapping out of
// stretches that cannot be played (no content from the content scan, missing
// from the evidence), the claimed duration lengthened by the timeline's epoch
// offsets and by content played past it, and the notice of every skipped
// stretch.
//
// Threads: the main thread, but for the entries marked any thread (the
// evidence and the reports guard themselves: DamageEvidence.hpp,
// MediaStatusReports.hpp) and resetForSession, which the session start runs
// on the open queue under the core's lifecycle lock before the session's
// threads exist. Every main-thread entry checks its thread
// (platform/MainThreadCheck.hpp). Its own state (the run of delivered
// content, the epoch offset applied to the duration, the seek whose hole was
// reported) is the main thread's.
//
// Publishes, through its Host on the main thread: the claimed duration it
// lengthened (the core holds the duration and tells the delegate the
// position), and playerCoreDidSkipMissingContentFrom for the open the skip
// belongs to.
//
// It resets itself at a stop (forgetSession) and at a session start (resetForSession).
#pragma once

#include "core/status/DeliveredContentDuration.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace qx {

class ContentScans;
class DamageEvidence;
class MediaStatusReports;
class SessionFacts;

class TimelineDamage {
public:
    // What the damage work asks of the core that holds it (main thread unless stated).
    class Host {
    public:
        // The claimed duration becomes seconds; announce: the delegate hears the position and duration.
        virtual void setTimelineDuration(double seconds, bool announce) = 0;
        // The session plays sound.
        virtual bool timelinePlaysAudio() const = 0;
        // The demux thread found the file's end cut short.
        virtual bool timelineEndTruncated() const = 0;
        // The source is still being written.
        virtual bool timelineSourceGrowing() const = 0;
        // The delegate hears playerCoreDidSkipMissingContentFrom (seconds).
        virtual void announceSkippedContent(double fromSeconds, double toSeconds, bool afterSeek) = 0;

    protected:
        ~Host() = default;
    };

    // What the damage work works on, bound once while the core is made; each outlives it.
    struct Links {
        std::uint32_t logId = 0;
        Host* host = nullptr;
        // The session's facts: the open generation (any thread), the claimed
        // duration, the frame interval, whether it shows video.
        const SessionFacts* facts = nullptr;
        DamageEvidence* damage = nullptr;
        MediaStatusReports* reports = nullptr;
        // The scans' lists (the growth watch's, SourceGrowthWatch.hpp):
        // no-content stretches are left by a seek, both are drawn against the duration.
        const ContentScans* scans = nullptr;
        // The core's own lifetime: posted notices reach the work only while it lives.
        std::weak_ptr<const void> lifetime;
    };

    TimelineDamage() = default;
    TimelineDamage(const TimelineDamage&) = delete;
    TimelineDamage& operator=(const TimelineDamage&) = delete;
    // Once the core is owned, before any entry is called.
    void bind(Links links) { links_ = std::move(links); }

    // --- session start and stop ---
    // Open queue, under the core's lifecycle lock, before the session's threads
    // exist: the evidence starts over (its dry-run switch read again), takes
    // the session's facts, and the new session's (empty) damage is announced.
    void resetForSession(bool hasVideo, std::int64_t frameIntervalUs);
    // A stop: the delivered content's run, the applied epoch offset and the reported seek hole go.
    void forgetSession();

    // --- recording (any thread) ---
    // A line of the resilience log (the debug log, capped per session).
    void log(const std::string& line);
    // Records a span and asks for a damage notice when it changed the evidence.
    void noteTrack(std::uint8_t track, std::uint8_t cls, std::uint8_t confidence, std::int64_t fromUs,
                   std::int64_t untilUs);
    // Removes every span of a track.
    void clearTrack(std::uint8_t track);
    // The snapshot's inputs changed: a new generation, and a notice is asked for.
    void invalidate();
    // Asks for a damage notice for the current open.
    void scheduleNotice();
    // Tells the delegate about a skipped stretch (on the main thread, for the open it belongs to).
    void noteSkipped(std::int64_t fromUs, std::int64_t toUs, bool afterSeek);

    // --- the main thread's readings and steps ---
    // Damage evidence that makes an early end of the content real.
    bool endHasEvidence() const;
    // A seek target moved out of stretches that cannot be played: a confirmed
    // no-content range first (reported as skipped), then a missing stretch.
    double snapSeekSeconds(double seconds, bool forward);
    // A timeline epoch offset changed: the claimed duration follows the
    // offset of the track that leads the timeline.
    void epochOffsetChanged();
    // A picture at seconds was presented (settled: playing, no seek or first
    // picture pending): content played past the claimed end lengthens it.
    void notePresented(double seconds, bool settled);
    // Content delivered up to deliveredSec by a run that started at runStartSec grows the claimed duration.
    void extendToDeliveredContent(double deliveredSec, double runStartSec);
    // An extended duration the damage snapshot does not show yet makes it follow.
    void flushExtendedDuration();
    // The run of contiguously presented video.
    const ContentRun& contentRun() const;
    // A seek landing's skip over a hole: true the first time for this seek generation.
    bool takeSeekHoleNotice(std::int64_t seekGeneration);
    // The seek landing of this generation already reported its hole.
    bool seekHoleNoticed(std::int64_t seekGeneration) const;

private:
    double snapOutOfNoContent(double seconds, std::int64_t durUs);

    Links links_;
    DeliveredContentDuration delivered_;
    std::int64_t epochDurationAppliedUs_ = 0;
    std::int64_t seekHoleNotifiedGen_ = -1;
};

}  // namespace qx
