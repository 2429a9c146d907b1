// qx::VideoPipeline: the session's video side as one component. It owns the
// video packet queue, the frame queue with its share of the process's frame
// budget, the video decoder, the decode thread and the thread's sleep, which
// runs the decode loop (DecodeThread.hpp, DecodeThread.cpp) over that state
// and routes its pictures into the frame queue (FrameRouting.hpp).
//
// Threads: built and reset on the main thread or by a session start (under
// the core's lifecycle lock, before any pipeline thread exists). The decoder
// belongs to the open queue while a preparation builds it, then to the decode
// thread from `start` until `stop` joins it (every entry checks the decode
// thread's hold); the main thread reads only the backend it publishes. The packet queue is the demux
// thread's way in, the frame queue the render tick's way out; seeks and stops
// drain both on the main thread, where the presentation record lives too. wake() may be called from any thread: the
// mutex guards no data, it only orders a signal against the loop's sleep.
#pragma once

#include "core/queues/BoundedQueue.hpp"
#include "core/queues/QueueRecords.hpp"
#include "core/status/DamageEvidence.hpp"
#include "core/status/DecodeReports.hpp"
#include "core/threads/CoreComponents.hpp"
#include "core/threads/DecodeThread.hpp"
#include "core/threads/DecoderFallbackLane.hpp"
#include "core/threads/DecoderRebuild.hpp"
#include "core/threads/FramePresentation.hpp"
#include "core/threads/FrameRouting.hpp"
#include "core/threads/GopReadback.hpp"
#include "core/threads/PacketRepair.hpp"
#include "core/threads/SharedSignals.hpp"
#include "core/threads/ThreadOwner.hpp"
#include "core/tracks/TrackLists.hpp"
#include "platform/Qos.hpp"
#include "platform/ThreadSafety.hpp"

extern "C" {
#include <libavutil/rational.h>
}

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qx {

// What the render tick's frame selection asks of the rest of the core (main thread).
class SteadySelectionClient {
public:
    // The head frame lies too far ahead of the clock: true when the clock
    // jumped to it (the frame is then due and judged again).
    virtual bool reanchorClockToQueueHead(std::int64_t headPtsUs, std::int64_t clockUs, std::int64_t generation) = 0;
    // A frame reached the current seek's display target (which it clears).
    virtual void seekDisplayTargetReached(std::int64_t ptsUs) = 0;
    // An earlier candidate was replaced by a later due frame and is never shown.
    virtual void lateFrameDropped(std::int64_t droppedPtsUs, std::int64_t takenPtsUs, std::int64_t presentUs,
                                  std::size_t queued) = 0;
    // A synthetic frame was taken off the queue and is never shown (dropped
    // or replaced): frame interpolation counts it.
    virtual void syntheticFrameDropped() {}

protected:
    ~SteadySelectionClient() = default;
};

// What a queued picture asks of the coordinator (main thread; the pipeline
// posts one attempt at a time of each kind).
class QueuedPictureClient {
public:
    // The session's first picture is queued: it goes on screen now.
    virtual void tryPresentFirstFrame() = 0;
    // A pending seek's picture is queued: it shows as the seek's preview.
    virtual void tryPresentSeekFrame() = 0;

protected:
    ~QueuedPictureClient() = default;
};

// What the decode thread's decoder replacements tell the coordinator, posted
// to the main thread. What the decode thread reports while it decodes goes to
// the media status instead (DecodeReports.hpp), on the decode thread.
class DecoderEventsClient {
public:
    // Main thread: the pipeline replaced its decoder during the given open
    // (its name and backend are published on the pipeline).
    virtual void decoderReplaced(std::int64_t openGeneration) = 0;
    // Main thread: the decoder cannot use this stream's required Dolby Vision
    // metadata (packet of the given seek generation); the session fails.
    virtual void doviMetadataUnsupported(std::int64_t openGeneration, std::int64_t packetGeneration) = 0;

protected:
    ~DecoderEventsClient() = default;
};

class VideoPipeline {
public:
    VideoPipeline(std::uint32_t logId, SharedSignals& signals, std::size_t initialPacketCapacity,
                  std::size_t initialFrameCapacity);
    // Gives the frame queue's budget back.
    ~VideoPipeline();
    VideoPipeline(const VideoPipeline&) = delete;
    VideoPipeline& operator=(const VideoPipeline&) = delete;

    // Frame interpolation's state as a replacement hardware-path decoder
    // needs it: the committed mode is on (the decoder's interpolation scan
    // runs, unless coded interlacing was seen), coded interlacing was seen
    // (the decoder deinterlaces from its first picture).
    struct ReplacementScan {
        bool interpolationOn = false;
        bool codedInterlacedSeen = false;
    };
    // What one session's decode thread decodes.
    struct SessionStart {
        AVRational timeBase{1, 1000000};
        const std::atomic<bool>* demuxAtEof = nullptr;  // the demux thread's end of file
        // Told on the main thread after a picture was queued while the first
        // picture or a seek's is pending; lives as long as keepAlive (null: none told).
        QueuedPictureClient* pictures = nullptr;
        // Told about decoder replacements on the main thread (null: none).
        DecoderEventsClient* events = nullptr;
        // Told on this thread about log lines, damage and undecodable tracks
        // (null: none); lives as long as keepAlive.
        DecodeReports* reports = nullptr;
        std::shared_ptr<void> keepAlive;  // held by the thread for its whole run
        // Replacement decoders: where they come from and how the session's was
        // set up (no factory or no codec parameters: the decoder is never replaced).
        std::shared_ptr<CoreComponents> components;
        CodecParPtr codecPar;  // the session's own copy; a rebuild replaces its extradata
        int rgbMatrix = 2;     // the prepared colour space for RGB sources
        bool previewMode = false;
        // Frame interpolation's routing hook (FrameRoutingEnv::interpolation)
        // and its mode changes: whether one waits to be applied (read under
        // the loop's sleep), and applying it. All empty or all set.
        std::function<bool(DecodedFrame&, std::uint8_t, bool)> interpolation;
        std::function<bool()> interpolationResetPending;
        std::function<void()> applyInterpolationReset;
        // The stream's last picture was routed (the end-of-stream drain is
        // complete): no pair follows it, and frames interpolation handed back go again.
        std::function<void()> interpolationStreamEnded;
        // What a replacement hardware-path decoder is told, as the first one
        // was (decode thread; empty: interpolation off, no coded interlacing).
        std::function<ReplacementScan()> replacementScan;
        // The GOP readback: the container (1 MP4 family, 2 Matroska, 0 none),
        // the timeline origin in video ticks the demuxer takes off packet
        // times, and the source view of the open file (empty: no readback).
        int readbackContainer = 0;
        std::int64_t readbackOriginTicks = 0;
        std::function<ReadSourceView()> captureSourceView;
        // The packet checks: the codec and the packets' framing (the dry run
        // is the session's, given at its reset).
        PacketRepair::Setup repair;
        // Every picture's time becomes the previous one's plus this (0: the
        // decoded times stand); the first after a flush keeps its own.
        // For streams whose times are in decode order (a broken reorder).
        std::int64_t restampIntervalUs = 0;
        // The timeline epoch mapping's view of the session (VideoTimeline.hpp).
        struct TimelineEpochSource {
            std::int64_t frameIntervalUs = 0;
            bool mpegTs = false;  // forward jumps are mapped only here
            // The reading side's evidence for the video stream and its furthest
            // demuxed byte (null: unknown).
            epoch::TsEvidence ts;
            std::function<std::int64_t()> lastDemuxedPos;
            // The decode thread established an offset (null: nobody told).
            std::function<void(std::int64_t offsetUs)> established;
        };
        TimelineEpochSource timelineEpoch;
    };

    // Session start (before the threads exist): the counter, the warm-up
    // mark, the thread's scheduling class (from QX_SW_QOS) and the fallback
    // lane (nothing kept in a dry run).
    void resetForSession(bool dryRun = false);
    // Session start: starts the decode thread, which takes the decoder over.
    // Needs a decoder and the demux thread's end-of-file flag.
    void start(SessionStart session);
    // Once the running flag fell, the waiters were woken and the queues
    // closed: joins the thread and takes the decoder back.
    void stop();

    // --- the decoder (open queue while preparing; the decode thread while the session runs) ---
    // Each entry checks the decode thread's hold while it runs.
    void adoptDecoder(std::unique_ptr<CoreVideoDecoder> decoder) {
        owner_.check("VideoPipeline::adoptDecoder");
        decoder_ = std::move(decoder);
        publishDecoder();
    }
    CoreVideoDecoder* decoder() const {
        owner_.check("VideoPipeline::decoder");
        return decoder_.get();
    }
    // Decode thread: the decoder's interpolation scan, over the session's codec parameters.
    void setDecoderInterpolationScan(bool enabled) {
        owner_.check("VideoPipeline::setDecoderInterpolationScan");
        if (decoder_) decoder_->setInterpolationScanEnabled(enabled, codecPar_.get());
    }
    bool decoderIsHardwareDecoding() const {
        owner_.check("VideoPipeline::decoderIsHardwareDecoding");
        return decoder_ && decoder_->isHardwareDecoding();
    }
    // The current decoder's decodingBackend() (-1: none) and name, published
    // for any thread whenever the open or the decode thread sets a decoder.
    int decoderBackend() const { return backend_.load(std::memory_order_acquire); }
    std::string decoderName() const EXCLUDES(nameMtx_);
    // Shuts the decoder down; it stays until released (the next preparation).
    void shutdownDecoder() {
        owner_.check("VideoPipeline::shutdownDecoder");
        if (decoder_) decoder_->shutdown();
    }
    void shutdownAndReleaseDecoder() {
        shutdownDecoder();
        decoder_.reset();
        publishDecoder();
    }
    // Open queue: the hardware decoder's warm-up key of this open's stream.
    void setWarmUpKey(std::uint64_t key) {
        owner_.check("VideoPipeline::setWarmUpKey");
        warmUpKey_ = key;
    }
    std::uint64_t warmUpKey() const { return warmUpKey_; }

    // --- queues -----------------------------------------------------------------------------
    BoundedQueue<TaggedPacket>& packets() { return packets_; }
    const BoundedQueue<TaggedPacket>& packets() const { return packets_; }
    BoundedQueue<DecodedFrame>& frames() { return frames_; }
    const BoundedQueue<DecodedFrame>& frames() const { return frames_; }
    // Session start: sizes the frame queue within the process's frame budget
    // (bytes per frame of this stream), in place (the render tick may hold a
    // reference to it, and it is empty between sessions); true when its
    // capacity changed to what was granted.
    bool sizeFramesWithinBudget(int wanted, std::int64_t bytesPerFrame, int minimum);
    // Stop: the frame queue's share of the budget goes back.
    void releaseFrameBudget();

    // Wakes the decode thread waiting for packets or a seek's signals (any thread).
    void wake() EXCLUDES(mtx_);
    // Wakes it without ordering against its sleep (the demux thread's push of
    // a packet into a non-empty queue: the thread is not asleep on an empty one).
    void notifyWithoutLock() { cv_.notifyAll(); }
    // Pictures decoded in this session (any thread).
    std::int64_t decodedFrames() const { return decodedFrames_.load(); }

    // --- the render tick's frame selection (main thread; SteadyFrameSelection.cpp) ---------
    struct SteadySelection {
        std::int64_t generation = 0;  // the seek generation the tick shows
        bool enforceSynthetic = false;  // interpolation state and epoch come with the motion path
        double displayFps = 60.0;       // the display's refresh rate
        bool interpolationOn = false;   // with enforceSynthetic: synthetic frames of another
        std::uint64_t epoch = 0;        // state or epoch are dropped
    };
    // Takes the frame due at presentUs off the head of queue (the frame queue,
    // or the interpolation path's); ownership of its buffer passes to out.
    // Judges the head until it must wait; a later due frame replaces an
    // earlier candidate. presentUs and mediaNowUs move when the clock jumps to
    // a head frame. Reads the seek's display target before each judgement:
    // the frame that reaches it clears it through the client.
    bool selectSteadyFrame(DecodedFrame& out, BoundedQueue<DecodedFrame>& queue, const SteadySelection& in,
                           SteadySelectionClient& client, std::int64_t& presentUs, std::int64_t& mediaNowUs);
    // The display target of the current seek in µs (-1 none): the selection
    // drops frames before it. Written by seeks, the session start, a stop and
    // the frame that reaches it (main thread) and by the demux thread's seek
    // serving; read anywhere.
    void setSeekDisplayTargetUs(std::int64_t us) { seekDisplayTargetUs_.store(us); }
    std::int64_t seekDisplayTargetUs() const { return seekDisplayTargetUs_.load(); }
    // Frames the selection replaced by a later due one (any thread).
    std::int64_t lateDroppedFrames() const { return lateDroppedFrames_.load(); }
    // The same count where it lives, for the interpolation generator's governor.
    const std::atomic<std::int64_t>& lateDroppedFramesValue() const { return lateDroppedFrames_; }
    // A picture or display change waits for the render tick, which draws the
    // due frame, or the picture on screen again when none is due. Requested
    // on the main thread while opening or playing; the tick and the end of
    // the stream clear it.
    void requestRedraw() { redrawRequested_.store(true); }
    bool redrawRequested() const { return redrawRequested_.load(); }
    void clearRedrawRequest() { redrawRequested_.store(false); }

    // Main thread: the presentation record of the given open, made on first
    // need with the renderer and started over when the open generation moved.
    FramePresenter& presenter(const std::shared_ptr<CoreRenderer>& renderer, std::int64_t openGeneration);

    // The fallback lane's counters a session shows (any thread).
    struct LaneCounters {
        std::int64_t switchesToSoftware = 0;  // GOP replays that moved decoding to software
        std::int64_t returnsToHardware = 0;
        std::int64_t rebuilds = 0;            // decoders rebuilt at a key packet
    };
    LaneCounters laneCounters() const {
        return {laneSwitches_.load(), laneReturns_.load(), rebuilds_.load()};
    }
    // The GOP readback's counts in this session and the reason the last one
    // was abandoned (a static text; null: none). Any thread.
    struct ReadbackCounters {
        std::int64_t started = 0;
        std::int64_t handedOver = 0;
        std::int64_t abandoned = 0;
        std::int64_t mirrored = 0;  // packets mirrored into a pending readback
    };
    ReadbackCounters readbackCounters() const {
        return {readbackStarts_.load(), readbackCommits_.load(), readbackAborts_.load(), readbackMirrored_.load()};
    }
    const char* lastReadbackAbortReason() const { return lastReadbackAbort_.load(); }
    // A software candidate decoded nothing in this session (any thread).
    bool softwareCandidateRejected() const { return candidateRejected_.load(); }
    // After a picture was queued outside the decode loop (frame
    // interpolation's motion-frame queue): the same main-thread attempt as
    // for the loop's own pictures. Any thread.
    void wakeMainForQueuedPicture() EXCLUDES(mtx_);

    // Tests, after the stop: what the packet checks did in the last session.
    const PacketRepairCounters& packetRepairCountersForTesting() const { return repair_.counters(); }
    // Tests: the decode thread's hold on the decoder.
    const ThreadOwner& ownerForTesting() const { return owner_; }
    // Tests, before `start`: where the thread's scheduling classes go instead of the thread.
    void setQosHookForTesting(std::function<void(platform::Qos)> hook) { qosHookForTesting_ = std::move(hook); }

private:
    void run(SessionStart session);
    // After each queued picture: one main-thread attempt at a time to show
    // the first picture, else a pending seek's.
    void wakeMainForQueuedPicture(const std::weak_ptr<QueuedPictureClient>& client);

    // --- the decode loop (DecodeThread.cpp; decode thread only) ---------------------------
    // What one run of the loop keeps across its iterations.
    struct DecodeRun {
        AVRational timeBase{1, 1000000};
        const std::atomic<bool>* demuxAtEof = nullptr;
        FrameRoutingEnv routing;
        std::function<bool()> interpolationResetPending;
        std::function<void()> applyInterpolationReset;
        std::function<void()> interpolationStreamEnded;
        std::int64_t lastDecodeTs = -1;
        std::int64_t lastPosition = -1;
        std::int64_t discardBelow = -1;
        std::int64_t holdMark = -1;
        // The timeline mapping's offset and the last decode time and byte
        // position it compares with (times below zero included); every flush
        // clears them.
        std::int64_t epochOffsetUs = 0;
        bool epochHasLast = false;
        std::int64_t epochLastUs = 0;
        std::int64_t epochLastPos = -1;
        std::int64_t restampIntervalUs = 0;
        std::int64_t restampNextPtsUs = -1;  // the next picture's restamped time; every flush clears it
        bool boosted = false;
        int loggedFailures = 0;
        int drainFrames = 0;
    };
    enum class DecodeNext { work, drain, again, leave };
    // Returns when the running flag falls or the packet queue is closed and empty.
    void runDecodeLoop(DecodeRun& run);
    bool generationWanted(std::int64_t generation) const;
    void flushDecoder(DecodeRun& run);
    // One failure of the track (a decoder error, or a damaged packet freed):
    // the streak counts it, the first few are logged.
    void noteDecodeFailure(DecodeRun& run, const char* what, int error, std::int64_t ptsUs);
    void drainOnce(DecodeRun& run);
    void updateSeekPriority(DecodeRun& run);
    DecodeNext waitForWork(DecodeRun& run) EXCLUDES(mtx_);
    void decodeOne(DecodeRun& run, TaggedPacket& record);
    // What the packet checks say of a packet.
    struct PacketScreening {
        bool decode = true;    // the packet goes on to the decoder
        bool intact = true;    // no damage was found (a cut packet is not intact)
        bool recover = false;  // cut on the hardware path: the lane's recovery comes first
    };
    // The packet checks and what a damaged packet's verdict asks for.
    PacketScreening screenPacket(DecodeRun& run, AVPacket& packet, std::int64_t ptsUs, bool key, std::int8_t allZero,
                                 std::int64_t generation);
    // A damaged packet with nothing decodable left, not decoded: counted as
    // the track's failure, and the gap it leaves opens.
    void freeDamagedPacket(DecodeRun& run, std::int64_t ptsUs, bool key);
    // An intact packet while a gap is open: a key frame closes it; any other
    // packet is not decoded, unless the lane recovers the GOP (with it) in
    // software. False when the packet is not to be decoded.
    bool bridgeGap(DecodeRun& run, const AVPacket& pkt, bool key, std::int64_t generation);
    // The timeline epoch mapping of a packet (VideoTimelineEpoch.cpp): may
    // change the run's offset, and adds it to the packet's times.
    void mapTimelineEpoch(DecodeRun& run, AVPacket& pkt, std::int64_t generation, bool decodeOnly, bool behindMark);
    // The decode times of the queued packets of a generation, in queue order.
    std::vector<std::int64_t> queuedDecodeTimes(std::int64_t generation, AVRational timeBase) const;
    // A picture's restamped time, when the session restamps.
    void restamp(DecodeRun& run, DecodedVideoOutput& out);
    // The output filter of a decoded picture; true when it went to routing.
    // The frontier (the fallback lane's) counts decoded times: a restamped
    // session's pictures are told apart by what their decoder gave them.
    bool filterAndRoute(DecodeRun& run, DecodedVideoOutput out, std::int64_t generation);
    // A picture of a decoder being replaced or taking over (a drain, a
    // replay, a readback's hand-over): routed, restamped as every picture
    // is, only when its decoded time lies past the frontier (no picture
    // twice); true when it went on.
    bool routePastFrontier(DecodeRun& run, DecodedVideoOutput out, std::int64_t generation);
    void applyQos(platform::Qos qos);
    void publishDecoder() EXCLUDES(nameMtx_);
    // The decode thread's decoder changed (replaced, or moved by itself):
    // publishes backend and name, and the main thread reports the change from
    // what was published.
    void announceDecoderChange() EXCLUDES(nameMtx_);

    // --- failures and decoder replacement (DecoderReplacement.cpp; decode thread only) ----
    // A packet the decoder failed on (no picture, an error): counting, the
    // Dolby Vision report, the lane's trigger and the rebuild at key packets;
    // a rebuilt decoder's picture of the packet comes back in out.
    void handleDecodeFailure(DecodeRun& run, const AVPacket& pkt, std::int64_t generation, std::int64_t ptsUs,
                             DecodedVideoOutput& out);
    // After a picture came back from the current decoder.
    void noteDecodeSuccess();
    // The session still wants work of this generation (running, current, no flush pending).
    bool replacementStillWanted(std::int64_t generation) const;
    // Replays the kept GOP into a software decoder and switches to it.
    bool switchToSoftwareWithReplay(DecodeRun& run, std::int64_t generation);
    // The lane's recovery after a hardware-path failure or inside a gap: the
    // kept GOP replayed in software (true: it took over, the gap is closed),
    // else a readback of the GOP from the file is started.
    bool recoverOnLane(DecodeRun& run, const AVPacket& pkt, std::int64_t generation);
    // Tries to go back to the hardware path at an intact key packet; true when
    // it decoded the packet itself (its picture, if any, in out).
    bool attemptReturnToHardware(DecodeRun& run, const AVPacket& key, DecodedVideoOutput& out, std::int64_t generation);
    // Empties a decoder being replaced; pictures past the frontier are routed.
    void drainReplaced(DecodeRun& run, CoreVideoDecoder& old, std::int64_t generation);
    // Builds a decoder from the session's codec parameters (or par); null when it does not set up.
    std::unique_ptr<CoreVideoDecoder> makeSoftwareCandidate(const AVCodecParameters* par);
    std::unique_ptr<CoreVideoDecoder> makeHardwareCandidate(const AVCodecParameters* par, const AVPacket& key);
    // Makes candidate the decoder (the old one is shut down) and tells the coordinator.
    void replaceDecoder(std::unique_ptr<CoreVideoDecoder> candidate);
    // Tries a freshly built decoder at a failed key packet.
    void tryRebuild(DecodeRun& run, const AVPacket& key, std::int64_t generation, DecodedVideoOutput& out);
    bool requestAlternateTrack(const std::string& reason);

    // --- the GOP readback (DecoderReplacementReadback.cpp; decode thread only) -------------
    // A packet's identity in the file (its times as the demuxer gave them,
    // the timeline origin added back); an empty identity when it has none.
    PacketIdentity readbackIdentityOf(const AVPacket& pkt) const;
    // Every packet as it comes in, by that identity (at key packets the GOP's
    // key, with the timeline offset in force once the packet was mapped).
    void noteReadbackPacket(const PacketIdentity& identity, bool key);
    // A hardware-path failure in a GOP that was not kept: re-read it from the file.
    void startReadback(const AVPacket& trigger, std::int64_t generation);
    bool readbackValid(std::int64_t generation) const;
    // Top of every iteration while one is pending: hand over, or abandon it.
    void serviceReadback(DecodeRun& run);
    bool commitReadback(DecodeRun& run, std::int64_t generation);
    // A popped record: true when the readback took it (mirrored) or it was
    // put aside behind the packets an abandoned readback gave back.
    bool offerToReadback(TaggedPacket& record);
    bool mirrorIntoReadback(TaggedPacket& record);
    // The packets an abandoned readback gave back, oldest first, then the one put aside.
    bool takeReturnedPacket(TaggedPacket& out);
    void abortReadback(const char* reason);
    // Drops the readback and every packet it holds (a flush, the end of the thread).
    void discardReadbackState();
    // The video timeline's epoch as the decode thread maps its packets: how
    // many times the offset changed, and the offset (µs). The decode thread's own.
    std::pair<std::int64_t, std::int64_t> videoEpoch() const;
    void noteVideoEpochOffset(std::int64_t offsetUs);
    void laneLog(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    const std::uint32_t logId_;
    SharedSignals& signals_;
    BoundedQueue<TaggedPacket> packets_;
    BoundedQueue<DecodedFrame> frames_;
    std::int64_t frameBudgetClaimBytes_ = 0;  // main thread and session start
    std::unique_ptr<CoreVideoDecoder> decoder_;
    std::atomic<int> backend_{-1};            // decoder_'s backend, for the main thread
    mutable platform::Mutex nameMtx_;         // a leaf
    std::string decoderName_ GUARDED_BY(nameMtx_);
    // The decode thread's replacement state: set at start, then the thread's.
    std::shared_ptr<CoreComponents> components_;
    CodecParPtr codecPar_;
    int rgbMatrix_ = 2;
    bool previewMode_ = false;
    DecoderEventsClient* events_ = nullptr;     // valid while the thread runs (it holds the core)
    DecodeReports* reports_ = nullptr;          // valid while the thread runs (it holds the core)
    std::weak_ptr<DecoderEventsClient> eventsWeak_;  // for blocks posted to the main thread
    AVRational timeBase_{1, 1000000};
    SessionStart::TimelineEpochSource epochSource_;  // set at start, then the decode thread's
    std::function<ReplacementScan()> replacementScan_;  // set at start, then the decode thread's
    DecoderFallbackLane lane_;
    PacketRepair repair_;  // set at start, then the decode thread's
    RebuildFailureMemory rebuildMemory_;
    GopReadbackState readback_;
    std::int64_t videoEpochChanges_ = 0;
    std::int64_t videoEpochOffsetUs_ = 0;
    std::atomic<std::int64_t> readbackStarts_{0}, readbackCommits_{0}, readbackAborts_{0}, readbackMirrored_{0};
    std::atomic<const char*> lastReadbackAbort_{nullptr};
    std::int64_t doviReportedGen_ = -1;
    std::atomic<std::int64_t> laneSwitches_{0}, laneReturns_{0}, rebuilds_{0};
    std::atomic<bool> candidateRejected_{false};
    std::uint64_t warmUpKey_ = 0;             // open queue, then the decode thread
    bool warmUpMarked_ = false;               // decode thread
    platform::Qos baseQos_ = platform::Qos::userInitiated;  // session start, then the decode thread
    std::function<void(platform::Qos)> qosHookForTesting_;  // set before start, then the decode thread's
    std::atomic<std::int64_t> decodedFrames_{0};
    // The loop's sleep only; never held across a decoder call.
    platform::Mutex mtx_;
    platform::ConditionVariable cv_;
    // The session's client, set as its decode thread starts.
    std::weak_ptr<QueuedPictureClient> pictures_ GUARDED_BY(mtx_);
    ThreadOwner owner_{"the decode thread"};
    std::thread thread_;
    std::unique_ptr<FramePresenter> presenter_;  // main thread
    std::atomic<std::int64_t> seekDisplayTargetUs_{-1};
    std::atomic<std::int64_t> lateDroppedFrames_{0};
    std::atomic<bool> redrawRequested_{false};
    std::int64_t presenterOpenGeneration_ = -1;  // main thread
    // A first-picture or seek-picture attempt is posted to the main thread.
    std::atomic<bool> firstFrameWakeQueued_{false}, seekFrameWakeQueued_{false};
};

}  // namespace qx
