// qx::OpenPreparation: an open's preparation as one component. It owns the
// serial open queue "dev.brimloplayer.open", the owner check of the state a
// preparation builds, and the record of what it found (streams, facts, the
// prelude's packets, the decoder's name, the media information's inputs).
// The preparation's steps are the coordinator's (PlayerCorePreparation.cpp,
// PlayerCoreSession.cpp); this component runs them, one open at a time, and
// hands their result to the main thread once.
//
// Threads: `start` is called on the main thread. The open queue takes the
// preparation's state over as each preparation begins (the owner binds there)
// and `resetForSession` starts the record over from the open's request; the
// record then belongs to the open queue until the session start, which hands
// the demuxer and the decoders to the pipeline threads (their own owner
// checks). The completion reads the record on the main thread, after the
// preparation ended and before the next one can begin (an open stops the
// session first); from then on the main thread reads it as the session's
// facts, and a stop releases what it still holds.
#pragma once

#include "BrimloPlayerZovudArod/QXPreparedTrackSnapshot.hpp"
#include "core/policies/BitstreamLayout.hpp"
#include "core/queues/BoundedQueue.hpp"
#include "core/queues/QueueRecords.hpp"
#include "core/session/CoreComponents.hpp"
#include "core/session/EngineErrors.hpp"
#include "core/session/MediaInformation.hpp"
#include "core/session/TrackLists.hpp"
#include "core/threads/ThreadOwner.hpp"
#include "demux/IndexWait.hpp"
#include "platform/DispatchQueue.hpp"

extern "C" {
#include <libavutil/rational.h>
}

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qx {

class Demuxer;

// The prelude reads ahead to the first video packet, at most this many packets.
inline constexpr int kPreludeMaxPackets = 128;
// Audio packets of the prelude that go straight into the audio packet queue.
inline constexpr int kPreludeQueuedAudioPackets = 32;

// What a preparation found and made for its session.
struct PreparedOpen {
    std::string path;
    std::vector<int> excludedVideo;
    bool forceSoftware = false;     // this open decodes in software (a reopen asked for it)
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
    bool videoIsAttachedPic = false;
    double videoFps = 0;
    std::int64_t frameIntervalUs = 40000;
    std::int32_t width = 0, height = 0;
    double sar = 1.0;
    std::uint8_t turns = 0, mirror = 0;
    bool hasAudio = false;
    double duration = 0;
    std::int64_t timelineOriginUs = 0;
    RendererOutputConfig output;
    std::vector<PacketPtr> preludeVideoPkts, preludeAudioOverflow;
    bool preludeSeekDone = false, preludeResumeOnKeyframe = false;
    double preludeStartSeconds = 0;
    std::int64_t audioPacketDurationUs = 0;
    bool videoTrackGivenUp = false;
    bool audioActive = false;
    bool audioFallbackTrackApplied = false;  // another audio stream stood in for the selected one
    bool hardwareLoadedBeforeSetup = false;  // a hardware decoder existed before this open's
    std::string decoderName;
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

    // The record: the open queue's while it prepares, then the session's facts (see above).
    PreparedOpen& record() { return prepared_; }
    const PreparedOpen& record() const { return prepared_; }
    // Checks that the caller is the open queue running a preparation (every
    // build; where: the calling method).
    void checkOwner(const char* where) const { owner_.checkBound(where); }
    // Tests: the open queue's hold on the preparation's state.
    const ThreadOwner& ownerForTesting() const { return owner_; }

private:
    const platform::QueuePtr queue_;
    ThreadOwner owner_{"the open queue"};
    PreparedOpen prepared_;
};

}  // namespace qx
