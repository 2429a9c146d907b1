// qx::Demuxer: the engine's container reader. One libavformat input context
// over the engine's own file I/O (qx::LocalFileIO), opened with every repair the
// engine knows, from which the player core reads packets of the chosen streams.
//
// Ownership: the player core owns one demuxer for its whole life and reuses it
// for every media session. The demuxer owns its format context, the retired
// contexts and the pushed-back packets, and shares the local I/O with readers.
//
// Threads: the format context, the read path and the recovery state belong
// to one thread at a time (the demux owner: the core's open queue, then its
// demux thread). Every owner entry (open, analyzeStreams, readPacket,
// seekToUs, close and the other calls that drive the context) checks it, and
// formatContext hands the context out only behind the same check
// (OwnerCallGate, in every build). What any thread may ask for is
// DemuxerServices (the abort, the source's state, the published lists, the
// workers' preemptions, the evidence scans), and takeRecoveryEvents.
// The source I/O is its own owner (DemuxSourceIO: which local I/O is current,
// the abort, growth following, each published under its own lock). What else
// other threads read is published under one lock at a time, each annotated
// for Clang's thread-safety analysis (scripts/thread-safety-check); the
// workers (DemuxWorkers) publish their tokens under their own, and the content
// scans (DemuxContentScans) their job's hand-off to the player core and the
// search mark; eventsMutex_ the recovery events, AltVideoPublication and
// TsPcrPublication the alternate video and PCR identity lists.
//
// The container families' state and checks are their own objects
// (ContainerFormat says which family is open; Mp4Recovery, MkvRecovery,
// TsPsRecovery, ChunkedRecovery, AsfRecovery, RawAudioRecovery and
// AnnexBTailDrain hold each family's state and its own seek, read-time and
// open steps; docs/architecture.md lists them), which reach the demuxer only
// through ContainerStepHost; the demuxer keeps the format context, the common
// read and seek path, the delivery bookkeeping (one StreamDelivery record per
// stream) and its owners.
#pragma once

#include "demux/AltVideoPublication.hpp"
#include "demux/AnnexBTailDrain.hpp"
#include "demux/AsfRecovery.hpp"
#include "demux/AuxIO.hpp"
#include "demux/ChunkedRecovery.hpp"
#include "demux/ContainerFormat.hpp"
#include "demux/ContainerStepHost.hpp"
#include "demux/ContentScanJob.hpp"
#include "demux/DemuxContentScans.hpp"
#include "demux/DemuxSourceIO.hpp"
#include "demux/DemuxWorkers.hpp"
#include "demux/DemuxerBookkeeping.hpp"
#include "demux/DemuxerServices.hpp"
#include "demux/DoviElJoiner.hpp"
#include "demux/LocalFileIO.hpp"
#include "demux/MkvRecovery.hpp"
#include "demux/Mp4Recovery.hpp"
#include "demux/OpenDiagnosis.hpp"
#include "demux/OwnerCallGate.hpp"
#include "demux/PackChain.hpp"
#include "demux/PendingScan.hpp"
#include "demux/PlanIO.hpp"
#include "demux/PrefetchTypes.hpp"
#include "demux/RawAudioRecovery.hpp"
#include "demux/ReadTimeTriggers.hpp"
#include "demux/ReaderChannel.hpp"
#include "demux/RepairCalls.hpp"
#include "demux/ResumeDiscard.hpp"
#include "demux/SourceGrowth.hpp"
#include "demux/StreamDelivery.hpp"
#include "demux/StreamInfo.hpp"
#include "demux/TsPcrPublication.hpp"
#include "demux/TsPsRecovery.hpp"
#include "io/PositionalReader.hpp"
#include "io/ReadSourceView.hpp"
#include "io/RecoveryPlan.hpp"
#include "io/RecoveryRegistry.hpp"
#include "io/TrialTypes.hpp"
#include "platform/ThreadSafety.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct AVFormatContext;
struct AVInputFormat;
struct AVIOContext;
struct AVPacket;
struct AVStream;

namespace qx {

// One repair reported to the player core: a summary for the debug log, the
// damaged time range and a new total duration; -1 where unknown.
// The open's result when no format context is left after a repair's
// fallback reopen failed: distinct from any I/O error of the file.
inline constexpr int kNoFormatContext =
    -static_cast<int>('Q' | ('N' << 8) | ('F' << 16) | (static_cast<unsigned>('C') << 24));

// One of the raw stream formats ("h264", "aac", "data" ...) a damaged
// container may be mistaken for.
bool isRawFormatName(const std::string& name);

struct RecoveryEvent {
    std::string text;
    std::int64_t fromUs = -1;
    std::int64_t untilUs = -1;
    std::int64_t durationUs = -1;
};

class Demuxer final : public RecoveryHost, public DemuxerServices, private ContainerStepHost {
public:
    Demuxer();
    ~Demuxer() override;
    Demuxer(const Demuxer&) = delete;
    Demuxer& operator=(const Demuxer&) = delete;

    // --- the open pipeline -------------------------------------------------------
    // 0 or a negative FFmpeg error; AVERROR_EXIT after requestAbort.
    int open(const std::string& path, bool analyze);
    // One libavformat open; io is a local I/O to reuse (may be null). With
    // knownFormat the input is opened as that format without a probe; with
    // readLimit >= 0 the open reads no byte at or past it.
    int openInputOnce(const std::string& path, std::int64_t skipInitialBytes, std::int64_t formatProbeSize,
                      std::shared_ptr<LocalFileIO> io, std::unique_ptr<qxtrial::SourceInput>* sourceInputOut,
                      std::int64_t deadlineMicros, const AVInputFormat* knownFormat = nullptr,
                      std::int64_t readLimit = -1);
    int analyzeInputOnce(std::size_t* filledOut);
    void diagnoseOpenFailure(const std::string& path);
    // Runs fn over a positional reader of the file's stored bytes (no patches)
    // and the file size; false when it did not run or the file changed meanwhile.
    bool withFileReader(const std::string& path, const std::function<void(const PositionalReader&, std::int64_t)>& fn,
                        bool validate) override;

    // --- closing -----------------------------------------------------------------
    void close();
    void closeInputOnly();
    void releaseRetiredContexts();

    // --- abort (any thread) --------------------------------------------------------
    void requestAbort() override;
    bool aborted() const override { return source_.aborted(); }
    // Auxiliary I/O workers: one place of the quota (16 per process, 4 per
    // demuxer) for a worker called name; the place goes back with the object.
    AuxWorkerPlace admitAuxWorker(const char* name) { return workers_.admit(name); }
    int auxWorkerCount() const { return workers_.count(); }
    // The tokens of the index prefetch and keep-alive workers (null while none
    // runs); requestAbort, close and seeking stop them. Any thread.
    void setAuxWorkerTokens(std::shared_ptr<AuxIOCancelToken> indexPrefetch,
                            std::shared_ptr<AuxIOCancelToken> keepAlive) {
        workers_.setTokens(std::move(indexPrefetch), std::move(keepAlive));
    }

    // --- read source views (any thread) ---------------------------------------------
    // The current local I/O with its installed patches; empty when there is
    // none, it is remote, detached, aborted or the file changed.
    ReadSourceView captureReadSourceView() override;
    // The file being opened, shown with the given candidate patches.
    ReadSourceView captureOpeningReadSourceView(const qxresil::PatchList& patches);

    // --- source I/O ------------------------------------------------------------------
    std::shared_ptr<LocalFileIO> currentLocalIO() const override;
    std::int64_t fileSizeBytes() const override;
    IoStats ioStats() const;

    // --- the open-time recovery chain (DemuxerOpenRecovery.cpp) ----------------------
    // The registry's open-failure chain (then the planners added here) over
    // the stored file with `accumulated` laid over it, told the findings of
    // the open-failure diagnosis; empty when none proposes a plan that fits
    // the file, the file is unreadable or the open is aborted.
    qxresil::RecoveryPlan planOpenRecovery(const std::string& path, const qxresil::PatchList& accumulated);
    bool reopenCandidateOrFallBack(const qxresil::RecoveryPlan& plan, bool analyze, bool requireVideoWidth,
                                   const std::string& label) override;
    void noteOpenRecovery(const std::string& kind, const std::string& text) override;

    // Lays patches over every later read of the open file; false without a
    // local I/O, after an abort or when the file changed. Any thread: with
    // flush, libavformat's buffer is dropped at once on the demux owner's
    // thread, and from another thread at the owner's next read, seek or
    // analysis (the buffer is the owner's alone).
    bool installPatches(const qxresil::PatchList& patches, bool flush, bool appends = false) override;
    // Planners asked by the open-phase candidate recovery after the registry's
    // open-failure chain declined, in the order added.
    void addOpenRecoveryPlanner(OpenRecoveryPlanner planner) { addedOpenPlanners_.push_back(std::move(planner)); }

    // --- events and plan log -----------------------------------------------------------
    void pushRecoveryEvent(const std::string& text, std::int64_t fromUs, std::int64_t untilUs,
                           std::int64_t durationUs) override;
    // The player core's drain: moves every queued event out.
    std::vector<RecoveryEvent> takeRecoveryEvents();
    // Set when an event was pushed since the last drain (a dropped 65th too);
    // the player core tests it after every read without taking the lock.
    bool recoveryEventsPending() const { return eventsPending_.load(std::memory_order_acquire); }
    // Installed by the player core in debug mode: takes one line without newline.
    void setPlanLogSink(std::function<void(const char*)> sink) { plan_.sink = std::move(sink); }
    // Installed by the player core when it creates the demuxer: true when a
    // wait for a growing file should end (a seek is waiting, or the core stops).
    // Kept for the growth following of partly written files.
    void setGrowthYield(std::function<bool()> yield) { source_.setGrowthYield(std::move(yield)); }

    // --- growing files (DemuxerGrowth.cpp) ------------------------------------------------
    // Wakes a read waiting for a growing file so it re-checks its abort flags
    // (a seek begins). Any thread.
    void wakeSourceWait() override;
    // The published growth state of the current source. Any thread.
    SourceGrowthSnapshot sourceGrowthState() const override;
    // The current path of the source (it follows renames). Any thread.
    std::string sourceCurrentPath() const override;
    // The scan job of the not yet written stretches (one per newly attached
    // source); its path follows the source. Any thread.
    std::shared_ptr<PendingScanJob> pendingScanJob() override;
    // In-place reopens made because a growing file passed the container's end.
    int growthReopenCount() const { return source_.growthReopens; }

    // --- what the player core reads after open -----------------------------------------
    // Owner-checked (OwnerCallGate::check): only the thread driving the
    // demuxer, or any thread while none does, may take the context.
    AVFormatContext* formatContext() const override {
        ownerGate_.check("Demuxer::formatContext");
        return ctx_;
    }
    const std::string& path() const override { return path_; }
    std::function<bool()> sourceGoneTest() const override;
    const std::string& formatName() const override { return formatName_; }
    const OpenDiagnosis& openDiagnosis() const { return opened_.diagnosis; }
    bool zeroHeadSkipped() const { return opened_.zeroHeadSkipped; }
    bool neutralProbe() const { return opened_.neutralProbe; }
    const std::string& neutralProbeName() const { return opened_.neutralProbeName; }
    const std::string& openRecoveryKind() const { return opened_.recoveryKind; }
    const qxresil::PatchList& openPatches() const { return opened_.patches; }
    bool resilient() const override { return resilient_; }
    bool remoteVolume() const override { return source_.remoteVolume(); }
    int videoIndex() const override { return videoIndex_; }
    int audioIndex() const override { return audioIndex_; }
    std::int64_t durationUs() const { return durationUs_.load(); }
    void setExcludedVideoStreams(const std::vector<int>& streams) {
        excludedVideoStreams_ = std::set<int>(streams.begin(), streams.end());
    }

    // ===== Stream table, analysis and selection ========================================
    // The table is the demux owner's; alternateVideoStream, tsPcrIdentities and
    // openSourceIdentity are safe from any thread (altVideoMutex_, tsPcrMutex_
    // and the source I/O only exchange references to immutable lists).
    using StreamInfo = qx::StreamInfo;
    using TsPcrIdentity = qx::TsPcrIdentity;
    // Complete stream parameters (one libavformat analysis per context), then
    // the table again; 0, -22 without input, AVERROR_EXIT, or the analysis error.
    int analyzeStreams();
    const std::vector<StreamInfo>& streams() const { return streams_; }
    int subtitleIndex() const { return subtitleIndex_; }
    std::int64_t timelineOriginUs() const override { return timelineOriginUs_; }
    bool streamsAnalysed() const { return analysis_.done; }
    void publishAltVideoCandidates();
    void markAltVideoReopening();
    // The first published candidate other than current; -1 none, -2 ask again
    // later (a reopen is swapping contexts).
    int alternateVideoStream(int current) const override;
    std::shared_ptr<const std::vector<TsPcrIdentity>> tsPcrIdentities() const;
    // Identity of the open file as recorded at attach; false (outputs untouched) without one.
    bool openSourceIdentity(std::uint64_t& device, std::uint64_t& inode, std::int64_t& size,
                            std::int64_t& mtimeNs) const override;

    // ===== Packet reading (demux owner) ===================================================
    // 1 packet (the caller owns and unreferences it), 0 end of stream,
    // AVERROR_EXIT aborted or yielded, -70 stale source, -22 no input, -12, or
    // the read's error after the read-error repairs declined.
    int readPacket(AVPacket* pkt);
    bool lastReadErrorIsContent(int err) const;
    // Marks discardable what a replay from resumeUs delivers again.
    void armResumeDiscard(std::int64_t resumeUs);
    // After patches over bytes already read: seeks back to the recovery
    // target and arms the discard of what is delivered again.
    bool replayFromRecoveryTarget(std::size_t patchCount);
    // The one packet a replay must drop (set by the repairs that replay).
    void setResumeDiscardPacket(const ResumeDiscardRecord& record) { delivery_.resumeDiscardPacket = record; }
    // Which streams libavformat may skip (MPEG-TS and Matroska only); -1 none.
    void applyStreamDiscard(int video, int audio);
    // Seeking hands back packets it read ahead; they are delivered first, in order.
    void pushBackSeekPacket(AVPacket* owned) override;

    // ===== Seeking (demux owner) ============================================================
    // Positions the source so that the next readPacket starts at a picture the
    // decoder can begin with. targetUs is on the timeline (without the origin);
    // forward lands at or after it, never before forwardFloorUs + 20 ms (-1:
    // no floor); cancel may be empty; nudgeUs (at most 4 ms) moves backward
    // targets of some containers. >= 0, -22 without input, -12, or the seek's error.
    int seekToUs(std::int64_t targetUs, bool forward, std::int64_t forwardFloorUs = -1,
                 const std::function<bool()>& cancel = {}, std::int64_t nudgeUs = 0);
    // One libavformat seek of one stream to an absolute time (origin included).
    int rawSeekToAbsUs(std::int64_t absUs, int streamIndex, bool forward) override;
    // Runs one container family's step (TsPsRecovery::findRapPos, ...) over
    // the open input through the host the read and seek paths give it, for a
    // driver of that step alone. Demux owner.
    void runContainerStep(const std::function<void(ContainerStepHost&)>& step);

    // ===== Prefetch and keep-alive workers ==================================================
    // (the policies in DemuxerPrefetch.cpp; the workers are DemuxWorkers', their
    // bodies in ScrubPrefetchWorker.cpp, IndexPrefetchWorker.cpp,
    // KeepAliveWorker.cpp.) Background readers that warm the operating
    // system's (or the server's) cache ahead of need through their own
    // duplicate descriptor and throw the bytes away; playback never waits for
    // them and never depends on them. Each is one auxiliary worker place.
    // Threads: the policies that read the format context (prefetchSeekNeighborhood,
    // warmNextKeyframeClusters, prefetchSequentialAhead, prefetchIndexRegionAsync,
    // startVolumeKeepAliveIfNeeded) belong to the demux owner; submissions,
    // preemptions, deferrals and the statistics are safe from any thread.
    // Up to two byte ranges (more are ignored); false when no worker exists.
    bool submitScrubRanges(const ScrubPrefetchRange* ranges, int count);
    // Drops the queued scrub job; the job in flight sees the new generation and ends.
    void preemptScrubTasks() override;
    // Remote volumes: reads `bytes` ahead of the current position (2 MiB on).
    void prefetchSequentialAhead(std::int64_t bytes);
    // Remote volumes: warms up to two keyframe positions at least 15 s apart;
    // the index to continue from, or -1 when there is nothing more to warm.
    int warmNextKeyframeClusters(int startIndex, std::int64_t* lastWarmUs);
    // Prefetches the keyframes around `count` times from targetUs (timeline
    // microseconds) stepUs apart; true when something was submitted.
    bool prefetchSeekNeighborhood(std::int64_t targetUs, int count, std::int64_t stepUs, bool forward);
    // Once per open: the Matroska Cues (or the tail of MPEG-TS/PS and Matroska
    // files) of sources of 32 MiB or more, read at idle I/O priority.
    void prefetchIndexRegionAsync();
    // The first call after an open stops the index prefetch for the rest of it.
    void preemptIndexPrefetch() override;
    // An unfinished index prefetch stops and may start again later.
    void deferIndexPrefetch() override;
    bool indexPrefetchClaimed() const { return workers_.indexPrefetchClaimed(); }
    bool indexPrefetchPreempted() const { return workers_.indexPrefetchPreempted(); }
    // While a file of a network volume is open: "qx.demux.keepalive" reads 4 KiB
    // whenever the demuxer did no I/O for one period. Once per open.
    void startVolumeKeepAliveIfNeeded();
    // What the workers did since the demuxer was made (any thread).
    PrefetchStats prefetchStats() const override { return workers_.stats(); }
    // The scrub job submitted last (ranges empty for a time target).
    ScrubSubmission lastScrubSubmission() const;

public:
    // What the core reads after a read.
    bool lastPacketDiscarded() const { return delivery_.lastDiscarded; }
    bool lastPacketZero() const { return delivery_.lastZero; }
    bool videoIsolated() const override { return discard_.videoIsolated; }
    bool endOfStream() const { return endOfStream_.load(std::memory_order_acquire); }
    std::int64_t failedReadEnd() const { return readFailure_.end; }
    bool failedReadConsumed() const { return readFailure_.consumed; }
    std::int64_t deliveryPos() const override { return delivery_.pos; }
    std::int64_t lastDeliveredUs() const override { return delivery_.lastUs; }
    std::int64_t maxContentEnd() const { return delivery_.maxContentEnd; }
    bool truncationEvidence() const { return eof_.truncationEvidence; }
    // The player core's audio thread: the byte position of an audio packet that failed to decode.
    void notePendingFlacLacingPos(std::int64_t pos) override { pendingFlacLacingPos_.store(pos); }

    // ===== Content map of files with missing stretches ==================================
    // (the map, the scans and the job are DemuxContentScans'; the steps that
    // move the format context are in DemuxerContentSeek.cpp.)
    // The background scan job waiting for the player core (any thread): the
    // core tests contentScanJobPending() and then takes the job.
    bool contentScanJobPending() const override { return content_.jobPending(); }
    std::shared_ptr<MkvContentScanJob> takeMkvContentScanJob() override { return content_.takeJob(); }
    // Monotonic µs at which the current search for content began; 0 none (any thread).
    std::int64_t contentSearchStartUs() const override { return content_.searchStartUs(); }
    // The last snapped seek target (timeline µs), -1 none; the core resets it after each seek.
    std::int64_t snappedTargetUs() const { return content_.snappedTargetUs; }
    // Demux owner: where the last seek landed instead of its target, when no
    // content follows the target anywhere in the file (a tail never written):
    // the start of the last stretch before the gap (timeline µs; -1 none).
    // Reset by the call.
    std::int64_t takeSeekNoContentLandingUs() { return std::exchange(content_.noContentLandingUs, -1); }
    // Demux owner: the demuxer's content map (null before preparation), for diagnostics and tests.
    std::shared_ptr<const qxresil::MkvContentMap> contentMap() const { return content_.map(); }
    int sampleEofRetries() const { return eof_.sampleRetries; }
    int skippedSamples() const { return eof_.skippedSamples; }

    // ===== Read-time recovery: the entry points the packet reader's checks call ========
    // Every routine here runs on the demux owner's thread inside readPacket,
    // declines (false) with recovery off, after an abort or without a format
    // context, and bounds its own work. True means the source was repaired
    // (patches installed and delivery replayed, or the context reopened in
    // place): the caller reads again through rereadAfterRecovery.
    //
    // Generic repairs (DemuxerReadRecovery.cpp):
    // A read error (AVERROR_INVALIDDATA or AVERROR(EAGAIN)) of Ogg or Matroska
    // after something was delivered: region recovery of the unreadable bytes.
    bool attemptReadErrorRecovery(int err, std::int64_t errorPos, std::int64_t currentPos);
    // Plans and installs a repair of [from, to); at most 64 regions per
    // source, never one overlapping a region already tried.
    bool recoverRegion(std::int64_t from, std::int64_t to, const std::string& reason) override;
    void setPlanNote(const std::string& note) override;
    qxresil::OverlayStamp overlayStamp() const override;
    bool readRepairHeld() const override;
    std::int64_t deliveredFront() const override;
    // Whether bytes skipped between two delivered packets are legal data.
    bool gapIsLegalSkippedData(std::int64_t from, std::int64_t to);
    // A Matroska video track that cannot be demuxed while its audio can: the
    // track is discarded and the audio plays alone. Once per source (the
    // family's step, MkvRecovery::isolateVideoTrack).
    bool attemptVideoTrackIsolation();
    // MP4 family: the NAL length chain watch of the selected video stream is
    // the family's (Mp4Recovery::watchNalChain); a seek ends its run.
    // MPEG-PS: the program-stream pack chain is walked with qx::scanPackChain
    // (demux/PackChain.hpp) and a broken PES length goes to the family's
    // TsPsRecovery::askPesLength.
    //
    // Every repair is asked through repairs_ (RepairCalls), the registry's
    // slot named at the call; the repairs with per-source budgets through
    // their family's recovery object, which counts them.
    const RepairCalls& repairCalls() const { return repairs_; }

    // Per-source counts of the read-time repairs (reset at open, kept by a
    // reopen in place).
    struct ReadRecoveryCounters {
        int regionAttempts = 0;
        // Early ends of file that passed the distance and once-per-front rules.
        int earlyEofAttempts = 0;
    };
    const ReadRecoveryCounters& readRecoveryCounters() const { return readRecovery_.counters; }
    // What the repair planners' file readers read since the open (reads,
    // bytes), counted in every build so tests can hold the open's reads down.
    std::uint64_t plannerReads() const { return plan_.counters.reads.load(std::memory_order_relaxed); }
    std::uint64_t plannerBytes() const { return plan_.counters.bytes.load(std::memory_order_relaxed); }

    // ===== Container recovery services for the player core =====================
    // Evidence the decode and audio threads ask for about damaged stretches
    // (any thread): the MPEG-TS family's scans (TsEvidenceScans states what
    // each answers and how it reads), given the current local I/O.
    bool tsRangeHasZeroFill(std::int64_t start, std::int64_t end) override;
    std::int64_t tsPcrDeltaUs(std::int32_t streamIndex, std::int64_t posA, std::int64_t posB) override;
    // Demux owner: the sample number at the end of the last complete frame of
    // a FLAC input, given its 34-byte STREAMINFO; false when none is found
    // (the raw audio family's step, RawAudioRecovery::flacLastFrameEndSample).
    bool flacLastFrameEndSample(const std::uint8_t* streamInfo, std::size_t len, std::uint64_t* outSample);

    // ===== Planner readers and plan I/O accounting (DemuxerPlannerReaders.cpp) ==========
    // Each runs fn over a positional reader and the file size and answers
    // false when the planner's result must not be used (aborted, changed on
    // disk, unreadable). On the open thread they read the descriptor
    // directly; elsewhere through the local I/O's abandonable path.
    using ReaderCallback = std::function<void(const PositionalReader&, std::int64_t)>;
    // withFileReader with the installed patches laid over (as at the call).
    bool withPatchedFileReader(const ReaderCallback& fn) override;
    // The reader of the read path's own checks (counted apart from planning).
    bool withLocalReader(const ReaderCallback& fn) override;
    bool withPatchedLocalReader(const ReaderCallback& fn) override;
    static void noteIORead(PlanIOCounters& counters, std::int64_t bytes, std::int64_t micros) {
        counters.count(bytes, micros);
    }

    // ===== Delivery bookkeeping, replay and recovery events (DemuxerReplay.cpp) =========
    // The earliest last-delivered time of the selected video and audio streams
    // (streams discarded entirely skipped), else of any stream, else the last
    // delivered time; -1 when nothing was delivered.
    std::int64_t recoverySeekTargetUs() const override;
    // Restarts delivery from targetUs after patches were installed: 1 when the
    // seek failed (nothing armed), 2 when delivery restarts, the packets the
    // player already had then flagged discardable.
    int replayFromRecoveryTarget(std::int64_t targetUs, const std::string& reason) override;
    // A byte position as a time by the file's average rate; -1 when unknown.
    std::int64_t byteToUsGuess(std::int64_t pos) const override;
    // The duration the player was told, and a longer one a reopen found that
    // the next recovery event hands on (-1 none).
    std::int64_t knownDurationUs() const { return durationUs_.load(); }
    std::int64_t deliveryFrontPos() const { return delivery_.pos; }

    // ===== Candidate reopen in place (DemuxerReopenInPlace.cpp) ===========================
    // Reopens the source over the live patches plus `patches` and swaps the
    // new context in only when it keeps the streams the player uses and (with
    // a target, -1 = the recovery target) seeks back to the delivery front;
    // otherwise everything is rolled back and reads go on as before. True
    // when swapped in.
    bool reopenInPlace(const qxresil::PatchList& patches, bool ignoreFlvPrevTag, const std::string& label,
                       bool selectedStreamsOnly, bool skipStreamComparison, std::int64_t targetUs = -1,
                       bool probeWithDeadline = false, bool dropRedeliveredPacket = false) override;

private:
    // ===== The demuxer's own steps, called only from its Demuxer*.cpp files =============
    // The open pipeline (DemuxerOpen*.cpp).
    int recheckWeakProbe(const std::string& path, std::int64_t skipInitialBytes, std::int64_t formatProbeSize);
    void resetRecoverySessionState();
    // A container taken for a raw stream: rebuilds its signature over the
    // patches in force and keeps the reopen when it opens as a container.
    bool tryFixedHeaderReopenAfterMisdetect(const std::string& path);
    int reopenForOpenPlanner(const std::string& path, const qxresil::PatchList& patches, bool analyze);
    // The source I/O.
    bool attachLocalIO(const std::string& path, std::shared_ptr<LocalFileIO> previous);
    void detachLocalIO();
    // Drops libavformat's buffered bytes and reads them again from the same
    // position (so bytes under new patches are seen, never skipped). Demux owner.
    void invalidateAvioBuffer();
    // The plan log and the planners' I/O accounting.
    void planLog(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    std::string planItem(const PlanMark& mark, const char* label);
    PlanMark planMark() const;
    // Reads through io's abandonable path: -22 for bad ranges, 0 for a zero
    // length, AVERROR_EXIT once io closes or aborts; reads up to 32 KiB come
    // from io's two 64 KiB windows. Keeps io alive. Counts when given counters.
    static PositionalReader abandonableReader(std::shared_ptr<LocalFileIO> io, PlanIOCounters* counters);
    // Demux owner: the byte-to-time map of the selected video stream's index.
    void captureByteTimeMap();
    std::uint64_t streamCodecSig() const;
    // The read path (DemuxerRead*.cpp).
    int readFrameGrowthAware(AVPacket* pkt);
    int readFrameRawGrowthAware(AVPacket* pkt);
    int readFrameDoviJoined(AVPacket* pkt);
    // After a repair replaced the source view: read again; true when that read
    // ended the call (out = 0 at end of file, or the error).
    bool rereadAfterRecovery(AVPacket* pkt, int& out);
    int markEof();
    bool growthActive() const;
    void dropSeekPushback() override;
    // What the region planner is told of the source for [from, to).
    RegionQuery regionQuery(std::int64_t from, std::int64_t to) const;
    // An end of file at least max(64 KiB, size / 20) before the file's end.
    bool attemptEarlyEofRecovery();
    // The local I/O's delivery watch: the transport stream and ASF checks that
    // judge the delivered bytes as they pass (on the thread driving the context).
    void watchDelivery(std::int64_t offset, const std::uint8_t* data, int length);
    // Starts the scrub worker "qx.demux.scrub-prefetch" when none exists.
    void ensureScrubWorker();
    // A time target (on the container's timeline, origin included) for the
    // worker's private shadow context; false when no worker exists.
    bool submitScrubTimeTarget(std::int64_t targetUs, bool forward);
    // The content map (DemuxerContentMap.cpp; the map and its job are
    // DemuxContentScans'): scans [from, to) of the open file into the map
    // (false when the map does not apply or the scan was aborted), derives
    // index entries and cut ranges from it and hands them on, and cancels
    // the background scan job. Demux owner.
    bool mkvContentScan(std::int64_t from, std::int64_t to, bool stopAtFirstIsland, const std::function<bool()>* abort,
                        const char* label);
    void mkvContentPublish();
    void mkvContentCancelJob();

    // Open pipeline pieces.
    bool runOpenFailureRounds(const std::string& path);
    void storeFormatFlags();
    // Each container family's open-time checks (its runOpenChecks).
    void runOpenTimeChecks(bool analyze);
    void clearAnalysisCache() { analysis_.cached = false; }
    // Stream table (DemuxerStreamTable.cpp).
    void rebuildStreamTable();
    void resetContainerRecoveryState();

    // Input.
    AVFormatContext* ctx_ = nullptr;
    std::string path_;
    std::string formatName_;
    // The container family of the open input.
    ContainerFormat format_;

    // The source I/O: the local I/O and its I/O context, the abort, the
    // open thread, the flush another thread asked for, and growth following.
    DemuxSourceIO source_;
    // The scrub prefetch, index prefetch and keep-alive workers and their quota.
    DemuxWorkers workers_{source_.abortFlag()};
    // No two threads inside the owner's entries at once (checked in every build).
    OwnerCallGate ownerGate_;
    // Called first by every owner operation, inside its OwnerCallGate::Scope:
    // records the owner's thread and makes a flush another thread asked for.
    void enterOwnerCall();
    // The owner's own view of the current local I/O (DemuxSourceIO::owned).
    const std::shared_ptr<LocalFileIO>& ownerIO() const { return source_.owned(); }
    void noteDeliveredForGrowth(std::size_t stream, std::int64_t us) { source_.noteDelivered(stream, us); }
    // Reopens the grown file in place and resumes after what was delivered.
    bool reopenGrownInput();
    // One reopen of the grown file at `state` (position and size for the
    // log): 1 reopened, 0 failed (counted, for the retry delay), AVERROR_EXIT aborted.
    int refreshGrownStructure(const DemuxSourceIO::StructuralRefresh& state, std::int64_t position,
                              std::int64_t size);

    // Stream table.
    int videoIndex_ = -1, audioIndex_ = -1, subtitleIndex_ = -1;
    std::atomic<std::int64_t> durationUs_{0};
    std::int64_t timelineOriginUs_ = 0;
    std::set<int> excludedVideoStreams_;
    DemuxerAnalysis analysis_;
    std::atomic<bool> endOfStream_{false};  // release on end of file; other threads read it

    DemuxerOpenOutcome opened_;

    // Recovery session.
    bool resilient_ = true;
    mutable platform::Mutex eventsMutex_;
    std::vector<RecoveryEvent> events_ GUARDED_BY(eventsMutex_);
    std::atomic<bool> eventsPending_{false};
    std::int64_t pendingRecoveryTimeUs_ = -1;
    RetiredContexts retired_;
    PlanLogState plan_;
    // The repairs, as registered when the demuxer was made, asked under the recovery switch.
    RepairCalls repairs_{*this, resilient_};
    std::vector<OpenRecoveryPlanner> addedOpenPlanners_;

    // Seeking (demux owner; per media session).
    void resetSeekSessionState();
    // Content-map seeking (DemuxerContentSeek.cpp): a target in a stretch
    // without content moves to the nearest usable island (true: absUs replaced).
    bool mkvContentSnapSeek(std::int64_t& absUs, const std::function<bool()>& cancel);
    void contentMapLandingChecks(std::int64_t absUs, bool forward);
    // A landing in noise with no content after it: lands on the last stretch
    // before the gap instead and records it (true: repositioned there).
    bool landBeforeTrailingGap(std::int64_t absUs, const std::function<bool()>& cancel);
    // The read-time repairs wait this long after an open or a seek (readRepairHeld).
    static constexpr std::int64_t kReadRepairHoldUs = 300000;
    // Uptime until which the read-time repairs hold off (readRepairHeld).
    std::int64_t readRepairHoldUntilUs_ = 0;

    // Read path.
    std::deque<AVPacket*> seekPushback_;
    bool resyncAvio_ = false;
    // Dolby Vision dual-layer joining; configured by every stream-table
    // rebuild, emptied with everything else read ahead.
    DoviElJoiner doviJoiner_;
    // ===== Stream table, analysis and selection (private) =================================
    void buildStreamInfo(const AVStream* stream);
    void selectStreams();
    // Dual-layer set-up of a rebuild: pairs enhancement streams with their
    // base streams (dispositions, base parameters) and returns the base-of
    // map; then configures the joiner for the selected video.
    std::vector<int> pairDoviLayers();
    void configureDoviJoiner(const std::vector<int>& enhancementOf);
    void computeTimelineOrigin();
    std::vector<StreamInfo> streams_;
    // The alternate video streams and the MPEG-TS PCR identities, published
    // for other threads (each under its own lock).
    AltVideoPublication altVideo_;
    TsPcrPublication tsPcr_;

    // ===== Packet reading (private; demux owner only) =====================================
    int endOfFileStages(AVPacket* pkt, int result, bool& ended);
    int sampleLevelRetry(AVPacket* pkt, int result);
    // The container families' steps ask the rest through ContainerStepHost.
    const ContainerFormat& containerFormat() const override { return format_; }
    const std::function<bool()>& abortTest() const override { return source_.abortTest(); }
    bool withStoredFileReader(const ReaderCallback& fn) override { return withFileReader(path_, fn, false); }
    void noteVideoIsolated() override;
    int readAsDelivered(AVPacket* pkt) override;
    int joinedEnhancementStream() const override { return joiningConfigured() ? doviJoiner_.enhancementIndex : -1; }
    bool tsRapScanAllowed() const override { return !content_.tsRap.retired && !content_.tsRap.off; }
    void retireTsRapScan() override { content_.tsRap.retired = true; }
    // The open-time checks' accounting (the plan summary), the MP4 probe's
    // finding, and the repair of an MP4 that opened without a video or audio
    // stream (the open-failure planners' plan on top of the patches in force).
    void runOpenCheck(const char* label, const std::function<void()>& check) override;
    void noteFragmentedMp4() override { format_.fragmentedMp4 = true; }
    bool tryNoPlayableTrackReopen(bool analyze) override;
    int readErrorPath(AVPacket* pkt, int result, std::int64_t readStart, bool& ended);
    int deliver(AVPacket* pkt);
    void resetReadPathState();
    std::int64_t ioPosition() const override;
    LocalFileIO* readSource() const override { return ownerIO().get(); }
    bool joiningConfigured() const { return doviJoiner_.baseIndex >= 0; }
    int readDoviJoinedQueued(AVPacket* pkt, bool& changed);
    // The read path's content-map steps (DemuxerContentMap.cpp, DemuxerContentSeek.cpp).
    void mkvContentMergeJob();
    bool mkvContentPrepare();
    bool mkvContentJumpAfterCut(AVPacket* pkt, int& result);
    bool mp4PacketGarbage(const AVPacket* pkt) const;
    int growthRefreshOnStructuralEof();
    // Truncation evidence at the final end of file (DemuxerTruncationEvidence.cpp).
    void noteTruncationEvidenceAtEof();
    // Whether the open file is still the same unchanged file; a stuck check
    // is abandoned at the next abort (answer false).
    bool evidenceSourceUnchanged() override;
    void releaseLaneScratch();
    // Read-time repair triggers over a delivered packet; true when a replay ended the call (out).
    bool runReadTimeRepairTriggers(AVPacket* pkt, int& out);
    // An audio packet that failed to decode (the player core's audio thread); -1 none.
    std::atomic<std::int64_t> pendingFlacLacingPos_{-1};

    // The AV1 Annex B tail drain, its step and state.
    AnnexBTailDrain annexB_;
    DemuxerReadFailure readFailure_;
    DeliveryBookkeeping delivery_;
    StreamDiscardPlan discard_;
    // Read-time recovery state of the source (reset at open).
    struct ReadRecoveryState {
        ReadRecoveryCounters counters;
        std::vector<std::pair<std::int64_t, std::int64_t>> attemptedRegions;  // at most 256
        std::int64_t earlyEofFront = -1;
        int legalGapNotices = 0;
        // The container families' state, one object each.
        AsfRecovery asf;
        RawAudioRecovery rawAudio;
        Mp4Recovery mp4;
        MkvRecovery mkv;
        ChunkedRecovery chunked;
        TsPsRecovery tsPs;
    };
    ReadRecoveryState readRecovery_;
    void resetReadRecoveryState() { readRecovery_ = ReadRecoveryState{}; }
    // The repairs reach their families' state of the open file (reset at
    // open) through RecoveryHost; tests through readRecoveryForTesting. The
    // Matroska FLAC tracks are read from the Tracks element once per open
    // file (the family's step, MkvRecovery::loadFlacTracks).
    qxresil::AsfRepairState& asfRepairState() override { return readRecovery_.asf.repairs; }
    qxresil::RawAudioRepairState& rawAudioRepairState() override { return readRecovery_.rawAudio.frames; }
    qxresil::Mp4RepairState& mp4RepairState() override { return readRecovery_.mp4.repairs; }
    qxresil::MkvFlacRepairState& mkvFlacRepairState() override { return readRecovery_.mkv.flacLacing; }
    bool loadMkvFlacTracks() override { return readRecovery_.mkv.loadFlacTracks(*this); }
    qxresil::FlvRepairState& flvRepairState() override { return readRecovery_.chunked.flv; }
    qxresil::TsRecoveryLaneState& tsLaneState() override { return readRecovery_.tsPs.lanes; }

public:
    // Tests: the read-time recovery state of the open file, the container
    // families' objects among it.
    ReadRecoveryState& readRecoveryForTesting() { return readRecovery_; }

private:
    EndOfFileChecks eof_;
    // The content scans: the map, its scan job and hand-off, the read path's
    // cursors over it (DemuxContentScans states what crosses threads).
    DemuxContentScans content_;
    // Runs a callback over the open file's stored bytes (withFileReader on path_).
    DemuxContentScans::FileReaderRun storedFileReader();
    void resetContentMapState();
    void mkvContentStartJob();
    // The stream content-map positioning uses: the selected video, else audio; -1 none.
    int contentPositioningStream() const;
    bool contentMapApplies() const;
    bool mkvContentSeekToCluster(std::int64_t pos, std::int64_t ticks);
    std::int64_t estimateBytePos(std::int64_t ticks) const;
};

}  // namespace qx
