// The per-window captions controller as the player window uses it: the window
// makes one lazily, binds its two hooks and records subtitle selections in it.
// The captions subsystem derives its controller from this and fills in the
// operations; the base's window operations do nothing, which is what a window
// without captions support needs. Main thread.
//
// The language probes (CaptionLanguageProbes.cpp) serve the preparation of a
// job: a text sample of an embedded subtitle track, the check that a language
// pair can be translated (offering the download of a missing pair), and the
// language label of a speech job. They are entered on the main thread and
// answer there, exactly once, never inside the call.
#pragma once

#include "captions/CaptionLanguage.hpp"

#include "platform/Error.hpp"
#include "platform/TranslationSession.hpp"
#include "platform/Url.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

class CaptionsController {
public:
    virtual ~CaptionsController() = default;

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
    };
    LanguageProbeServices languageProbeServices;

    // The generated captions track took the subtitle display.
    std::function<void()> onDisplayAttached;
    // A captions display was chosen.
    std::function<void()> onDisplaySelection;

    bool displayActive = false;
    std::int64_t displayGeneration = 0;
    struct ExternalSelection {
        std::int64_t generation = 0;
        bool confirmed = false;
    };
    ExternalSelection externalSelection;

    // Before the window loads an external subtitle: a new display generation,
    // recorded as the unconfirmed external selection. Returns the generation.
    std::int64_t beginExternalSelection() {
        displayGeneration += 1;
        externalSelection = {displayGeneration, false};
        return displayGeneration;
    }

    // TODO(feature): attach to the job of the window's media and show its state in the window's CaptionStatusView.
    virtual void resetForMediaChange() {}
    virtual void cancelInterfaceTask() {}
    virtual void setInterfaceSelection() {}
    virtual void applyExternalSelection(std::int64_t /*generation*/, bool /*success*/) {}
};
