/*
 * Runs one caption job from start to saved subtitle file, on a background queue. start() launches
 * runTask(), which calls run(); that picks one of three jobs: transcribing audio, translating an
 * embedded track or translating existing cues. The two media jobs advance in 30-second cells and
 * send out a cue once later windows are not expected to change it, and all three end in
 * commitOutput(). Failures and cancellation travel as a thrown JobFailure that runTask() catches,
 * and finish() then reports the result on the main thread. State shared with other threads is
 * guarded by lock_, while the words, translations and cell count belong to the job's thread.
 */
#include "captions/CaptionEngine.hpp"

#include "captions/CaptionProbeRegistry.hpp"
#include "captions/CaptionQueues.hpp"
#include "captions/CaptionSubtitleFiles.hpp"
#include "support/LocalizedText.hpp"

#include "BrimloPlayerZovudArod/QXCaptionAudioReader.hpp"
#include "BrimloPlayerZovudArod/QXCaptionSubtitleReader.hpp"
#include "platform/Clock.hpp"
#include "platform/Env.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>

namespace {

// The unit of progress: doneCells_, window sizes and the stability tests all count in cells of
// this length.
constexpr double kCellSeconds = 30;
// Extra audio read on both sides of a window, so speech that crosses its edge is heard whole.
// emitStableCues() holds cues back by the same margin.
constexpr double kMarginSeconds = 5;
// In bytes of 16-bit samples: 48,000 bytes are 24,000 samples, or 1.5 s at 16 kHz.
constexpr std::size_t kTrailingSilenceBytes = 48'000;
constexpr double kDenseBytesPerSecond = 4'000'000;
constexpr double kShortestCue = 0.3;
constexpr std::size_t kExistingCuesBatch = 100;
constexpr std::int64_t kEmbeddedWindowCells = 4;
constexpr double kEmbeddedStabilityMargin = 1;
constexpr double kSpeechSampleSeconds = 60;

// A failure inside the job body, carried to the end of the job.
struct JobFailure {
    // Thrown by fail() and caught in runTask(), so fail() may be called only below run(), on the
    // job's thread.
    platform::Error error;
};

[[noreturn]] void fail(platform::Error error) { throw JobFailure{std::move(error)}; }

std::string roundedMillis(double seconds) {
    // Used to build duplicate keys: 1.2344 s becomes "1234", so times that differ by less than the
    // rounding step usually give the same key.
    return std::to_string(static_cast<long long>(std::round(seconds * 1000.0)));
}

// A partly filled last cell counts as a whole one: 95 s gives 4 cells.
double cellsCeil(double duration) { return std::ceil(duration / kCellSeconds); }

platform::Error translationIncompleteError() {
    platform::Error error;
    error.domain = "dev.brimloplayer.captions";
    error.code = 1;
    error.localizedDescription = localizedText("captions.error.translationIncomplete");
    return error;
}

}  // namespace

bool CaptionEngine::Phase::operator==(const Phase& other) const {
    // Only the fields that belong to the kind are compared, so two phases such as saving or
    // finished are equal whatever their other fields hold.
    if (kind != other.kind) return false;
    switch (kind) {
    case Kind::downloadingModel: return fraction == other.fraction;
    case Kind::transcribing: return doneSeconds == other.doneSeconds && eta == other.eta;
    case Kind::failed: return message == other.message;
    default: return true;
    }
}

std::shared_ptr<CaptionEngine> CaptionEngine::make(Configuration configuration) {
    return make(std::move(configuration), CaptionSpeechServices::platformServices(), Timing());
}

std::shared_ptr<CaptionEngine> CaptionEngine::make(Configuration configuration, CaptionSpeechServices services) {
    return make(std::move(configuration), std::move(services), Timing());
}

std::shared_ptr<CaptionEngine> CaptionEngine::make(Configuration configuration, CaptionSpeechServices services,
                                                   Timing timing) {
    // The engine must be owned by a shared_ptr, because the job and its main-thread blocks call
    // shared_from_this() and weak_from_this().
    return std::shared_ptr<CaptionEngine>(new CaptionEngine(std::move(configuration), std::move(services), timing));
}

namespace {

std::optional<std::string> targetTagOf(const CaptionEngine::Configuration& c) {
    if (!c.targetLanguage) return std::nullopt;
    return captionLanguageTag(CaptionLocale(c.targetLanguage->minimalIdentifier()));
}

// Must agree with kind(), which tests the same two settings in the same order. The constructor
// uses it to decide whether a separate transcript is written.
bool isAudioJob(const CaptionEngine::Configuration& c) { return !c.existingCues && c.embeddedSubtitleStream < 0; }

}  // namespace

// The sidecar name carries the source tag and, if there is one, the target tag. Only an audio job
// with a target language also gets transcriptURL_, a second file in the source language alone; the
// text jobs already start from existing text.
CaptionEngine::CaptionEngine(Configuration configuration, CaptionSpeechServices services, Timing timing)
    : configuration_(std::move(configuration)),
      services_(std::move(services)),
      timing_(timing),
      sourceTag_(captionLanguageTag(configuration_.sourceLocale)),
      targetTag_(targetTagOf(configuration_)),
      sidecarURL_(CaptionSubtitleFiles::sidecarURL(configuration_.mediaURL, sourceTag_, targetTag_)),
      transcriptURL_(isAudioJob(configuration_) && targetTag_
                         ? std::optional(CaptionSubtitleFiles::sidecarURL(configuration_.mediaURL, sourceTag_, std::nullopt))
                         : std::nullopt),
      policy_(CaptionSegmentationPolicy::forScript(captionScript(configuration_.sourceLocale))),
      readerQueue_(platform::makeSerialQueue(caption_queues::kAudio, platform::Qos::utility)),
      startedAt_(std::chrono::system_clock::now()) {}

CaptionEngine::~CaptionEngine() = default;

CaptionEngine::JobKind CaptionEngine::kind() const {
    if (configuration_.existingCues) return JobKind::existingCues;
    if (configuration_.embeddedSubtitleStream >= 0) return JobKind::embeddedTrack;
    return JobKind::audio;
}

std::vector<CaptionRenderEvent> CaptionEngine::committedEvents() const {
    std::lock_guard guard(lock_);
    return committedEventsStorage_;
}

bool CaptionEngine::outputCommitStarted() const {
    std::lock_guard guard(lock_);
    return outputCommitStarted_;
}

// ---- life cycle ------------------------------------------------------------

void CaptionEngine::start() {
    std::shared_ptr<Task> task;
    {
        std::lock_guard guard(lock_);
        // task_ is not cleared when the job ends, so an engine runs at most once and later calls
        // do nothing. If cancel() came first, the job still starts, fails at its first stopCheck()
        // and reports the cancellation through onFinished.
        if (task_) return;
        task_ = task = std::make_shared<Task>();
    }
    // The queued block holds a strong reference, so the engine lives until its job has ended even
    // if the owner lets go of it.
    auto self = shared_from_this();
    platform::globalQueue(platform::Qos::utility)->async([self, task] { self->runTask(task); });
}

// Returns false once saving has begun, and the job then runs to its own end. Otherwise it marks
// the engine stopped and interrupts whatever the job may be waiting in: a read, through abort(),
// or a sleep, translation or transcription, through the stop token. It does not wait for the job
// to end.
bool CaptionEngine::cancel() {
    std::shared_ptr<QXCaptionAudioReader> reader;
    std::shared_ptr<QXCaptionSubtitleReader> subtitleReader;
    std::shared_ptr<Task> task;
    {
        std::lock_guard guard(lock_);
        if (outputCommitStarted_) return false;
        stopped_ = true;
        reader = reader_;
        subtitleReader = subtitleReader_;
        task = task_;
    }
    // These calls are made after the lock is released: request_stop() runs registered stop
    // callbacks on this thread, and one that needed lock_ would deadlock.
    if (reader) reader->abort();
    if (subtitleReader) subtitleReader->abort();
    if (task) task->stop.request_stop();
    return true;
}

void CaptionEngine::runTask(std::shared_ptr<Task> task) {
    // Set before run(), because each later wait and check on the job's thread reads this token.
    taskStop_ = task->stop.get_token();
    std::optional<platform::Error> error;
    try {
        run();
    } catch (JobFailure& failure) {
        error = std::move(failure.error);
    } catch (const std::exception& e) {
        platform::Error unexpected;
        unexpected.domain = "dev.brimloplayer.captions";
        unexpected.code = 2;
        unexpected.localizedDescription = e.what();
        error = unexpected;
    }
    bool stopped;
    {
        std::lock_guard guard(lock_);
        stopped = stopped_;
        reader_.reset();
        subtitleReader_.reset();
    }
    // An aborted read or an interrupted service may fail with an error of its own. After a stop,
    // any such error becomes the cancellation error, so finish() does not show it as a failure.
    if (error && (stopped || taskStop_.stop_requested())) error = captionCancellationError();
    // The working sets are dropped before finish(), which may wait for the main thread. The
    // committed events and doneCells_ stay, because finish() and committedEvents() still read
    // them.
    words_.clear();
    translations_.clear();
    emittedKeys_.clear();
    finish(error);
}

// Throws the cancellation error if the job was stopped. It is called before and after each long
// step, so a stop takes effect at the next step and results that arrive after it are not used.
void CaptionEngine::stopCheck() {
    bool stopped;
    {
        std::lock_guard guard(lock_);
        stopped = stopped_;
    }
    if (stopped || taskStop_.stop_requested()) fail(captionCancellationError());
}

void CaptionEngine::sleepFor(std::chrono::microseconds duration) {
    if (duration.count() > 0) {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock guard(mutex);
        // The predicate is always false, so only the timeout or a stop request ends the wait;
        // spurious wakeups do not shorten it. A zero or negative duration skips the wait and
        // leaves just the stop check below.
        wake.wait_for(guard, taskStop_, duration, [] { return false; });
    }
    if (taskStop_.stop_requested()) fail(captionCancellationError());
}

double CaptionEngine::cellFraction() const {
    const auto total = captionCellCount(configuration_.durationSeconds, kCellSeconds);
    // With no cells the divisor is 1, which avoids a division by zero when the duration gives a
    // total of zero.
    return static_cast<double>(doneCells_) / static_cast<double>(std::max<std::int64_t>(total, 1));
}

void CaptionEngine::run() {
    stopCheck();
    // Restarts the clock set in the constructor, so the warm-up in paceNextWindow() is measured
    // from when the job really began.
    startedAt_ = std::chrono::system_clock::now();
    reportProgress(0, Phase::of(Phase::Kind::preparing));

    // Waits here while playback is busy, before any file is touched. Each round checks for a stop,
    // so a waiting job can be cancelled.
    while (readerShouldPause()) {
        stopCheck();
        sleepFor(timing_.startWaitStep);
    }

    // Every output path is checked before the work begins, so a bad destination fails at once
    // instead of after a long transcription. The transcript path is included, since commitOutput()
    // writes it too.
    std::vector<platform::Url> destinations{sidecarURL_};
    if (transcriptURL_) destinations.push_back(*transcriptURL_);
    for (const platform::Url& destination : destinations) {
        std::optional<platform::Error> problem;
        readerQueue_->sync([&] {
            problem = CaptionSubtitleFiles::checkPlacement(configuration_.mediaURL, destination);
            // The second check runs only if the first found no problem, so the first problem found
            // is the one reported.
            if (!problem) problem = CaptionSRT::validateDestination(destination);
        });
        if (problem) fail(CaptionSaveError{destination, *problem}.asError());
        stopCheck();
    }

    switch (kind()) {
    case JobKind::existingCues: translateExistingCues(); break;
    case JobKind::embeddedTrack: runEmbeddedTrack(); break;
    case JobKind::audio: runAudio(); break;
    }
}

// Runs the final callbacks on the main thread and blocks the job's thread until they have
// returned, so it must not be called on the main thread. A failure sends a failed phase at the
// fraction reached, success sends 1, and a cancellation sends no progress. onFinished comes last
// in all three cases.
void CaptionEngine::finish(const std::optional<platform::Error>& error) {
    if (platform::log::debugEnabled()) {
        if (error) {
            platform::log::debug("[Captions] 结束（失败）：%s", error->localizedDescription.c_str());
        } else {
            const auto count = committedEvents().size();
            platform::log::debug("[Captions] 结束：%d 条 → %s", static_cast<int>(count),
                                 sidecarURL_.lastPathComponent().c_str());
        }
    }
    // Read here and copied into the block, because doneCells_ has no lock and belongs to the job's
    // thread.
    const double fraction = cellFraction();
    auto done = std::make_shared<std::promise<void>>();
    auto reported = done->get_future();
    auto self = shared_from_this();
    platform::postToMain([self, error, fraction, done] {
        if (error && !isCaptionCancellation(*error)) {
            if (self->onProgress) self->onProgress(fraction, Phase::failed(error->localizedDescription));
        } else if (!error) {
            if (self->onProgress) self->onProgress(1, Phase::of(Phase::Kind::finished));
        }
        if (self->onFinished) self->onFinished(error);
        done->set_value();
    });
    // A main queue that drops the block (no executor) breaks the promise: the
    // wait ends then too.
    reported.wait();
}

// ---- delivery ----------------------------------------------------------------

void CaptionEngine::reportProgress(double fraction, Phase phase) {
    auto self = shared_from_this();
    platform::postToMain([self, fraction, phase = std::move(phase)] {
        {
            std::lock_guard guard(self->lock_);
            // The stop is tested when the block runs, not when it is posted. After cancel() has
            // succeeded on the main thread, progress that was already queued is dropped. The lock
            // is released before the callback, so a handler may call cancel() or
            // committedEvents(), which take it.
            if (self->stopped_) return;
        }
        if (self->onProgress) self->onProgress(fraction, phase);
    });
}

void CaptionEngine::deliverEvents(std::vector<CaptionRenderEvent> events) {
    auto self = shared_from_this();
    platform::postToMain([self, events = std::move(events)] {
        {
            std::lock_guard guard(self->lock_);
            // The same rule as for progress: events queued before a successful cancel do not reach
            // the handler after it. They do stay in the committed list, which was filled earlier.
            if (self->stopped_) return;
        }
        if (self->onEvents) self->onEvents(events);
    });
}

void CaptionEngine::appendCommitted(const std::vector<CaptionRenderEvent>& events, bool sort) {
    // The events are copied in under the lock because committedEvents() may be called from another
    // thread. With sort, cues that start at the same time keep the order in which they arrived.
    std::lock_guard guard(lock_);
    committedEventsStorage_.insert(committedEventsStorage_.end(), events.begin(), events.end());
    if (sort)
        std::stable_sort(committedEventsStorage_.begin(), committedEventsStorage_.end(),
                         [](const CaptionRenderEvent& a, const CaptionRenderEvent& b) { return a.start < b.start; });
}

// Returns true while the probe says playback is not idle; without a probe the job never yields. It
// is called both from the job's thread and from inside reads, so the wait tracker is updated under
// the lock. Only a change that the tracker reports is posted to the main thread, not every poll.
bool CaptionEngine::readerShouldPause() {
    const bool busy = yieldProbe && !yieldProbe();
    std::optional<bool> change;
    {
        std::lock_guard guard(lock_);
        change = playbackWait_.update(busy, busy ? platform::clock::uptimeSeconds() : 0);
    }
    if (change) {
        // A weak pointer is enough here: news about waiting is of no use once the engine is gone.
        std::weak_ptr<CaptionEngine> weak = weak_from_this();
        const bool waiting = *change;
        platform::postToMain([weak, waiting] {
            auto self = weak.lock();
            if (!self) return;
            {
                std::lock_guard guard(self->lock_);
                if (self->stopped_) return;
            }
            if (self->onPlaybackWaitChanged) self->onPlaybackWaitChanged(waiting);
        });
    }
    return busy;
}

std::function<bool()> CaptionEngine::pauseBlock() {
    std::weak_ptr<CaptionEngine> weak = weak_from_this();
    // The weak pointer means a reader that keeps this block does not keep the engine alive, though
    // the engine holds the reader. If the engine is gone, the answer is to pause.
    return [weak] {
        auto self = weak.lock();
        return self ? self->readerShouldPause() : true;
    };
}

// Asks the registry shared by the whole process, unlike readerShouldPause(), which asks this
// engine's own probe. It suits static callers such as readSpeechSample(), which have no engine.
bool CaptionEngine::shouldPauseForPlayback() { return !CaptionProbeRegistry::shared().allIdle(); }

void CaptionEngine::readSpeechSample(const platform::QueuePtr& queue, std::shared_ptr<QXCaptionAudioReader> reader,
                                     double start,
                                     std::function<void(std::optional<std::vector<std::int16_t>>)> completion) {
    // The block owns the reader until the read is done, and the completion runs on the given
    // queue. A null reader and a failed read both give the completion an empty optional.
    queue->async([reader = std::move(reader), start, completion = std::move(completion)] {
        auto bytes = reader ? reader->readMonoPCMFromSeconds(start, kSpeechSampleSeconds,
                                                             [] { return CaptionEngine::shouldPauseForPlayback(); })
                            : std::nullopt;
        if (completion) completion(std::move(bytes));
    });
}

// ---- output ------------------------------------------------------------------

void CaptionEngine::commitOutput() {
    stopCheck();
    const auto events = committedEvents();
    // Checked before the commit flag is set, so a job without usable cues ends with its own error
    // and writes no file. The flag passed along tells audio jobs from text jobs.
    if (!CaptionSRT::hasContent(events)) fail(CaptionNoContentError{kind() == JobKind::audio}.asError());
    {
        std::lock_guard guard(lock_);
        // The stop test and the flag are handled under one lock. Either cancel() came first and
        // nothing is written, or the flag is set first and cancel() returns false. From here on
        // there is no stopCheck(), so a cancel cannot leave one file written and the other
        // missing.
        if (stopped_) fail(captionCancellationError());
        outputCommitStarted_ = true;
    }
    reportProgress(1, Phase::of(Phase::Kind::saving));
    if (auto error = CaptionSRT::writeAtomically(events, sidecarURL_)) fail(CaptionSaveError{sidecarURL_, *error}.asError());
    if (transcriptURL_) {
        // The transcript has the same cues and times as the main file, with the translations
        // removed. It is a copy, so the committed events keep theirs.
        auto transcript = events;
        for (auto& event : transcript) event.translation.reset();
        if (auto error = CaptionSRT::writeAtomically(transcript, *transcriptURL_))
            fail(CaptionSaveError{*transcriptURL_, *error}.asError());
    }
}

platform::Error CaptionEngine::readerFailure(const std::optional<platform::Error>& lastError) const {
    // The reader's own error is preferred. Without one, a general read error is built that carries
    // the media URL, so the caller always has something to show.
    if (lastError) return *lastError;
    platform::Error error;
    error.domain = kCaptionCocoaErrorDomain;
    error.code = kCaptionFileReadUnknownError;
    error.localizedDescription = localizedText("captions.error.readMedia");
    error.userInfo[kCaptionURLErrorKey] = configuration_.mediaURL.absoluteString();
    return error;
}

// ---- translation ---------------------------------------------------------------

std::unique_ptr<CaptionTranslator> CaptionEngine::makePreparedTranslator() {
    const CaptionLanguage source(sourceTag_);
    // Dereferences the target language, so callers must have checked that one is set. A missing
    // factory and a factory that returns null both end as "unsupported".
    auto translator = services_.makeTranslator ? services_.makeTranslator(source, *configuration_.targetLanguage)
                                               : nullptr;
    if (!translator) fail(CaptionTranslator::error(CaptionTranslator::TranslatorError::unsupported));
    if (auto error = translator->prepare(taskStop_)) fail(*error);
    stopCheck();
    return translator;
}

// Fills translations_, keyed by the source text, so the same sentence is not sent again in a later
// window or batch. An error is retried once after a pause; a second error, or a cancellation at
// any time, fails the job. An empty list returns without calling the translator.
void CaptionEngine::translatePending(const std::vector<std::string>& texts, CaptionTranslator& translator) {
    if (texts.empty()) return;
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto result = translator.translate(texts, taskStop_);
        if (auto* results = std::get_if<std::vector<std::string>>(&result)) {
            stopCheck();
            // Results are matched to texts by position, so a different count would attach
            // translations to the wrong sentences. This fails at once, without the retry.
            if (results->size() != texts.size()) fail(translationIncompleteError());
            for (std::size_t i = 0; i < texts.size(); ++i) translations_[texts[i]] = (*results)[i];
            return;
        }
        const auto& error = std::get<platform::Error>(result);
        if (isCaptionCancellation(error) || attempt == 1) fail(error);
        stopCheck();
        sleepFor(timing_.translationRetryPause);
    }
}

// ---- audio job -------------------------------------------------------------------

void CaptionEngine::paceNextWindow(bool remote) {
    // The first waits make up what is left of the warm-up. If 4 s have passed of a 10 s warm-up,
    // the job sleeps 6 s and then the normal pause; later windows get the pause alone. Both sleeps
    // end early on a stop.
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now() - startedAt_);
    if (elapsed < timing_.warmUp) sleepFor(timing_.warmUp - elapsed);
    sleepFor(remote ? timing_.remoteWindowPause : timing_.windowPause);
}

template <class Reader>
void CaptionEngine::openReader(const std::shared_ptr<Reader>& reader, std::shared_ptr<Reader>& slot) {
    reader->setTimelineOriginUs(configuration_.timelineOriginUs);
    bool stoppedAlready;
    {
        // The reader is published and the stop flag read under one lock. A cancel that comes later
        // finds the reader in its slot and aborts it; one that came earlier is seen here and the
        // abort is done below. Without this, a cancel between the two steps could miss the reader.
        std::lock_guard guard(lock_);
        slot = reader;
        stoppedAlready = stopped_;
    }
    if (stoppedAlready) reader->abort();
    stopCheck();
    bool opened = false;
    // Opening runs on the reader queue, like the later reads, so the reader is used by one block
    // at a time. Only abort() comes from outside that queue.
    readerQueue_->sync([&] { opened = reader->openWithShouldPause(pauseBlock()); });
    stopCheck();
    if (!opened) fail(readerFailure(reader->lastError()));
}

void CaptionEngine::runAudio() {
    const double duration = configuration_.durationSeconds;
    auto reader = std::make_shared<QXCaptionAudioReader>(configuration_.mediaURL.path(),
                                                         static_cast<std::int32_t>(configuration_.audioStreamIndex));
    openReader(reader, reader_);

    auto transcriber = services_.makeTranscriber ? services_.makeTranscriber(configuration_.sourceLocale) : nullptr;
    if (!transcriber) {
        platform::Error error;
        error.domain = "dev.brimloplayer.captions.speech";
        error.code = 1;
        error.localizedDescription = localizedText("captions.error.speechUnsupported");
        fail(error);
    }
    // From preparation on, the transcriber is finished before the job fails.
    struct Finisher {
        CaptionTranscriber& transcriber;
        bool done = false;
        void now() {
            // Guarded by done, so the explicit call before saving and the destructor finish the
            // transcriber only once between them. The destructor covers each exit by exception.
            if (!done) transcriber.finish();
            done = true;
        }
        ~Finisher() { now(); }
    } finisher{*transcriber};
    std::weak_ptr<CaptionEngine> weak = weak_from_this();
    if (auto error = transcriber->prepare(
            [weak](double x) {
                if (auto self = weak.lock()) self->reportProgress(x, Phase::downloadingModel(x));
            },
            taskStop_))
        fail(*error);
    stopCheck();
    std::unique_ptr<CaptionTranslator> translator;
    // Prepared before the first window, so a missing or unsupported translation fails before any
    // audio is transcribed.
    if (configuration_.targetLanguage) translator = makePreparedTranslator();

    const std::int64_t total = captionCellCount(duration, kCellSeconds);
    reportProgress(0, Phase::transcribing(0, std::nullopt));
    const bool remote = reader->remoteVolume();
    const double size = static_cast<double>(reader->fileSize());
    // Below one second the size itself is used as the rate, which avoids dividing by a tiny or
    // zero duration.
    const double rate = duration >= 1 ? size / duration : size;
    // Windows get smaller as reading gets more costly. A 7.2 GB file of 7,200 s needs 1 MB/s and
    // gets 4 cells, or 120 s; at 36 GB it needs 5 MB/s and gets 2; a remote volume gets 1.
    const std::int64_t window = remote ? 1 : (rate > kDenseBytesPerSecond ? 2 : 4);
    platform::log::debug("[Captions] 文件 %.1f GB，%.1f MB/s，%s，窗 %d 格，从 0 s 起线性", size / 1e9, rate / 1e6,
                         remote ? "远程卷" : "本地卷", static_cast<int>(window));

    double secondsPerCell = 0;
    bool noEstimate = true;
    const auto cellsNeeded = [&] { return cellsCeil(duration); };
    std::int64_t start = 0;
    std::int64_t count = 0;
    double t0 = 0;
    const auto planWindow = [&] {
        start = std::max<std::int64_t>(doneCells_, 0);
        // The last window takes only the cells that are left. A local file of 130 s has 5 cells,
        // so a window of 4 is followed by a window of 1.
        count = std::min<std::int64_t>(static_cast<std::int64_t>(cellsNeeded()) - start, window);
        t0 = platform::clock::uptimeSeconds();
    };
    const auto cellsRemain = [&] {
        // A duration that is zero, negative or not finite has no cells, so the loop is skipped and
        // commitOutput() decides what happens.
        return std::isfinite(duration) && duration > 0 && static_cast<double>(doneCells_) < cellsNeeded();
    };
    if (cellsRemain()) planWindow();
    while (cellsRemain()) {
        stopCheck();
        const std::int64_t end = start + count;
        // The margin widens the window but stays inside the media. Cells 4 to 7 cover 120 to 240 s
        // and are read from 115 to 245 s, or to the end of the file if that comes sooner.
        const double readStart = std::max(static_cast<double>(start) * kCellSeconds - kMarginSeconds, 0.0);
        const double readEnd = std::min(std::min(static_cast<double>(end) * kCellSeconds, duration) + kMarginSeconds, duration);
        std::optional<std::vector<std::int16_t>> samples;
        readerQueue_->sync([&] { samples = reader->readMonoPCMFromSeconds(readStart, readEnd - readStart, pauseBlock()); });
        stopCheck();
        if (!samples) fail(readerFailure(reader->lastError()));
        // An empty read is not an error: there is nothing to transcribe, yet the cells below still
        // count as done. Only a missing result fails the job.
        if (!samples->empty()) {
            // Zero samples are added after the real audio. Word times that fall in this padding
            // are cut off at readEnd further down.
            samples->resize(samples->size() + kTrailingSilenceBytes / 2, 0);
            if (platform::log::debugEnabled()) {
                if (const char* dump = std::getenv("QX_CAPTIONS_DUMP")) {
                    char name[64];
                    std::snprintf(name, sizeof name, "job_%06.1f.s16", readStart);
                    // Mode "x" refuses to open a file that exists, so an earlier dump is kept. The
                    // name holds the read start: 115 s gives job_0115.0.s16.
                    if (FILE* f = std::fopen((std::string(dump) + "/" + name).c_str(), "wbx")) {
                        std::fwrite(samples->data(), sizeof(std::int16_t), samples->size(), f);
                        std::fclose(f);
                    }
                }
            }
            auto result = transcriber->transcribe(*samples, nextSegment_, readStart, taskStop_);
            if (auto* error = std::get_if<platform::Error>(&result)) fail(*error);
            const auto& segments = std::get<std::vector<CaptionTranscriber::Segment>>(result);
            stopCheck();
            // Counts every returned segment, including those rejected below, and is passed to the
            // next transcribe() call.
            nextSegment_ += static_cast<std::int64_t>(segments.size());

            const double winStart = static_cast<double>(start) * kCellSeconds;
            const double winEnd = std::min(static_cast<double>(end) * kCellSeconds, duration);
            const bool atEnd = winEnd >= duration - 0.000001;
            const bool firstWindow = doneCells_ == 0;
            std::vector<CaptionWord> owned;
            for (const auto& segment : segments) {
                if (!(std::isfinite(segment.start) && std::isfinite(segment.end) && segment.start < segment.end)) continue;
                const double mid = segment.start + (segment.end - segment.start) * 0.5;
                // Neighbouring windows overlap by their margins, so a segment can be heard twice;
                // its midpoint decides who keeps it. With windows meeting at 120 s, a segment from
                // 118 to 123 s has its midpoint at 120.5 s and goes to the second. The first
                // window has no lower limit and the last no upper one, so segments timed slightly
                // outside the media are still kept.
                const bool mine = firstWindow ? (mid < winEnd || (mid >= winStart && atEnd))
                                              : (mid >= winStart && (mid < winEnd || atEnd));
                if (!mine) continue;
                for (const auto& word : segment.words) {
                    if (!std::isfinite(word.start) || !std::isfinite(word.end)) continue;
                    CaptionWord clipped = word;
                    // Words are clipped to the audio really read, not to the window, so a kept
                    // segment may reach into the margin. Words left with no length are dropped.
                    clipped.start = std::max(word.start, readStart);
                    clipped.end = std::min(readEnd, word.end);
                    if (clipped.start < clipped.end) owned.push_back(std::move(clipped));
                }
            }
            platform::log::debug("[Captions] 作业 cells %d+%d [%.1f,%.1f) 音频 [%.1f,%.1f) %.1fs 段=%d 归属词=%d",
                                 static_cast<int>(start), static_cast<int>(count), winStart, winEnd, readStart, readEnd,
                                 static_cast<double>(samples->size()) / 16000.0, static_cast<int>(segments.size()),
                                 static_cast<int>(owned.size()));
            words_.insert(words_.end(), owned.begin(), owned.end());
        }
        // Must be set before emitStableCues() and cellFraction(), which both use it as the extent
        // of finished audio.
        doneCells_ = end;
        emitStableCues(translator.get(), duration, total);

        const double now = platform::clock::uptimeSeconds();
        if (static_cast<double>(start) < cellsNeeded() && now - t0 > 0 && std::isfinite(now - t0)) {
            const double perCell = (now - t0) / static_cast<double>(count);
            // The first window sets the estimate; later ones move it by 30 percent. With 10 s per
            // cell so far and a new value of 20, it becomes 13, and 6 remaining cells give 78 s.
            secondsPerCell = noEstimate ? perCell : secondsPerCell * 0.7 + perCell * 0.3;
            noEstimate = false;
        }
        std::optional<double> eta;
        const double left = secondsPerCell * static_cast<double>(total - doneCells_);
        if (!noEstimate && total - doneCells_ >= 0 && std::isfinite(left)) eta = left;
        reportProgress(cellFraction(), Phase::transcribing(std::min(static_cast<double>(doneCells_) * kCellSeconds, duration), eta));

        if (cellsRemain()) {
            // The start time is taken before the pause, so the time per cell includes the pauses
            // and the playback waits inside reads. The remaining time shown therefore allows for
            // them.
            planWindow();
            paceNextWindow(remote);
        }
    }
    finisher.now();
    commitOutput();
}

// Segments all words gathered so far again on each call, because later words can change where
// sentences and cues end. Cues far enough from the edge of the finished audio are translated if
// needed and sent once; the rest wait for a later window.
void CaptionEngine::emitStableCues(CaptionTranslator* translator, double duration, std::int64_t total) {
    const auto sentences = CaptionSegmenter::sentences(words_, policy_);
    auto cues = CaptionSegmenter::cues(words_, sentences, policy_);
    std::stable_sort(cues.begin(), cues.end(), [](const CaptionCue& a, const CaptionCue& b) { return a.start < b.start; });

    struct Stable {
        // Points into cues, so that vector must not be changed or sorted after this list is
        // filled.
        const CaptionCue* cue;
        double displayEnd;
    };
    std::vector<Stable> stable;
    for (std::size_t i = 0; i < cues.size(); ++i) {
        const double a = cues[i].start;
        const double b = cues[i].end;
        const double next = i + 1 < cues.size() ? cues[i + 1].start : duration;
        // A very short cue is shown for up to 0.3 s, but not into the next one. A cue from 10.0 to
        // 10.1 s ends at 10.3 s, or at 10.2 s if the next starts there. It is never cut shorter
        // than its own end, even when cues overlap.
        const double displayEnd = std::max(b, std::min(std::min(next, duration), std::max(a + kShortestCue, b)));
        if (!(std::isfinite(duration) && duration > 0 && total > 0 && doneCells_ > 0)) continue;
        if (!(std::isfinite(a) && std::isfinite(displayEnd) && a >= 0 && a < displayEnd)) continue;
        const double cell = std::floor((displayEnd + kMarginSeconds) / kCellSeconds);
        // With 4 cells done, or 120 s, a cue that ends at 114 s is ready, since 119 / 30 falls in
        // cell 3. One that ends at 116 s falls in cell 4 and waits. The limit of total - 1 lets
        // every remaining valid cue out after the last cell.
        if (std::min(static_cast<double>(total - 1), cell) < static_cast<double>(doneCells_)) stable.push_back({&cues[i], displayEnd});
    }
    if (stable.empty()) return;

    std::map<std::int64_t, std::string> sentenceText;
    for (const auto& sentence : sentences) sentenceText[sentence.id] = sentence.text;

    if (translator) {
        // A set, so cues that share a sentence, or sentences with equal text, cause one
        // translation.
        std::set<std::string> pending;
        for (const auto& s : stable) {
            auto it = sentenceText.find(s.cue->sentenceID);
            if (it != sentenceText.end() && !translations_.contains(it->second)) pending.insert(it->second);
        }
        if (!pending.empty()) {
            reportProgress(cellFraction(), Phase::of(Phase::Kind::translating));
            translatePending(std::vector<std::string>(pending.begin(), pending.end()), *translator);
        }
    }

    std::vector<CaptionRenderEvent> fresh;
    for (const auto& s : stable) {
        // Identifies a cue across repeated segmentation, for example "10000|12500|Hello". It uses
        // the cue's own end, because displayEnd can move when the next cue changes.
        const std::string key = roundedMillis(s.cue->start) + "|" + roundedMillis(s.cue->end) + "|" + s.cue->text;
        if (emittedKeys_.contains(key)) continue;
        std::optional<std::string> translation;
        if (translator) {
            auto text = sentenceText.find(s.cue->sentenceID);
            if (text == sentenceText.end()) continue;
            auto found = translations_.find(text->second);
            if (found == translations_.end()) continue;
            translation = found->second;
        }
        // Marked only after a translation was found, so a cue skipped above can still be sent by a
        // later call.
        emittedKeys_.insert(key);
        fresh.push_back(CaptionRenderEvent{s.cue->start, s.displayEnd, s.cue->text, translation});
    }
    if (fresh.empty()) return;
    // Stored before delivery, so a handler that reads committedEvents() already finds these cues
    // there.
    appendCommitted(fresh, true);
    deliverEvents(std::move(fresh));
}

// ---- text jobs -------------------------------------------------------------------

namespace {

std::vector<CaptionWord> cueWords(const std::vector<CaptionSRT::ParsedCue>& cues) {
    std::vector<CaptionWord> words;
    words.reserve(cues.size());
    // Each cue becomes exactly one word, so index i means the same cue in both lists and in the
    // result of sentenceIndexByWord(). Sort the cues before this call, not after.
    for (const auto& cue : cues) words.push_back(CaptionWord{cue.start, cue.end, cue.text, 1.0, 0});
    return words;
}

void sortByStart(std::vector<CaptionSRT::ParsedCue>& cues) {
    std::stable_sort(cues.begin(), cues.end(),
                     [](const CaptionSRT::ParsedCue& a, const CaptionSRT::ParsedCue& b) { return a.start < b.start; });
}

}  // namespace

// Tells which sentences can no longer gain a cue from a later window. One is closed when its last
// cue ends far enough inside the finished cells, or when the next sentence starts at least
// sentenceGap later. Sentences without a cue stay open.
std::vector<bool> closedTrackSentences(const std::vector<CaptionSRT::ParsedCue>& cues, std::size_t sentenceCount,
                                       const std::vector<std::optional<std::int64_t>>& sentenceOf, double sentenceGap,
                                       std::int64_t doneCells, std::int64_t total) {
    std::vector<bool> closed(sentenceCount, false);
    if (total <= 0 || doneCells <= 0) return closed;
    // The end of each sentence's last cue, and the start of the next cue that belongs to a sentence.
    constexpr double kNone = -HUGE_VAL;
    std::vector<double> lastEnd(sentenceCount, kNone);
    std::vector<double> nextStart(sentenceCount, kNone);
    std::optional<std::size_t> previous;
    for (std::size_t i = 0; i < cues.size() && i < sentenceOf.size(); ++i) {
        if (!sentenceOf[i]) continue;
        const auto s = static_cast<std::size_t>(*sentenceOf[i]);
        if (s >= sentenceCount) continue;
        // Recorded when the sentence changes from one cue to the next, so the cues must be sorted
        // by start. The last sentence gets no next start and can close only by the margin rule.
        if (previous && *previous != s) nextStart[*previous] = cues[i].start;
        lastEnd[s] = std::max(lastEnd[s], cues[i].end);
        previous = s;
    }
    for (std::size_t s = 0; s < sentenceCount; ++s) {
        if (!std::isfinite(lastEnd[s])) continue;
        const double cell = std::floor((lastEnd[s] + kEmbeddedStabilityMargin) / kCellSeconds);
        // With 4 cells done, a last cue ending at 118.5 s closes its sentence, since 119.5 / 30 is
        // in cell 3. At 119.5 s it reaches cell 4 and stays open unless a pause follows. After the
        // last cell this is true for each sentence that has a cue.
        const bool marginRead = std::min(static_cast<double>(total - 1), cell) < static_cast<double>(doneCells);
        const bool pauseFollows = std::isfinite(nextStart[s]) && nextStart[s] - lastEnd[s] >= sentenceGap;
        closed[s] = marginRead || pauseFollows;
    }
    return closed;
}

void CaptionEngine::translateExistingCues() {
    if (!configuration_.targetLanguage) fail(CaptionTranslator::error(CaptionTranslator::TranslatorError::unsupported));
    auto translator = makePreparedTranslator();
    auto cues = *configuration_.existingCues;
    sortByStart(cues);
    const auto words = cueWords(cues);
    const auto sentences = CaptionSegmenter::sentences(words, policy_);
    const auto sentenceOf = CaptionSegmenter::sentenceIndexByWord(words, sentences);
    reportProgress(0, Phase::of(Phase::Kind::translating));
    std::vector<std::string> texts;
    for (const auto& sentence : sentences) texts.push_back(sentence.text);
    if (!texts.empty()) {
        stopCheck();
        std::size_t from = 0;
        // Sentences are translated in batches of 100, so cues appear while the job runs. With 250
        // sentences the limits are 100, 200 and 250, and progress goes 0.4, 0.8 and 1.
        std::size_t until = std::min(kExistingCuesBatch, texts.size());
        while (true) {
            std::set<std::string> pending;
            for (std::size_t k = from; k < until; ++k)
                if (!translations_.contains(texts[k])) pending.insert(texts[k]);
            translatePending(std::vector<std::string>(pending.begin(), pending.end()), *translator);
            std::vector<CaptionRenderEvent> fresh;
            for (std::size_t i = 0; i < cues.size(); ++i) {
                // Scans all cues each time and takes those whose sentence lies in a finished
                // batch. Cues that belong to no sentence are left out of the output.
                if (!sentenceOf[i] || static_cast<std::size_t>(*sentenceOf[i]) >= until) continue;
                auto found = translations_.find(texts[static_cast<std::size_t>(*sentenceOf[i])]);
                if (found == translations_.end()) continue;
                // The index is enough as a key here, because the cue list is complete and does not
                // change between batches.
                const std::string key = std::to_string(i);
                if (emittedKeys_.contains(key)) continue;
                emittedKeys_.insert(key);
                fresh.push_back(CaptionRenderEvent{cues[i].start, cues[i].end, cues[i].text, found->second});
            }
            if (!fresh.empty()) {
                appendCommitted(fresh, false);
                deliverEvents(std::move(fresh));
            }
            reportProgress(static_cast<double>(until) / static_cast<double>(texts.size()),
                           Phase::of(Phase::Kind::translating));
            if (until >= texts.size()) break;
            stopCheck();
            from = until;
            until = std::min(until + kExistingCuesBatch, texts.size());
        }
    }
    commitOutput();
}

void CaptionEngine::runEmbeddedTrack() {
    if (!configuration_.targetLanguage) fail(CaptionTranslator::error(CaptionTranslator::TranslatorError::unsupported));
    auto reader = std::make_shared<QXCaptionSubtitleReader>(configuration_.mediaURL.path(),
                                                            static_cast<std::int32_t>(configuration_.embeddedSubtitleStream));
    // The track is opened before the translator is prepared, so an unreadable file fails without
    // preparing a translation.
    openReader(reader, subtitleReader_);
    auto translator = makePreparedTranslator();

    const double duration = configuration_.durationSeconds;
    const std::int64_t total = captionCellCount(duration, kCellSeconds);
    std::set<std::string> seen;
    std::vector<CaptionSRT::ParsedCue> gathered;
    reportProgress(0, Phase::of(Phase::Kind::translating));
    while (std::isfinite(duration) && duration > 0 && static_cast<double>(doneCells_) < cellsCeil(duration)) {
        const std::int64_t start = std::max<std::int64_t>(doneCells_, 0);
        const std::int64_t count =
            std::min<std::int64_t>(static_cast<std::int64_t>(cellsCeil(duration)) - start, kEmbeddedWindowCells);
        stopCheck();
        const double from = static_cast<double>(start) * kCellSeconds;
        // Windows are 120 s long with no margin, and the last one is cut at the end: a 250 s file
        // is read as 120, 120 and 10 s.
        const double length = std::min(static_cast<double>(start + count) * kCellSeconds, duration) - from;
        std::optional<std::vector<CaptionSRT::ParsedCue>> read;
        readerQueue_->sync([&] {
            auto cues = reader->readCuesFromSeconds(from, length, pauseBlock());
            if (!cues) return;
            // Set only after a successful read, so an empty window gives an empty list while a
            // failed one leaves the optional unset and fails the job.
            read.emplace();
            for (const auto& cue : *cues) read->push_back({cue.start(), cue.end(), CaptionSRT::cleanCueText(cue.text())});
        });
        stopCheck();
        if (!read) fail(readerFailure(reader->lastError()));
        for (auto& cue : *read) {
            const std::string key = roundedMillis(cue.start) + "|" + cue.text;
            // A cue that crosses a window edge can be returned by both reads. Its start and text
            // identify it, and only the first copy is kept.
            if (seen.insert(key).second) gathered.push_back(std::move(cue));
        }
        doneCells_ = start + count;
        std::vector<CaptionSRT::ParsedCue> withText;
        for (const auto& cue : gathered)
            if (!cue.text.empty()) withText.push_back(cue);
        emitTrackCues(withText, *translator, duration, total);
        reportProgress(cellFraction(), Phase::of(Phase::Kind::translating));
        if (static_cast<double>(doneCells_) < cellsCeil(duration)) paceNextWindow(false);
    }
    commitOutput();
}

// Works on all cues read so far, since a sentence may run across windows. It sorts and segments
// them again, translates the texts of closed sentences that are new, and sends each of their cues
// once. Indexes into cues, words and sentenceOf must stay aligned throughout.
void CaptionEngine::emitTrackCues(const std::vector<CaptionSRT::ParsedCue>& gathered, CaptionTranslator& translator,
                                  double duration, std::int64_t total) {
    auto cues = gathered;
    sortByStart(cues);
    const auto words = cueWords(cues);
    const auto sentences = CaptionSegmenter::sentences(words, policy_);
    const auto sentenceOf = CaptionSegmenter::sentenceIndexByWord(words, sentences);
    const auto closed = closedTrackSentences(cues, sentences.size(), sentenceOf, policy_.sentenceGap, doneCells_, total);
    std::vector<std::size_t> stable;
    for (std::size_t i = 0; i < cues.size(); ++i) {
        const double a = cues[i].start;
        const double b = cues[i].end;
        if (!(std::isfinite(duration) && duration > 0 && total > 0 && doneCells_ > 0)) continue;
        if (!(std::isfinite(a) && std::isfinite(b) && a >= 0 && a < b)) continue;
        // A cue goes out with its sentence's translation, so only once no cue
        // of a later window can still join that sentence.
        if (sentenceOf[i] && closed[static_cast<std::size_t>(*sentenceOf[i])]) stable.push_back(i);
    }
    std::vector<std::string> pending;
    for (std::size_t i : stable) {
        if (!sentenceOf[i]) continue;
        const std::string& text = sentences[static_cast<std::size_t>(*sentenceOf[i])].text;
        // The linear search keeps the texts in cue order and removes repeats. Texts from earlier
        // windows are already in translations_ and are not sent again.
        if (!translations_.contains(text) && std::find(pending.begin(), pending.end(), text) == pending.end())
            pending.push_back(text);
    }
    translatePending(pending, translator);
    std::vector<CaptionRenderEvent> fresh;
    for (std::size_t i : stable) {
        // Cue indexes shift as windows are added, so the key is made of start and text, as in
        // runEmbeddedTrack(), and not of the index as for existing cues.
        const std::string key = roundedMillis(cues[i].start) + "|" + cues[i].text;
        if (emittedKeys_.contains(key) || !sentenceOf[i]) continue;
        auto found = translations_.find(sentences[static_cast<std::size_t>(*sentenceOf[i])].text);
        if (found == translations_.end()) continue;
        emittedKeys_.insert(key);
        fresh.push_back(CaptionRenderEvent{cues[i].start, cues[i].end, cues[i].text, found->second});
    }
    if (fresh.empty()) return;
    // Sorted on insertion, because a cue held back with its open sentence can start before cues
    // that have already been committed.
    appendCommitted(fresh, true);
    deliverEvents(std::move(fresh));
}
