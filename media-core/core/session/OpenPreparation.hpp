// qx::OpenPreparation: an open's preparation as one component. It owns the
// serial open queue "dev.brimloplayer.open", the owner check of the state a
// preparation builds, the record of what it found (streams, facts, the
// prelude's packets, the decoder's name, the media information's inputs),
// the preparation's steps and the open generation the renderer's output was
// last configured for. The steps open the demuxer, read the stream facts and
// the prelude, make the decoders (OpenPreparationStreams.cpp,
// OpenPreparationDecoders.cpp) and start the first-frame race
// (FirstFrameRace.cpp); the session start they end with is the core's
// (OpenPreparationClient). One open runs at a time, and its result is handed
// to the main thread once.
//
// Threads: `start` and `bind` are called on the main thread. The open queue
// takes the preparation's state over as each preparation begins (the owner
// binds there) and `resetForSession` starts the record over from the open's
// request; the record then belongs to the open queue until the session start,
// which hands the demuxer and the decoders to the pipeline threads (their own
// owner checks). The completion reads the record on the main thread, after
// the preparation ended and before the next one can begin (an open stops the
// session first); from then on the main thread reads it as the session's
// facts, and a stop releases what it still holds. The renderer's configured
// generation is an atomic: the renderer's answer writes it (any thread), a
// stop clears it, every thread that draws reads it.
#pragma once

#include "BrimloPlayerZovudArod/QXPreparedTrackSnapshot.hpp"
#include "core/facts/OpenedMediaFacts.hpp"
#include "core/policies/BitstreamLayoutFromCodec.hpp"
#include "core/policies/EngineErrors.hpp"
#include "core/queues/BoundedQueue.hpp"
#include "core/queues/QueueRecords.hpp"
#include "core/status/MediaInformation.hpp"
#include "core/threads/CoreComponents.hpp"
#include "core/threads/ThreadOwner.hpp"
#include "core/tracks/TrackLists.hpp"
#include "demux/IndexWait.hpp"
#include "platform/DispatchQueue.hpp"
#include "platform/PixelBuffer.hpp"

extern "C" {
#include <libavutil/rational.h>
}

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qx {

class AudioPipeline;
class DemuxPump;
class Demuxer;
class SubtitleFeed;
class VideoPipeline;

// The prelude reads ahead to the first video packet, at most this many packets.
inline constexpr int kPreludeMaxPackets = 128;
// Audio packets of the prelude that go straight into the audio packet queue.
inline constexpr int kPreludeQueuedAudioPackets = 32;

// What a preparation found and made for its session.
struct PreparedOpen {
    std::string path;
    std::vector<int> excludedVideo;
    bool forceSoftware = false;     // this open decodes in software (a reopen asked for it)
    bool restampFrameTimes = false;  // and restamps its frame times one interval apart (a broken reorder)
    std::set<int> retryExcludedVideo;
    double retryStartSec = 0;
    double startSeconds = 0;        // the start this open asked for
    OpenFailureHint openFailureHint = OpenFailureHint::openFailed;
    bool indexWaitKept = false;
    std::shared_ptr<IndexWaitState> indexWaitState;  // kept for the index wait
    std::uint8_t indexWaitVerdict = 0;
    bool containerIsMpegTs = false;
    int laneReadbackContainer = 0;
    int videoStreamIndex = -1, audioStreamIndex = -1, subtitleStreamIndex = -1;
    AVRational videoTimeBase{0, 1};
    CodecParPtr videoParCopy, thumbVideoPar;
    int thumbVideoStreamId = 0;
    BitstreamLayout videoLayout;
    bool videoIsMjpeg = false, videoIsVp9 = false, videoIsVp8 = false, videoIsProres = false;
    // AV1: an intact sequence header (OBU bytes, header byte included) found
    // ahead in the file when the first packet's is damaged, and its frame size.
    std::vector<std::uint8_t> av1SeqCandidate;
    std::int32_t av1SeqCandidateW = 0, av1SeqCandidateH = 0;
    // Lines of the session's resilience log the preparation found: written
    // as the session starts, once its log (and the log's quota) is its own.
    std::vector<std::string> resilienceLogLines;
    // What the main thread reads for the whole session (OpenedMediaFacts.hpp):
    // the completion hands it over as one value.
    OpenedMediaFacts media;
    double duration = 0;
    // The session start's results, which the completion applies on the main
    // thread: where playback begins when the start was folded into the open
    // (0: it was not) and when that start was asked for (its landing's latency
    // counts from there), and what the renderer had committed and failed to draw
    // before the session's threads started (the end of stream and the
    // background scans count the session's own pictures from there).
    struct SessionStartResult {
        double foldedStartSeconds = 0;
        std::int64_t foldedRequestUs = 0;  // uptime the folded start was requested at (0: none)
        std::uint64_t rendererCommittedBase = 0, rendererHardFailBase = 0;
    } started;
    RendererOutputConfig output;
    std::vector<PacketPtr> preludeVideoPkts, preludeAudioOverflow;
    bool preludeSeekDone = false, preludeResumeOnKeyframe = false;
    double preludeStartSeconds = 0;
    std::int64_t audioPacketDurationUs = 0;
    bool videoTrackGivenUp = false;
    bool audioActive = false;
    bool audioFallbackTrackApplied = false;  // another audio stream stood in for the selected one
    bool hardwareLoadedBeforeSetup = false;  // a hardware decoder existed before this open's
    // The Dolby Vision enhancement decoder made beside the set-ups; handed to the video decoder.
    std::shared_ptr<QXDoviEnhancementPreparation> doviEnhancement;
    std::shared_ptr<const QXPreparedTrackSnapshot> trackSnapshot;
    // Every track's material (TrackLists.hpp): filled with the snapshot, then
    // read by the session's threads and track switches.
    PerTrackMaps trackMaps;
    // The video stream's description for the completion (none for audio-only sessions).
    std::optional<MediaInfoInputs> mediaInfo;
};

// Open queue: the prelude. Reads ahead to the first packet of the record's
// video stream (at most kPreludeMaxPackets packets), keeping the video packets
// in the record, the first kPreludeQueuedAudioPackets audio packets in
// audioPackets and the later ones in the record's overflow; notes the audio
// packet duration. Stops as soon as the demuxer isolates the video track: no
// video packet will come, and reading on would only move audio out of the
// session's reach. Answers the packets read.
int readPrelude(Demuxer& demuxer, PreparedOpen& record, BoundedQueue<TaggedPacket>& audioPackets);

// Whether the first-frame race runs for a session.
bool firstFrameRaceAllowed(bool hardwareDecoding, bool raceDisabled, bool hasPreludePacket, double preludeStartSeconds,
                           bool resumeOnKeyframe);

// The demuxer's seek as the open uses it: a timeline target, backward, no
// floor, no abort test, the alignment nudge. Demux owner (the open queue).
int coreDemuxerSeekToUs(Demuxer& demuxer, std::int64_t targetUs, std::int64_t nudgeUs);

// What the preparation asks of the core it prepares a session for.
class OpenPreparationClient {
public:
    // Any thread: whether the open of this generation is still the newest.
    virtual bool openCurrent(std::int64_t generation) const = 0;
    // Any thread: holds the core (and so the preparation) alive for work that
    // outlives a step (the renderer's answer, the first-frame race).
    virtual std::shared_ptr<OpenPreparationClient> retainClient() = 0;
    // Open queue: the audio output, made on first need; null without one.
    virtual std::shared_ptr<CoreAudioOutput> preparationAudioOutput() = 0;
    // Open queue: the user's volume, mute and rate carry over to the output.
    virtual void applyUserAudioSettings(CoreAudioOutput& output) = 0;
    // Open queue: the session start (queue sizes, per-session resets, the
    // pipeline threads); false when refused (the open was overtaken, or the
    // renderer is not configured for it).
    virtual bool startSession(std::int64_t generation, bool audioOnly) = 0;
    // Open queue: a refused session start closes the embedded subtitle track.
    virtual void sessionStartRefused() = 0;
    // Open queue, an audio-only session started in place of the video: the
    // video track counts as given up; missingUntilUs >= 0 records it missing
    // up to there as well.
    virtual void videoTrackGivenUp(std::int64_t missingUntilUs) = 0;
    // Any thread: shows the first-frame race's picture unless the open moved
    // on, a seek revoked it or the renderer is not configured for this open.
    virtual void presentSpeculativeFirstFrame(std::int64_t generation, const platform::PixelBufferRef& frame) = 0;

protected:
    ~OpenPreparationClient() = default;
};

class OpenPreparation {
public:
    OpenPreparation();
    OpenPreparation(const OpenPreparation&) = delete;
    OpenPreparation& operator=(const OpenPreparation&) = delete;

    // What an open asks of its preparation (main thread).
    struct Request {
        std::string path;
        std::vector<int> excludedVideo;
        double startSeconds = 0;
        bool forceSoftware = false;
        bool restampFrameTimes = false;
    };
    // What runs the preparation. `current` tells whether the open is still
    // the newest (any thread); `prepare` runs on the open queue and answers
    // the preparation's code; `complete` receives that code on the main
    // thread, only while the open is still current. Each holds what it needs
    // alive.
    struct Work {
        std::int64_t generation = 0;
        Request request;
        std::function<bool(std::int64_t generation)> current;
        std::function<int()> prepare;
        std::function<void(int code)> complete;
    };

    // What the steps work on, fixed at the core's construction.
    struct Links {
        std::uint32_t logId = 0;
        bool previewMode = false;
        DemuxPump* demux = nullptr;
        VideoPipeline* video = nullptr;
        AudioPipeline* audio = nullptr;
        SubtitleFeed* subtitles = nullptr;
        std::shared_ptr<CoreComponents> components;
        std::shared_ptr<CoreRenderer> renderer;
        OpenPreparationClient* client = nullptr;
    };
    // Main thread, at the core's construction before any open: the steps' links.
    void bind(Links links) { links_ = std::move(links); }

    // Main thread: queues one preparation. On the open queue, unless the open
    // was overtaken by then: the queue takes the state over (the owner check
    // binds), the record starts over from the request, the preparation runs
    // and its code is handed to the main thread once.
    void start(Work work);
    // Open queue, as a preparation begins: the record holds the request and
    // nothing of an earlier open's results.
    void resetForSession(Request request);
    // Main thread, by a stop once the session's threads were joined: the
    // session's codec parameters go (the next preparation's reset would
    // release them too, later).
    void stop();

    // Open queue: the preparation's steps for the record's request, ending
    // with the session start; answers 0 or the failure's code (kPrep*, or the
    // demuxer's). Every step may be overtaken by a newer open or a stop (the
    // open generation moved): then it releases what it made and answers
    // kPrepOvertaken, never reported.
    int prepare(std::int64_t generation);

    // Any thread: the open generation the renderer's output mode was
    // configured for (-1 none).
    std::int64_t rendererConfiguredGeneration() const {
        return rendererConfiguredGeneration_.load(std::memory_order_acquire);
    }
    // Main thread, by a stop under the core's lifecycle lock.
    void forgetRendererConfiguration() { rendererConfiguredGeneration_.store(-1, std::memory_order_release); }

    // The record: the open queue's while it prepares, then the session's facts (see above).
    PreparedOpen& record() { return prepared_; }
    const PreparedOpen& record() const { return prepared_; }
    // Checks that the caller is the open queue running a preparation (every
    // build; where: the calling method).
    void checkOwner(const char* where) const { owner_.checkBound(where); }
    // Tests: the open queue's hold on the preparation's state.
    const ThreadOwner& ownerForTesting() const { return owner_; }

private:
    // The steps (open queue; OpenPreparationStreams.cpp, OpenPreparationDecoders.cpp).
    int prepareAfterStreamFacts(std::int64_t generation);
    int prepareAudioOnlySession(std::int64_t generation);
    // The audio decoder of the selected stream, or of another when it cannot
    // be set up (a FLAC stream's STREAMINFO repaired first when its frames prove it).
    void prepareAudio(std::int64_t generation);
    // The audio streams to try, the selected one first.
    std::vector<int> audioCandidates() const;
    void prepareSubtitle();
    // The video stream's description for the completion (the media status's MediaInfoCapture.hpp).
    void captureMediaInfoInputs();
    bool startSession(std::int64_t generation, bool audioOnly);
    void readPrelude();
    // An AV1 stream whose first sequence header is damaged: the search ahead
    // for an intact copy (not in a dry run), into the record.
    void searchAv1SequenceCandidate(std::int64_t generation);
    void foldResumeSeekIntoPrepare();
    void snapResumeToPreludeKeyframe();
    void freePreludePackets();
    void releasePreparedDecodeState();
    void discardFailedPrepare();
    // The selected video stream cannot be used (why, for the log) but
    // alternate can: the preparation ends asking for a reopen at startSec
    // without it (kPrepRetryWithoutVideo).
    int retryWithoutVideoStream(const char* why, int alternate, double startSec);
    // The speculative one-frame software decode (FirstFrameRace.cpp).
    void startFirstFrameRace(std::int64_t generation);
    bool current(std::int64_t generation) const { return links_.client->openCurrent(generation); }

    const platform::QueuePtr queue_;
    ThreadOwner owner_{"the open queue"};
    Links links_;
    PreparedOpen prepared_;
    std::atomic<std::int64_t> rendererConfiguredGeneration_{-1};
};

}  // namespace qx
