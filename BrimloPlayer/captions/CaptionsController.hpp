// The per-window captions controller: the player window makes one lazily,
// binds its hooks and its presenter, and tells it of every media change. It
// attaches to the caption job of the window's media (jobs belong to the
// process's CaptionTaskCenter, never to the controller), listens to it, shows
// its state in the window's status pill through the presenter, and opens the
// job's dialogs for the window's captions command. Main thread.
//
// The language probes (CaptionLanguageProbes.cpp) serve the preparation of a
// job: a text sample of an embedded subtitle track, the check that a language
// pair can be translated (offering the download of a missing pair), and the
// language label of a speech job. They are entered on the main thread and
// answer there, exactly once, never inside the call.
#pragma once

#include "captions/CaptionEngine.hpp"
#include "captions/CaptionLanguage.hpp"
#include "captions/CaptionSRT.hpp"
#include "captions/CaptionSheetChoice.hpp"
#include "captions/CaptionTaskCenter.hpp"

#include "platform/Error.hpp"
#include "platform/TranslationSession.hpp"
#include "platform/Url.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

class PlayerTracks;

namespace platform {
class MainWorkItem;
}
namespace CaptionSubtitleFiles {
class Cancellation;
}

class CaptionsController {
public:
    CaptionsController();
    virtual ~CaptionsController();
    CaptionsController(const CaptionsController&) = delete;
    CaptionsController& operator=(const CaptionsController&) = delete;

    // The media of a player window at one moment, built by the window.
    using EmbeddedTextTrack = CaptionEmbeddedSubtitle;
    using SubtitleSource = CaptionSubtitleSource;
    struct MediaContext {
        std::weak_ptr<PlayerTracks> core;  // the engine's tracks role; never kept alive by the captions side
        void* window = nullptr;            // the player's top-level QWidget; valid during the call only
        platform::Url mediaURL;
        int audioStreamIndex = -1;
        double durationSeconds = 0;
        std::int64_t timelineOriginUs = 0;
        double playhead = 0;
        std::vector<platform::Url> externalSubtitleFiles;
        std::vector<EmbeddedTextTrack> embeddedTextTracks;
        std::optional<platform::Url> displayedExternalSubtitle;
        int displayedEmbeddedSubtitle = -1;
        std::string uiLanguage;
    };

    // How the controller reaches its window; set by the window at creation.
    // Each closure acts on the window's live view and does nothing once it is gone.
    struct Presenter {
        // The status pill at the top right of the window's content: the text,
        // and a button (title: "captions.button.cancel" when none) while a
        // handler is given. Nothing without a content view.
        std::function<void(const std::string& text, std::function<void()> handler,
                           const std::optional<std::string>& buttonTitle)>
            showStatus;
        std::function<void()> hideStatus;
        // The queue's dialogs of a job, on the window.
        std::function<void(const CaptionTaskCenter::TaskPtr&)> presentRunningDialog;
        std::function<void(const CaptionTaskCenter::TaskPtr&, std::function<void(const CaptionTaskCenter::TaskPtr&)> regenerate)>
            presentSaveResult;
        // The caption sheet on the window; its completion gets the choice
        // (none when cancelled) exactly once. showsSheet: the window shows a sheet now.
        std::function<void(const CaptionSheetOptions&, std::function<void(std::optional<CaptionSheetChoice>)>)>
            presentCaptionSheet;
        std::function<bool()> showsSheet;
        // A one-button notice on the window.
        std::function<void(const std::string& message)> presentNotice;
        // Whether another media's running job may be stopped for a new one:
        // the question follows the running job and answers the first button
        // by itself when it finishes. answer: true to stop it. Once, unless
        // the window is gone.
        std::function<void(const CaptionTaskCenter::TaskPtr& running, std::function<void(bool stopPrevious)> answer)>
            confirmSupersede;
        // The window itself (the player's top-level QWidget) while it
        // exists, else null: where a job's download panel opens.
        std::function<void*()> window;
    };
    Presenter presenter;
    // The queue the controller follows; the process's when unset (tests set their own).
    CaptionTaskCenter* taskCenter = nullptr;

    // ---- jobs of the window's media ----

    // Attaches to job (listens to it, shows its state); the same job again
    // keeps what is shown and registers the listener again.
    void syncTaskDisplay(const CaptionTaskCenter::TaskPtr& job, const MediaContext& context);
    // The window's media changed: back to the state without a job (the pill
    // hidden, the listener gone); the presenter and the hooks stay.
    virtual void resetForMediaChange();
    // The window's captions command: the dialog of the media's running or
    // queued job, else of its job whose caption file could not be written,
    // else the caption sheet.
    virtual void presentTaskDialog(const MediaContext& context);
    // Starts a job for the media without the sheet (the captions automation,
    // QX_CAPTIONS_AUTO): "file:PATH", "sub:INDEX", "auto" or a spoken
    // language, then optionally ">" and a target language, optionally ending
    // with "!". Never asks before stopping another media's job.
    virtual void start(const MediaContext& context, const std::string& command);

    // One automation command read: none when it names nothing to do. Language
    // identifiers are canonicalised (ICU) and must be well-formed BCP 47 of
    // [A-Za-z0-9-] only, since they end up in caption file names; a command
    // whose language is not is dropped.
    struct AutomationCommand {
        std::optional<SubtitleSource> subtitle;  // a subtitle job; else a speech job
        std::optional<CaptionLocale> locale;     // speech: none for automatic detection
        std::optional<CaptionLanguage> target;
        bool operator==(const AutomationCommand&) const = default;
    };
    static std::optional<AutomationCommand> parseAutomationCommand(const std::string& command,
                                                                   const std::vector<EmbeddedTextTrack>& tracks);
    // A language identifier as ICU canonicalises it, in BCP 47 spelling; none
    // when it is not well-formed or holds anything but [A-Za-z0-9-_].
    static std::optional<std::string> canonicalLanguageIdentifier(const std::string& identifier);

    // ---- jobs (CaptionJobStart.cpp) ----

    // The jobs the sheet and the automation start; maySupersede: a running
    // job of another media that can still be stopped is asked about first.
    void startSubtitleJob(const SubtitleSource& source, const CaptionLanguage& target, const MediaContext& context,
                          bool maySupersede);
    void startSpeechJob(const std::optional<CaptionLocale>& locale, const std::optional<CaptionLanguage>& target,
                        const MediaContext& context, bool maySupersede);
    void enqueue(const CaptionTaskCenter::TaskPtr& job, const MediaContext& context, bool maySupersede);
    // The configurations the jobs start with (the preparation completes them).
    static CaptionEngine::Configuration subtitleJobConfiguration(const MediaContext& context,
                                                                 const CaptionLanguage& target);
    static CaptionEngine::Configuration speechJobConfiguration(const MediaContext& context,
                                                               const std::optional<CaptionLocale>& locale,
                                                               const std::optional<CaptionLanguage>& target);
    // Whether a chosen caption file reads as bilingual: the media's own name with two language tags.
    static bool isBilingualCaptionFile(const platform::Url& file, const platform::Url& mediaURL);

    // ---- preparation (CaptionJobPreparation.cpp) ----

    using PrepareDone = CaptionTaskCenter::PrepareDone;
    using PreparationHandle = std::shared_ptr<CaptionTaskCenter::PreparationTask>;
    void prepareSubtitleJob(const CaptionTaskCenter::TaskPtr& job, CaptionEngine::Configuration configuration,
                            const SubtitleSource& source, const CaptionLanguage& target,
                            const PreparationHandle& handle, PrepareDone done);
    void prepareSpeechJob(const CaptionTaskCenter::TaskPtr& job, CaptionEngine::Configuration configuration,
                          const std::optional<CaptionLocale>& locale, const std::optional<CaptionLanguage>& target,
                          const PreparationHandle& handle, PrepareDone done);
    // The identifier of the text's dominant language ("zh" read as
    // "zh-Hans"); none for fewer than 20 characters or no answer. Any thread.
    static std::optional<std::string> dominantTextLanguage(const std::string& text);
    // The texts of the first 200 cues joined with single spaces.
    static std::string cueTextSample(const std::vector<CaptionSRT::ParsedCue>& cues);
    // The percent shown while a detection runs: 0 for a fraction that is not
    // finite or negative, else the fraction capped at 1, rounded.
    static int detectionPercent(double fraction);

    // The detection loop over up to five 60 s samples: the first answer of
    // at least 0.45 ends it; otherwise the FIRST answer below that stays, even
    // when a later one scores higher. A sample shorter than 3 s (the media
    // ended) ends the loop. Pure over its two steps, for tests and the job.
    struct DetectionStep {
        // The sample at start seconds (16 kHz mono), or the reader's failure.
        std::function<std::variant<std::vector<std::int16_t>, platform::Error>(double start)> readSample;
        // The answer for one sample: none, a locale with its confidence, or a failure.
        std::function<std::variant<std::optional<CaptionTranscriber::Detection>, platform::Error>(
            const std::vector<std::int16_t>& sample, double start)>
            detect;
    };
    static std::variant<std::optional<CaptionLocale>, platform::Error> runDetectionLoop(const DetectionStep& step,
                                                                                       std::stop_token stop);
    // What the preparation asks of the speech side; the platform's when unset (tests set them).
    struct PreparationServices {
        std::function<std::vector<std::string>()> installedSpeechLocales;  // any thread
        // The spoken language of the media (the whole detection); blocks; any thread.
        std::function<std::variant<std::optional<CaptionLocale>, platform::Error>(
            const CaptionEngine::Configuration& configuration, const std::vector<CaptionLocale>& candidates,
            std::function<void(double)> progress, std::stop_token stop)>
            detectSpokenLanguage;
    };
    PreparationServices preparationServices;
    // The caption sheet over the window, for its media: gathers the spoken
    // languages, the translation languages and the caption files made
    // earlier (showing "captions.status.loadingOptions" meanwhile, with a
    // button that ends the request), then presents the sheet. Nothing while a
    // request is pending or the window shows a sheet.
    virtual void openCaptionSheet(const MediaContext& context);
    // The sheet's answer for the media of session generation.
    virtual void handleSheetChoice(const std::optional<CaptionSheetChoice>& choice, std::int64_t generation,
                                   const MediaContext& context);
    // The sheet's subtitle sources: the embedded tracks, the external files,
    // then the caption files made earlier not listed among them.
    static std::vector<SubtitleSource> sheetSources(const MediaContext& context,
                                                    const std::vector<platform::Url>& captionFiles);
    bool optionsRequestPending() const { return interfaceTask_ != nullptr; }

    // What the status pill shows for a job's state; none: the shown text stays.
    struct StatusLine {
        std::string text;
        bool dequeueButton = false;
        bool operator==(const StatusLine&) const = default;
    };
    std::optional<StatusLine> taskStatusLine(const CaptionTaskCenter::Task& job) const;
    // A job's cues: its engine's committed cues while it has an engine, else what it kept.
    static std::vector<CaptionRenderEvent> eventsOf(const CaptionTaskCenter::Task& job);
    // A job's caption file: its engine's, else the one it kept; none yet.
    static std::optional<platform::Url> captionFileOf(const CaptionTaskCenter::Task& job);

    // The attached job and the display's state.
    const CaptionTaskCenter::TaskPtr& task() const { return task_; }
    std::int64_t sessionGeneration() const { return sessionGeneration_; }
    bool wantsTaskDisplay = true;
    bool taskDisplayActive = false;
    std::optional<std::string> displayedExistingName;
    std::vector<CaptionRenderEvent> displayedEvents;
    // Whether a hide of the status is scheduled (after a final state).
    bool hideScheduled() const;

    // A job that cannot be prepared; the message is what the person reads.
    struct PreparationError {
        static constexpr const char* kErrorDomain = "dev.brimloplayer.captions.preparation";
        std::string message;

        platform::Error asError() const;
        static std::optional<PreparationError> from(const platform::Error& error);
    };

    // ---- language probes (CaptionLanguageProbes.cpp) ----

    // The texts of an embedded track's cues (markup and sound notes removed),
    // each followed by one space, from 120 s windows read one after another
    // from 0 s until the text holds more than 299 characters or the window
    // starting at 1080 s was read; none when no cue gave any text. Fails with
    // the reader's error, or the caption cancellation error (a stop aborts a
    // read under way; a sample finished just as the stop came is dropped).
    // Reads on a queue of its own and pauses while playback is busy.
    using SampleResult = std::variant<std::optional<std::string>, platform::Error>;
    void embeddedSample(const platform::Url& mediaURL, std::int32_t streamIndex, std::int64_t timelineOriginUs,
                        std::stop_token stop, std::function<void(SampleResult)> completion);
    // The collection behind embeddedSample, over one read of a window
    // (start and duration in seconds; the raw texts of its cues in order,
    // none when the read failed): the sample text, empty when no cue gave
    // any, or none when a read failed. Runs on the caller's thread.
    using CueWindowRead = std::function<std::optional<std::vector<std::string>>(double start, double duration)>;
    static std::optional<std::string> collectCueTextSample(const CueWindowRead& readWindow);

    // Answers none once the pair can be translated here. A pair the package
    // system can bring but has not installed opens the download host's panel
    // over window (the player's top-level QWidget, or null), where the person
    // agrees to the installation; the job goes on when the pair is installed
    // afterwards. Fails with a PreparationError for a pair that cannot be
    // translated here or is still not installed after the panel ended, with
    // the download host's error, or with the caption cancellation error (at
    // once on a stop, even while the package system is still being asked).
    void ensureTranslationAvailable(const CaptionLanguage& source, const CaptionLanguage& target, void* window,
                                    std::stop_token stop, std::function<void(std::optional<platform::Error>)> completion);

    // The spoken language's name in the interface language, and " → " with
    // the target's name when there is one.
    static std::string jobLanguageLabel(const CaptionLocale& locale, const std::optional<CaptionLanguage>& target);

    // What the probes ask outside; the platform's services when unset (tests set them).
    struct LanguageProbeServices {
        // The state of a pair; any thread, may block on the package system.
        std::function<platform::translation::Status(const CaptionLanguage& source, const CaptionLanguage& target)>
            translationStatus;
        // The download host's panel, as CaptionDownloadHostLoader::download.
        std::function<void(const CaptionLanguage& source, const CaptionLanguage& target, void* window,
                           std::stop_token stop, std::function<void(std::optional<platform::Error>)> completion)>
            downloadLanguages;
        // The spoken languages the recogniser serves and the translation
        // languages; off the main thread.
        std::function<std::vector<std::string>()> speechLocales;
        std::function<std::vector<std::string>()> translationLanguages;
    };
    LanguageProbeServices languageProbeServices;

    // The generated captions track took the subtitle display.
    std::function<void()> onDisplayAttached;
    // A captions display was chosen.
    std::function<void()> onDisplaySelection;

    bool displayActive = false;
    std::int64_t displayGeneration = 0;
    // The display generation at which another source than the attached job
    // claimed the display (a subtitle file the player loads, a caption file
    // the controller loads); while set, the job's cues do not begin the track.
    std::optional<std::int64_t> externalSelection;

    // Before the window loads an external subtitle: a new display generation,
    // recorded as the external selection. Returns the generation.
    std::int64_t beginExternalSelection() {
        displayGeneration += 1;
        externalSelection = displayGeneration;
        return displayGeneration;
    }

    // ---- the generated subtitle track (CaptionGeneratedTrack.cpp) ----

    // The ASS header the generated track begins with.
    static const std::string& generatedTrackHeader();
    // Shows the attached job's cues (events: new ones, else all of the job's)
    // while the person has not chosen another subtitle and nothing else
    // claims the display.
    void refreshTaskDisplay(const CaptionTaskCenter::TaskPtr& job, const std::vector<CaptionRenderEvent>* events);
    // The person chose another subtitle in the player: the job's cues give
    // up the display (the job stays attached).
    virtual void cancelInterfaceTask();
    // The player's load of an external subtitle file that claimed the display
    // at generation ended: a loaded file keeps it, otherwise the job's cues
    // come back on the next turn of the main queue.
    virtual void applyExternalSelection(std::int64_t generation, bool success);
    // Ends the pending interface request (the sheet's options being
    // gathered, or a caption file being loaded): a display it claimed goes
    // back to the job. Nothing without one.
    virtual void setInterfaceSelection();
    // The Subtitles menu's item of the generated track: the job's label (and
    // progress), else the name of the caption file shown; none without either.
    struct GeneratedTrackItem {
        std::string title;
        bool on = false;
        bool operator==(const GeneratedTrackItem&) const = default;
    };
    std::optional<GeneratedTrackItem> generatedTrackMenuItem() const;
    // The item was chosen: the generated track takes the display back.
    void reattachAction();
    // Shows a caption file made earlier in the generated track (the job
    // attached so far is no longer followed); a file that gives no cue shows
    // the "captions.error.readFailed" notice and hands the display back.
    void loadExistingSidecar(const platform::Url& file, bool bilingual, const MediaContext& context);

private:
    CaptionTaskCenter& center() const;
    void showTaskStatus(const CaptionTaskCenter::TaskPtr& job);
    void handleTaskFinished(const CaptionTaskCenter::TaskPtr& job, const std::optional<platform::Error>& error,
                            const MediaContext& context);
    void showStatus(const std::string& text, std::function<void()> handler = nullptr,
                    const std::optional<std::string>& buttonTitle = std::nullopt);
    void hideStatus();
    void hideAfter(double seconds);
    void cancelHideTimer();
    void beginGeneratedTrack(PlayerTracks& core, const std::vector<CaptionRenderEvent>& events);
    void feedGeneratedEvents(const std::vector<CaptionRenderEvent>& events, PlayerTracks& core);

    // A new interface request (its cancellation token and number).
    std::shared_ptr<CaptionSubtitleFiles::Cancellation> beginInterfaceRequest();
    void cancelInterfaceRequestTask();
    void confirmSupersede(const CaptionTaskCenter::TaskPtr& running, const CaptionTaskCenter::TaskPtr& job,
                          const MediaContext& context);
    void optionsGathered(std::int64_t generation, std::int64_t requestID, const MediaContext& context,
                         const std::vector<std::string>& locales, const std::vector<std::string>& languages,
                         const std::vector<platform::Url>& captionFiles);

    std::shared_ptr<CaptionTaskCenter::ListenerOwner> listenerOwner_;
    // Alive as long as the controller: what its callbacks hold weakly.
    std::shared_ptr<CaptionsController*> self_;
    CaptionTaskCenter::TaskPtr task_;
    std::weak_ptr<PlayerTracks> core_;
    std::int64_t sessionGeneration_ = 0;
    std::shared_ptr<platform::MainWorkItem> hideTimer_;
    std::int64_t readOrder_ = 0;
    // The pending interface request (the sheet's options, or a caption file
    // loading), its number (none: no request) and the display generation it claimed.
    std::shared_ptr<CaptionSubtitleFiles::Cancellation> interfaceTask_;
    std::optional<std::int64_t> interfaceRequestID_;
    std::int64_t lastInterfaceRequestID_ = 0;
    std::optional<std::int64_t> interfaceSelection_;
    std::unordered_set<CaptionRenderEvent, CaptionRenderEventHash> fedEvents_;  // appended since the last begin
};
