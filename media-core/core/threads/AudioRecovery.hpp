// qx::AudioRecovery: the coordinator's audio-recovery component. When a FLAC
// track's stored STREAMINFO contradicts its own frames, or a track that never
// sounded keeps failing to decode while another track of the file would play,
// the core recovers with trial decodes that run in the background: this
// component holds the trial executor (made on first need, capacity 4), builds
// nothing itself but runs the recovery job (a pure function of the request,
// reading the file through private contexts), judges a result against what
// changed meanwhile, and carries a proven STREAMINFO to the audio thread (the
// parameter fix). The FLAC repair at preparation lives here too.
//
// Threads: submit, cancelAll, postParFix and the judgement on the main
// thread; jobs on the executor's worker, touching only their request and
// result; takeParFix on the audio thread; the parameter fix crosses under
// fixMtx_ (a leaf) with an atomic pending flag. repairFlacStreamInfoInPlace
// runs on the open queue before the session's threads exist.
#pragma once

#include "io/SourceIdentity.hpp"
#include "io/TrialTypes.hpp"
#include "platform/ThreadSafety.hpp"
#include "repair/TrialExecutor.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct AVCodecParameters;

namespace qx {

// What a recovery job works on (immutable once submitted).
struct AudioRecoveryRequest {
    std::string path;
    std::int32_t stream = -1;  // the failing audio track
    std::int32_t codecId = 0;
    std::vector<std::int32_t> alternates;  // other decodable audio tracks, in stream order
    std::int64_t openGeneration = -1, seekGeneration = -1;
    std::int64_t failureUs = -1;        // media time of the first failing packet (-1 unknown)
    double failurePositionSec = 0;      // failure time from the timeline origin, never below 0
    bool neverSounded = false;          // the session has not produced one audio frame
    bool identityKnown = false;         // the demuxer reported the opened file's identity
    std::uint64_t device = 0, inode = 0;
    std::int64_t size = -1, modifiedNs = 0;
};

// What a job found.
struct AudioRecoveryResult {
    bool flacTried = false, flacAccepted = false;
    std::vector<std::uint8_t> candidate;  // the proven 34-byte STREAMINFO
    std::string reason;                   // the corrections
    qxtrial::Stats candidateStats, trialStats;
    std::vector<std::pair<std::int32_t, qxtrial::Stats>> alternateTrials;
    std::int32_t chosenAlternate = -1;
    bool cancelled = false;
    SourceIdentity identity;  // the file at the path when the job started
    bool sourceStillSame = false;
    const char* message = "";  // why the result is not to be applied ("" otherwise)
};

// The job (executor worker): checks that the path still names the session's
// file, tries the FLAC candidate (FLAC tracks) and the alternates (tracks
// that never sounded), and checks the file again at the end.
AudioRecoveryResult runAudioRecoveryJob(const AudioRecoveryRequest& request, const std::atomic<bool>& cancelled);

// What the main thread sees when a result arrives.
struct AudioRecoveryNow {
    bool cancelled = false;  // the job's flag when it delivered
    std::int64_t openGeneration = -1, seekGeneration = -1;
    bool running = false, hasAudio = false, audioActive = false;
    bool idleOpeningOrFailed = false;
    std::int32_t currentTrack = -1;
    std::int64_t sessionPcmFrames = 0;
};
enum class AudioRecoveryVerdict {
    stale,            // cancelled or another session: dropped
    notPlaying,       // idle, opening or failed: dropped silently
    trackChanged,     // the selection moved meanwhile
    seekHappened,     // a seek during the trials: a new run of failures asks again
    sourceChanged,    // the file at the path is not the session's any more
    applyFlacFix,     // the proven STREAMINFO replaces the track's, replay from the failure
    staysSilent,      // neither a candidate nor a decodable alternate
    soundedMeanwhile, // the current track produced sound during the trials
    switchToAlternate // the chosen alternate replaces the track, replay from the failure
};
AudioRecoveryVerdict judgeAudioRecoveryResult(const AudioRecoveryResult& result, const AudioRecoveryRequest& request,
                                              const AudioRecoveryNow& now);
// The always-written lines of a result (the FLAC check, every alternate trial), in order.
std::vector<std::string> audioRecoveryResultLines(const AudioRecoveryResult& result,
                                                  const AudioRecoveryRequest& request);

// Open queue: the audio decoder of FLAC stream `stream` of path could not be
// set up with par. Derives a STREAMINFO candidate from the frames, proves it
// with a trial decode and, when it holds, replaces par's codec private data
// (and copy's, when given). overtaken: a newer open or a stop makes the work
// moot. logLine receives the always-written summary ("" when no trial ran).
bool repairFlacStreamInfoInPlace(const std::string& path, AVCodecParameters* par, int stream,
                                 const std::function<bool()>& overtaken, std::string& logLine, std::string& reason);

// Replaces par's codec private data by a copy of bytes (plus FFmpeg's
// padding); false (par unchanged) when the copy cannot be allocated.
bool replaceCodecPrivateData(AVCodecParameters* par, const std::vector<std::uint8_t>& bytes);

class AudioRecovery {
public:
    static constexpr std::int64_t kExecutorCapacity = 4;

    AudioRecovery() = default;
    AudioRecovery(const AudioRecovery&) = delete;
    AudioRecovery& operator=(const AudioRecovery&) = delete;

    using Delivery = std::function<void(std::shared_ptr<const AudioRecoveryResult>,
                                        std::shared_ptr<const AudioRecoveryRequest>, bool cancelled)>;
    // Main thread: queues the job for request; deliver is called on the
    // executor's worker when it ends (it posts to the main thread itself).
    // false when the executor's queue is full.
    bool submit(std::shared_ptr<const AudioRecoveryRequest> request, Delivery deliver);
    // Main thread (a stop): every queued and running job is cancelled, the pending fix dropped.
    void cancelAll();

    // The parameter fix: the main thread posts a proven STREAMINFO for a
    // track of an open; the audio thread takes it at its next flush.
    struct ParFix {
        std::int32_t track = -1;
        std::int64_t openGeneration = -1;
        std::vector<std::uint8_t> bytes;
    };
    void postParFix(ParFix fix) EXCLUDES(fixMtx_);
    std::optional<ParFix> takeParFix() EXCLUDES(fixMtx_);
    void clearParFix() EXCLUDES(fixMtx_);

private:
    std::unique_ptr<qxtrial::Executor> executor_;  // main thread makes it; destroyed with the component
    platform::Mutex fixMtx_;
    ParFix fix_ GUARDED_BY(fixMtx_);
    std::atomic<bool> fixPending_{false};
};

}  // namespace qx
