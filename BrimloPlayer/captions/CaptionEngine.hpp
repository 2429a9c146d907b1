// One caption job: the speech of a media file, an embedded text subtitle track
// or the cues of an existing subtitle file become timed caption events,
// optionally translated, handed to the owner batch by batch while the job
// works and saved at its end as SRT files beside the media
// ("film.mkv.ai[.<target>].<source>.srt"; a translated speech job also writes
// the plain transcript "film.mkv.ai.<source>.srt").
//
// Use: make, set the callbacks, start once, cancel at any time, then wait for
// onFinished; after it read committedEvents(), sidecarURL() and
// transcriptURL(), clear the callbacks and drop the engine. An engine runs one
// job once.
//
// Threads: the owner's calls and every callback are on the main thread
// (cancel may come from any thread). The job body runs as one task on a
// utility-class global queue; every media read and the destination checks run
// on the job's serial queue "dev.brimloplayer.captions.audio". yieldProbe is
// asked from both, so it must be callable from any thread. lock_ guards the
// fields shared between the task, the reader queue and the owner; it is never
// held while calling out. After an accepted cancel no progress, events or wait
// notice reach the owner, even those already queued; onFinished always comes.
#pragma once

#include "captions/CaptionLanguage.hpp"
#include "captions/CaptionModel.hpp"
#include "captions/CaptionSRT.hpp"
#include "captions/CaptionSegmenter.hpp"
#include "captions/CaptionSpeechServices.hpp"
#include "platform/DispatchQueue.hpp"
#include "platform/Url.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

class QXCaptionAudioReader;
class QXCaptionSubtitleReader;

// Which sentences of an embedded track's gathered cues (sorted by start,
// sentenceOf from the segmenter) can no longer change after `doneCells` of
// `total` 30 s cells were read: the cell holding the end of the sentence's
// last cue plus a 1 s margin was read (or is the last cell), or a pause of at
// least `sentenceGap` separates that cue from the next gathered one. Pure.
std::vector<bool> closedTrackSentences(const std::vector<CaptionSRT::ParsedCue>& cues, std::size_t sentenceCount,
                                       const std::vector<std::optional<std::int64_t>>& sentenceOf, double sentenceGap,
                                       std::int64_t doneCells, std::int64_t total);

class CaptionEngine : public std::enable_shared_from_this<CaptionEngine> {
public:
    struct Configuration {
        platform::Url mediaURL;
        std::int64_t audioStreamIndex = -1;  // handed to the reader as 32 bits
        CaptionLocale sourceLocale;
        std::optional<CaptionLanguage> targetLanguage;  // none: no translation
        double durationSeconds = 0;
        std::optional<std::vector<CaptionSRT::ParsedCue>> existingCues;  // present: an existing-cues job
        std::optional<platform::Url> sourceFileURL;                       // carried for the owner
        std::int64_t embeddedSubtitleStream = -1;  // 0 or more: an embedded-track job
        std::int64_t timelineOriginUs = 0;
    };

    enum class JobKind { existingCues, embeddedTrack, audio };

    struct Phase {
        enum class Kind { downloadingModel, transcribing, failed, preparing, translating, saving, finished };
        Kind kind = Kind::preparing;
        double fraction = 0;            // downloadingModel
        double doneSeconds = 0;         // transcribing
        std::optional<double> eta;      // transcribing, seconds left
        std::string message;            // failed: the error's description

        static Phase downloadingModel(double fraction) { return {Kind::downloadingModel, fraction, 0, {}, {}}; }
        static Phase transcribing(double doneSeconds, std::optional<double> eta) {
            return {Kind::transcribing, 0, doneSeconds, eta, {}};
        }
        static Phase failed(std::string message) { return {Kind::failed, 0, 0, {}, std::move(message)}; }
        static Phase of(Kind kind) { return {kind, 0, 0, {}, {}}; }
        // Same case and equal payloads of that case.
        bool operator==(const Phase& other) const;
    };

    // Waits and pauses of a job; tests shorten them.
    struct Timing {
        std::chrono::microseconds startWaitStep{10'000};  // re-asking busy playback before the job
        std::chrono::microseconds warmUp{12'000'000};     // no second window sooner after the start
        std::chrono::microseconds windowPause{2'000'000};
        std::chrono::microseconds remoteWindowPause{3'000'000};
        std::chrono::microseconds translationRetryPause{1'000'000};
    };

    // Never fails; computes the names and the policy; touches no file.
    static std::shared_ptr<CaptionEngine> make(Configuration configuration);
    static std::shared_ptr<CaptionEngine> make(Configuration configuration, CaptionSpeechServices services);
    static std::shared_ptr<CaptionEngine> make(Configuration configuration, CaptionSpeechServices services,
                                               Timing timing);
    ~CaptionEngine();
    CaptionEngine(const CaptionEngine&) = delete;
    CaptionEngine& operator=(const CaptionEngine&) = delete;

    // Set before start; cleared by the owner after onFinished.
    std::function<bool()> yieldProbe;  // true while playback leaves room; any thread
    std::function<void(const std::vector<CaptionRenderEvent>&)> onEvents;
    std::function<void(double fraction, const Phase&)> onProgress;
    std::function<void(const std::optional<platform::Error>&)> onFinished;
    std::function<void(bool waiting)> onPlaybackWaitChanged;

    // Starts the job body; a second call does nothing.
    void start();
    // False once writing the output began (nothing changes); otherwise stops
    // the job (readers aborted, task cancelled) and answers true. Never waits.
    bool cancel();

    const Configuration& configuration() const { return configuration_; }
    JobKind kind() const;
    const platform::Url& sidecarURL() const { return sidecarURL_; }
    const std::optional<platform::Url>& transcriptURL() const { return transcriptURL_; }
    const std::string& sourceTag() const { return sourceTag_; }
    const std::optional<std::string>& targetTag() const { return targetTag_; }
    const CaptionSegmentationPolicy& policy() const { return policy_; }

    // Every event handed out so far, in start order (what is saved).
    std::vector<CaptionRenderEvent> committedEvents() const;
    bool outputCommitStarted() const;

    // The pause test handed to the readers: true while playback is busy; also
    // turns busy stretches into wait notices. Any thread.
    bool readerShouldPause();

    // On queue: 60 s of 16 kHz mono PCM from start, pausing while playback is
    // busy; the bytes, or none on failure, go to completion (on queue).
    static void readSpeechSample(const platform::QueuePtr& queue, std::shared_ptr<QXCaptionAudioReader> reader,
                                 double start,
                                 std::function<void(std::optional<std::vector<std::int16_t>>)> completion);
    // True while some registered player core is busy.
    static bool shouldPauseForPlayback();

private:
    CaptionEngine(Configuration configuration, CaptionSpeechServices services, Timing timing);

    struct Task {
        std::stop_source stop;
    };

    // Job body and its steps (run on the task).
    void runTask(std::shared_ptr<Task> task);
    void run();
    void stopCheck();
    void sleepFor(std::chrono::microseconds duration);
    std::function<bool()> pauseBlock();
    void reportProgress(double fraction, Phase phase);
    void deliverEvents(std::vector<CaptionRenderEvent> events);
    void appendCommitted(const std::vector<CaptionRenderEvent>& events, bool sort);
    void commitOutput();
    void finish(const std::optional<platform::Error>& error);
    double cellFraction() const;

    void runAudio();
    void emitStableCues(CaptionTranslator* translator, double duration, std::int64_t total);
    void paceNextWindow(bool remote);
    void translateExistingCues();
    void runEmbeddedTrack();
    void emitTrackCues(const std::vector<CaptionSRT::ParsedCue>& gathered, CaptionTranslator& translator,
                       double duration, std::int64_t total);
    std::unique_ptr<CaptionTranslator> makePreparedTranslator();
    void translatePending(const std::vector<std::string>& texts, CaptionTranslator& translator);
    platform::Error readerFailure(const std::optional<platform::Error>& lastError) const;
    // Publishes the reader in `slot` (so stop() can abort it), then opens it on the reader
    // queue; a stop or a failed open ends the job.
    template <class Reader>
    void openReader(const std::shared_ptr<Reader>& reader, std::shared_ptr<Reader>& slot);

    const Configuration configuration_;
    const CaptionSpeechServices services_;
    const Timing timing_;
    const std::string sourceTag_;
    const std::optional<std::string> targetTag_;
    const platform::Url sidecarURL_;
    const std::optional<platform::Url> transcriptURL_;
    const CaptionSegmentationPolicy policy_;
    const platform::QueuePtr readerQueue_;

    mutable std::mutex lock_;
    bool stopped_ = false;                                   // guarded by lock_
    bool outputCommitStarted_ = false;                       // guarded by lock_
    CaptionPlaybackWaitState playbackWait_;                  // guarded by lock_
    std::shared_ptr<Task> task_;                             // guarded by lock_
    std::shared_ptr<QXCaptionAudioReader> reader_;           // guarded by lock_
    std::shared_ptr<QXCaptionSubtitleReader> subtitleReader_;  // guarded by lock_
    std::vector<CaptionRenderEvent> committedEventsStorage_;   // guarded by lock_

    // The job body's own state: touched only by its task.
    std::stop_token taskStop_;
    std::vector<CaptionWord> words_;
    std::int64_t doneCells_ = 0;
    std::map<std::string, std::string> translations_;
    std::int64_t nextSegment_ = 0;
    std::set<std::string> emittedKeys_;
    std::chrono::system_clock::time_point startedAt_;
};
