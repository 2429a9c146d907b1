// qx::DemuxPump: the session's reading side as one component. It owns the
// demuxer, the demux thread and its sleep, the seek mailbox, the scrub hint,
// the prefetch policy's use of the demuxer, the session's routing (which
// streams go where, the prelude's audio overflow) with the routing marks, and
// what the reading found (end of file, packet counts, the last byte position,
// skipped damage, truncation evidence). The loop reads packets, tags them
// with the seek generation and routes them: video and the session's audio
// into the pipelines' queues, the active embedded subtitle stream to the
// subtitle feed. It serves the seek mailbox (repositions the demuxer, then
// releases the decode thread for the new generation), turns read errors and
// the demuxer's recovery events into damage evidence, and runs the FLAC end
// check. What the coordinator must hear of it, the pump posts to the main
// thread as notices (DemuxPumpClient).
//
// Threads: built on the main thread. The demuxer belongs to the open queue
// while a preparation opens and probes it, then to the demux thread from
// `start` until `stop` joins it (checked by owner()); between sessions the
// main thread closes it. resetForSession runs under the core's lifecycle lock
// before any pipeline thread exists. The mailbox, the scrub hint and the
// counters are atomics (the main thread posts, the demux thread serves; any
// thread reads the counters). The routing and the marks are written by the
// session start and then only read or written by the demux thread, and so is
// the session's start record (session_). mtx_ guards no data: it only orders
// a wake-up (a posted seek or hint, unpause, stop) against the loop's sleep
// on playCv_ or eofCv_; it is a leaf.
#pragma once

#include "core/policies/DemuxPrefetchPolicy.hpp"
#include "core/policies/DemuxReadErrors.hpp"
#include "core/queues/BoundedQueue.hpp"
#include "core/queues/QueueRecords.hpp"
#include "core/queues/SeekRequestMailbox.hpp"
#include "core/queues/SeekTargets.hpp"
#include "core/status/DamageEvidence.hpp"
#include "core/threads/AudioThread.hpp"
#include "core/threads/BrokenReorderProbe.hpp"
#include "core/threads/SharedSignals.hpp"
#include "core/threads/ThreadOwner.hpp"
#include "core/tracks/SubtitleFeed.hpp"
#include "demux/DemuxerServices.hpp"
#include "io/FlacStreamInfo.hpp"
#include "platform/ThreadSafety.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

struct AVPacket;

namespace qx {

class Demuxer;
class VideoPipeline;

// What the demux loop tells the coordinator. The pump posts every notice to
// the main thread (one the core no longer exists for is dropped); each
// carries the open generation it belongs to, and the coordinator drops those
// of an earlier open. indexPrefetchAllowed alone is asked on the demux
// thread: it reads only what the coordinator publishes in atomics.
class DemuxPumpClient {
public:
    // A seek into a file with missing stretches may search a while for content.
    virtual void seekMaySearchForContent(std::int64_t openGeneration) = 0;
    // The demuxer has a content scan job ready.
    virtual void contentScanReady(std::int64_t openGeneration) = 0;
    // The demuxer could not make seek seekGeneration: it settles where playback stands.
    virtual void seekFailed(std::int64_t openGeneration, std::int64_t seekGeneration) = 0;
    // There is no content after targetUs: the seek goes to landingUs instead,
    // reported as a skip up to targetUs.
    virtual void seekTargetHoldsNoContent(std::int64_t openGeneration, std::int64_t landingUs,
                                          std::int64_t targetUs) = 0;
    // Reads failed long enough for the one read warning (err: the last error).
    virtual void readsFailing(std::int64_t openGeneration, int err) = 0;
    // The container isolated the video stream: the session plays audio only.
    virtual void videoIsolated(std::int64_t openGeneration) = 0;
    // A repair found the content to last durationUs.
    virtual void durationFound(std::int64_t openGeneration, std::int64_t durationUs) = 0;
    // The reading recorded damage: what the timeline shows changed.
    virtual void damageRecorded(std::int64_t openGeneration) = 0;
    // The demux thread switched the session's audio to stream `track` while
    // serving a seek (its decoder is rebuilt by the audio thread at that seek's flush).
    virtual void audioTrackSwitched(std::int64_t openGeneration, int track) = 0;
    // Demux thread: whether the session's playback leaves room for the index prefetch now.
    virtual bool indexPrefetchAllowed(std::int64_t openGeneration) const = 0;
    // The video stream's times look like B-frames without composition
    // offsets: the probe's input (its path is the coordinator's). The
    // default ignores the suspicion (the file plays as it is).
    virtual void brokenReorderSuspected(std::int64_t /*openGeneration*/, ReorderProbeInput /*input*/) {}

protected:
    ~DemuxPumpClient() = default;
};

// The pump is also the audio loop's reading side: what it publishes for
// other threads (AudioThread.hpp).
class DemuxPump final : public AudioReadingSide {
public:
    // Takes the core's demuxer (made once the container repairs are installed).
    DemuxPump(std::uint32_t logId, SharedSignals& signals, std::unique_ptr<Demuxer> demuxer);
    ~DemuxPump();
    DemuxPump(const DemuxPump&) = delete;
    DemuxPump& operator=(const DemuxPump&) = delete;

    // Which streams the session routes (set by the session start).
    struct Routing {
        int videoIndex = -1, audioIndex = -1;
        bool audioActive = false;  // the session plays the audio stream
    };
    // Per session: what the routing has noted once.
    struct RunMarks {
        bool isolationNoticeSent = false;
        std::int64_t firstPacketLoggedGen = -1;  // the seek generation whose first video packet was logged
        int reorderStreak = 0;                   // video packets in a row with equal times
        bool reorderDecided = false;
        bool reorderSuspected = false;           // the probe was asked for
        std::vector<std::uint8_t> reorderProbePacket;  // the first key packet of that run
    };
    // What one session's demux thread reads for.
    struct SessionStart {
        std::int64_t openGeneration = 0;
        DemuxPumpClient* client = nullptr;  // lives as long as keepAlive
        VideoPipeline* video = nullptr;     // its packet and frame queues, its wake-up
        BoundedQueue<TaggedPacket>* audioPackets = nullptr;  // the audio, its end-of-stream mark
        const std::atomic<bool>* audioOnly = nullptr;        // the session plays audio only
        DamageEvidence* damage = nullptr;                    // coverage, recovery spans, the resilience log
        SubtitleFeed* subtitles = nullptr;                   // the active embedded subtitle stream
        QXLandingTrimTargetUs* audioLandingTrim = nullptr;   // where a coarse seek's audio starts
        // The session's audio tracks by time base (read-only while the thread runs).
        const std::map<int, AVRational>* audioTrackTimeBases = nullptr;
        // Where a track switch asks the audio thread to rebuild its decoder.
        std::atomic<std::int32_t>* audioRebuildTrack = nullptr;
        // Publishes the session's current audio track (any thread reads it).
        std::function<void(int)> publishAudioTrack;
        // Empties the motion-frame queue of frame interpolation (may be empty).
        std::function<void()> drainMotionFrames;
        // The session restamps its frame times (a reopen after a broken
        // reorder): its equal times are known and raise no suspicion.
        bool timesRestamped = false;
        std::shared_ptr<void> keepAlive;                     // held by the thread for its whole run
    };

    // Session start (under the lifecycle lock, before the threads exist): the
    // routing, the prelude's audio overflow, no mark or counter of an earlier session.
    void resetForSession(Routing routing, std::vector<PacketPtr> preludeAudio);
    // Session start: starts the demux thread, which takes the demuxer over
    // (nothing starts when a part of session is missing).
    void start(SessionStart session);
    // Empties the packet and frame queues a seek leaves behind (the main
    // thread's seek and the demux thread's serving; each queue's own lock
    // makes that safe), and through drainMotionFrames (when given) the
    // motion-frame queue of frame interpolation.
    static void drainQueuesForSeek(VideoPipeline& video, BoundedQueue<TaggedPacket>& audioPackets,
                                   const std::function<void()>& drainMotionFrames = {});
    // Once the running flag fell and the waiters were woken: joins the thread
    // and takes the demuxer back.
    void stop();
    // Session start (under the lifecycle lock): no request or hint of an earlier session stays.
    void clearRequests() {
        mailbox_.clear();
        clearScrubHint();
    }

    // --- the demuxer (open queue while preparing; the demux thread while the session runs) ---
    // The whole demuxer is its owner's: the demux thread while the session
    // runs, the preparation or the main thread between sessions. Checked at
    // every call (owner()).
    Demuxer& demuxer();
    const Demuxer& demuxer() const;
    // What any thread may ask of the demuxer (DemuxerServices.hpp).
    DemuxerServices& services() { return *services_; }
    const DemuxerServices& services() const { return *services_; }
    // The demuxer's libavformat context: only the demux thread touches it
    // while the session runs (a reopen in place there may free it), the
    // preparation before. Checked at every call.
    AVFormatContext* formatContext() const;

    // --- seek mailbox and scrub hint (main thread posts; the demux thread serves) -------------
    QXSeekRequestMailbox& mailbox() { return mailbox_; }
    bool requestWaiting() const { return mailbox_.valid(); }
    // The user scrubs towards hintUs: the loop prefetches around it; a hover
    // holds the index prefetch off until holdUntilUs (uptime).
    void postScrubHint(std::int64_t hintUs, std::int64_t holdUntilUs) EXCLUDES(mtx_);
    void holdIndexPrefetchUntil(std::int64_t uptimeUs) { indexPrefetchHoverHoldUs_.store(uptimeUs); }
    bool scrubHintPending() const { return scrubHintPending_.load(); }
    void dropScrubHint() { scrubHintPending_.store(false); }
    void clearScrubHint() {
        scrubHintPending_.store(false);
        scrubHintUs_.store(-1);
    }

    // --- wake-ups (any thread) -----------------------------------------------------------------
    // Wakes every sleep of the loop (a posted seek or hint, a stop).
    void wake() EXCLUDES(mtx_);
    // Wakes the pause sleep only (unpause).
    void wakeFromPause() EXCLUDES(mtx_);
    // Demux thread: sleeps until a seek request is posted or the session
    // stops, and as wake says, until a scrub hint arrives while no seek is
    // pending or the player is unpaused; false when stopped.
    enum class Wake { requestOnly, requestOrHint, unpauseRequestOrHint };
    bool waitForRequest(Wake wake) EXCLUDES(mtx_);

    // --- the session's routing and marks (session start, then the demux thread) ---------------
    // The demux thread's (and the session start's, before the thread exists).
    const Routing& routing() const { return routing_; }
    // Any thread: the audio stream the session plays and whether it plays one,
    // as the demux thread last routed (or the main thread asked for: see below).
    int sessionAudioIndex() const { return audioIndexPub_.load(); }
    bool sessionAudioActive() const { return audioActivePub_.load(); }
    // Main thread: switch the session's audio to `track` while serving the
    // next seek (any negative value withdraws the request); the last request
    // before that seek wins.
    void requestAudioTrack(int track) { pendingAudioTrack_.store(track < 0 ? -2 : track); }
    int pendingAudioTrack() const { return pendingAudioTrack_.load(); }
    // Main thread, once the audio thread of a session that had none started:
    // the session plays audio, and the demux thread routes it from the next seek on.
    void activateAudioRouting() {
        audioActivePub_.store(true);
        audioActivationPending_.store(true);
    }
    RunMarks& marks() { return marks_; }

    // --- what the reading found (any thread) ---------------------------------------------------
    const std::atomic<bool>& atEofFlag() const { return atEof_; }
    bool atEof() const { return atEof_.load(); }
    void clearAtEof() { atEof_.store(false); }
    std::int64_t demuxedVideoPackets() const { return demuxedVideoPackets_.load(); }
    void countVideoPacket() { demuxedVideoPackets_.fetch_add(1); }
    std::int64_t lastDemuxedPos() const override { return lastDemuxedPos_.load(); }
    std::int64_t skipNotes() const { return skipNotes_.load(); }
    // Read-error back-offs waited, and those a stop, seek or scrub hint ended early.
    std::int64_t readBackOffs() const { return readBackOffs_.load(); }
    std::int64_t readBackOffsCutShort() const { return readBackOffsCutShort_.load(); }
    void countSkipNote() { skipNotes_.fetch_add(1); }
    bool endTruncationEvidence() const { return endTruncationEvidence_.load(); }
    void noteEndTruncationEvidence() { endTruncationEvidence_.store(true); }
    std::int64_t drainedRecoveryEvents() const { return drainedRecoveryEvents_.load(); }
    void countRecoveryEvents(std::int64_t n) { drainedRecoveryEvents_.fetch_add(n); }
    // --- where a seek landed (the demux thread captures; any thread reads) ---------------------
    // Demux thread, a served seek of generation g: the first video packet
    // after it is examined; key: its time is recorded as the landing
    // keyframe's; audioTrim: the audio starts there too.
    void armLandingCapture(std::int64_t generation, bool key, bool audioTrim);
    // Demux thread, every video packet: the armed capture takes the first one
    // and, when it is a keyframe of the armed generation, records its time
    // (into audioTrim as well when armed for it).
    void captureLanding(const AVPacket* pkt, std::int64_t seekGeneration, QXLandingTrimTargetUs& audioTrim);
    // The landing keyframe's time of a coarse seek (µs; any thread, by generation).
    QXLandingTrimTargetUs& landingKey() { return landingKey_; }
    const QXLandingTrimTargetUs& landingKey() const { return landingKey_; }

    // --- the FLAC end check (set up by the preparation, run by the demux thread) --------------
    // Open queue: whether the session checks that the file ends with the
    // complete last frame its STREAMINFO declares (then the decoder's sample
    // MD5 is unnecessary); none: no check.
    void setFlacTailCheck(std::optional<FlacStreamInfo> info);
    // Whether the session runs the check (published; any thread).
    bool flacTailProofWanted() const { return flacTailWanted_.load(); }

    // --- the audio loop's reading side (any thread; AudioReadingSide) --------------------------
    bool flacMd5Unneeded(std::int64_t openGeneration) const override {
        return flacMd5UnneededGen_.load() == openGeneration;
    }
    // The demuxer keeps the position (an atomic): a Matroska FLAC track's
    // lacing is checked around it on the demux thread's next read.
    void noteAudioDecodeErrorPos(std::int64_t pos) override { services_->notePendingFlacLacingPos(pos); }
    // The demuxer's MPEG-TS evidence: its scans are bounded, abandonable and
    // read the file through their own descriptor, never the format context.
    bool tsRangeHasZeroFill(std::int64_t fromPos, std::int64_t toPos) override {
        return services_->tsRangeHasZeroFill(fromPos, toPos);
    }
    std::int64_t tsPcrDeltaUs(std::int32_t stream, std::int64_t posA, std::int64_t posB) override {
        return services_->tsPcrDeltaUs(stream, posA, posB);
    }

    // The subtitle selection changed: the loop applies the stream discard again (any thread).
    void markStreamDiscardDirty() { streamDiscardDirty_.store(true); }

    // Tests: the demux thread's hold on the demuxer.
    const ThreadOwner& ownerForTesting() const { return owner_; }
    // The demux thread's hold on the demuxer.
    const ThreadOwner& owner() const { return owner_; }

private:
    void run();
    // Posts a notice to the coordinator on the main thread (dropped once the core is gone).
    void notify(std::function<void(DemuxPumpClient&)> notice);
    // Besides the video: the session's audio and the active subtitle stream are read.
    void applyStreamDiscard();
    // Serves the mailbox; true when a seek of the current generation was
    // served (seekGeneration then holds its generation, served the request).
    bool serveSeekRequest(std::int64_t& seekGeneration, QXSeekRequestMailbox::Request& served);
    // Serving a seek, before the queues are drained: a pending audio
    // activation and track switch change the routing.
    void applyPendingAudioSwitch();
    // One packet read by the loop, into the queue of its stream or to the
    // subtitle feed (its byte position and video marks noted first).
    void routePacket(AVPacket* pkt, std::int64_t seekGeneration);
    // Once per session: the container isolated the video stream.
    void noteVideoIsolationOnce();
    // A delivered video packet (not discarded) of a seek generation: the damage evidence's coverage.
    void noteVideoContent(const AVPacket* pkt, std::int64_t seekGeneration);
    // A failed read's side effects (evidence, the skip note, the one read
    // warning); the back-off wait stays with the loop.
    void applyReadErrorVerdict(const DemuxReadErrorVerdict& verdict, int err);
    // Moves the demuxer's queued recovery events out and records them.
    void drainRecoveryEvents();
    // The resilience log (capped per session by the damage evidence).
    void resilientLog(const std::string& line);
    // Waits on cv under mtx_ for the request, hint or unpause wake asks for.
    bool waitOn(platform::ConditionVariable& cv, Wake wake) EXCLUDES(mtx_);
    // A read error's back-off: at most timeoutMs, ending early for a posted
    // seek or scrub hint; false when the session stopped.
    bool backOffWait(std::int64_t timeoutMs) EXCLUDES(mtx_);
    // The prefetch policy's acts (DemuxPrefetchPolicy.hpp decides, these act):
    // the scrub hint's neighbourhood prefetch, the keep-alive once the first
    // picture is up, the index prefetch every 100 ms, the read throttle after a
    // predicted prefetch (true: the turn waited and the loop starts over), and
    // per packet the sequential read-ahead and the keyframe warm-up of remote volumes.
    void serviceScrubHint(DemuxPrefetchState& state);
    void serviceKeepAlive(DemuxPrefetchState& state);
    void serviceIndexPrefetch(DemuxPrefetchState& state);
    bool serviceReadThrottle(DemuxPrefetchState& state) EXCLUDES(mtx_);
    void servicePacketPrefetch(DemuxPrefetchState& state, const AVPacket* pkt);
    // After a seek to targetUs (timeline µs) requested at requestUs (uptime):
    // prefetches where a continuing scrub goes next, or reads ahead sequentially.
    void prefetchAfterSeek(DemuxPrefetchState& state, std::int64_t targetUs, bool forward, std::int64_t requestUs);
    // Per video packet: the first packet's line of each seek generation and
    // the check for a stream whose reordering is suspect.
    void noteVideoPacketMarks(const AVPacket* pkt, std::int64_t seekGeneration);
    // Once per session, after about a second or at the end of file: the
    // demuxer's scan of the last complete frame against the declared total.
    void runFlacTailCheck(std::int64_t openGeneration);

    const std::uint32_t logId_;
    SharedSignals& signals_;
    QXSeekRequestMailbox mailbox_;
    // The scrub hint (-1 none) and its pending mark, set by the main thread's
    // hover; a hover also holds the index prefetch off until this uptime.
    std::atomic<std::int64_t> scrubHintUs_{-1};
    std::atomic<bool> scrubHintPending_{false};
    std::atomic<std::int64_t> indexPrefetchHoverHoldUs_{0};
    std::atomic<bool> streamDiscardDirty_{false};
    // The session's start record: written by start before the thread exists,
    // then the demux thread's until the stop joins it.
    SessionStart session_;
    std::weak_ptr<DemuxPumpClient> notices_;
    Routing routing_;                      // session start, then the demux thread
    // The routing's audio as published for other threads, and the main thread's requests.
    std::atomic<int> audioIndexPub_{-1};
    std::atomic<bool> audioActivePub_{false};
    std::atomic<std::int32_t> pendingAudioTrack_{-2};
    std::atomic<bool> audioActivationPending_{false};
    RunMarks marks_;                       // session start, then the demux thread
    // The armed landing capture (demux thread) and what it found (published).
    bool landingKeyArmed_ = false, landingTrimArmed_ = false;
    std::int64_t landingArmedGen_ = -1;
    QXLandingTrimTargetUs landingKey_;
    std::vector<PacketPtr> preludeAudio_;  // the demux thread's until it queued them
    std::atomic<bool> atEof_{false};
    std::atomic<std::int64_t> demuxedVideoPackets_{0};
    std::atomic<std::int64_t> lastDemuxedPos_{-1};
    std::atomic<std::int64_t> skipNotes_{0};
    std::atomic<std::int64_t> readBackOffs_{0}, readBackOffsCutShort_{0};
    std::atomic<bool> endTruncationEvidence_{false};
    std::atomic<std::int64_t> drainedRecoveryEvents_{0};
    std::optional<FlacStreamInfo> flacTail_;  // the preparation's, then the demux thread's
    std::atomic<bool> flacTailWanted_{false};
    std::atomic<std::int64_t> flacMd5UnneededGen_{-1};
    // The loop's sleeps only (playCv_: pause, seeks, back-off, throttle; eofCv_: end of file).
    platform::Mutex mtx_;
    platform::ConditionVariable playCv_, eofCv_;
    ThreadOwner owner_{"the demux thread"};
    std::thread thread_;
    // The demuxer's any-thread view (the demuxer itself).
    DemuxerServices* const services_;
    // Last: it goes first, before anything its workers' callbacks may read.
    const std::unique_ptr<Demuxer> demuxer_;
};

}  // namespace qx
