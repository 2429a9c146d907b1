// The generated subtitle track: the attached job's cues (or a caption file's)
// shown live in the player core as an ASS track, each cue appended once per
// begin; the hand-over of the subtitle display between the controller and the
// player's own selection by display generations, so that a late completion
// does no harm; and the Subtitles menu's item that brings the track back.
#include "captions/CaptionsController.hpp"

#include "captions/CaptionSRT.hpp"
#include "captions/CaptionSubtitleFiles.hpp"
#include "engine/PlayerTracks.hpp"
#include "support/LocalizedText.hpp"

#include "platform/LocalizedFormat.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/MainThreadCheck.hpp"

#include <cmath>

namespace {

// A time in seconds as whole microseconds (truncated), when it is finite, not
// negative (-0 counts as 0) and fits a signed 64-bit count.
std::optional<std::int64_t> microseconds(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
    const double us = std::trunc(seconds * 1'000'000.0);
    // The bound is 2^63, which a double holds exactly; the largest signed 64-bit value is not
    // representable as a double. Casting a number at or above the bound would be undefined, so it
    // is refused first. Truncation turns 1.2345678 s into 1234567.
    if (!(us < 9223372036854775808.0)) return std::nullopt;
    return static_cast<std::int64_t>(us);
}

}  // namespace

// The text is built once, on first use, and the same string is returned from then on. Font sizes,
// outlines and margins are in units of the 1280 by 720 script resolution, so changing PlayResX or
// PlayResY rescales all three styles.
const std::string& CaptionsController::generatedTrackHeader() {
    static const std::string header =
        "[Script Info]\n"
        "ScriptType: v4.00+\n"
        "PlayResX: 1280\n"
        "PlayResY: 720\n"
        "WrapStyle: 0\n"
        "\n"
        "[V4+ Styles]\n"
        "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
        "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
        "MarginR, MarginV, Encoding\n"
        "Style: Solo,Arial,55,&H00FFFFFF,&H000000FF,&H00000000,&H80000000,0,0,0,0,100,100,0,0,1,3,0,2,25,25,22,1\n"
        "Style: Trans,Arial,52,&H00FFFFFF,&H000000FF,&H00000000,&H80000000,0,0,0,0,100,100,0,0,1,3,0,2,25,25,22,1\n"
        "Style: Src,Arial,42,&H30E8E8E8,&H000000FF,&H00000000,&H80000000,0,0,0,0,100,100,0,0,1,2,0,2,25,25,22,1\n"
        "\n"
        "[Events]\n"
        "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
    return header;
}

// The read order and the set of fed events describe the track now in the core, so both restart
// with it. If the old set were kept, feedGeneratedEvents would skip the cues already shown in the
// previous track and leave them out of the new one.
void CaptionsController::beginGeneratedTrack(PlayerTracks& core, const std::vector<CaptionRenderEvent>& events) {
    core.beginGeneratedSubtitleTrackWithHeader(generatedTrackHeader());
    displayActive = true;
    if (onDisplayAttached) onDisplayAttached();
    readOrder_ = 0;
    fedEvents_.clear();
    if (!events.empty()) feedGeneratedEvents(events, core);
}

void CaptionsController::feedGeneratedEvents(const std::vector<CaptionRenderEvent>& events, PlayerTracks& core) {
    for (const CaptionRenderEvent& event : events) {
        // Written as a negated comparison so that a NaN in either time is skipped too, along with
        // empty and reversed spans.
        if (!(event.start < event.end)) continue;
        const std::optional<std::int64_t> startUs = microseconds(event.start);
        const std::optional<std::int64_t> endUs = microseconds(event.end);
        // Checked again in microseconds because truncation can close a tiny gap: 1.0000001 s and
        // 1.0000004 s both become 1000000, which would give a zero duration.
        if (!startUs || !endUs || *startUs >= *endUs) continue;
        // Recorded after the time checks, so a skipped event takes no read order and the numbers
        // run from 0 without gaps. This set is what lets callers pass the full list again and
        // again.
        if (!fedEvents_.insert(event).second) continue;
        const std::string text = CaptionSRT::assEventText(readOrder_, event.source, event.translation);
        readOrder_ += 1;
        // The core takes a start and a duration, not an end: a cue from 1.5 s to 4 s is passed as
        // 1500000 and 2500000.
        core.appendGeneratedSubtitleEvent(text, *startUs, *endUs - *startUs);
    }
}

// Called with a new batch, or with null to mean everything the job has so far. When the job's
// track is not up yet the batch is ignored and the track begins with the full list, so cues from
// earlier batches are not lost.
void CaptionsController::refreshTaskDisplay(const CaptionTaskCenter::TaskPtr& job,
                                            const std::vector<CaptionRenderEvent>* events) {
    if (!job || job != task_ || !wantsTaskDisplay) return;
    std::shared_ptr<PlayerTracks> core = core_.lock();
    if (!core) return;
    const std::vector<CaptionRenderEvent> all = eventsOf(*job);
    if (all.empty()) return;
    if (!taskDisplayActive) {
        // A subtitle file the player (or a caption file the controller) is loading keeps the display.
        if (externalSelection) return;
        taskDisplayActive = true;
        beginGeneratedTrack(*core, all);
        return;
    }
    if (displayActive) feedGeneratedEvents(events ? *events : all, *core);
}

// Gives the display up. The pending load is withdrawn first, while its generation still matches
// and its claim can be released; the refresh posted by that release carries the old generation, so
// the increment that follows turns it into a no-op. The job stays attached, and reattachAction can
// bring its track back.
void CaptionsController::cancelInterfaceTask() {
    setInterfaceSelection();
    displayGeneration += 1;
    externalSelection.reset();
    cancelInterfaceRequestTask();
    wantsTaskDisplay = false;
    displayActive = false;
}

void CaptionsController::setInterfaceSelection() {
    if (!interfaceRequestID_) return;
    // Cleared before anything else, so a completion that still arrives fails its request
    // comparison in loadExistingSidecar.
    interfaceRequestID_.reset();
    cancelInterfaceRequestTask();
    hideStatus();
    if (interfaceSelection_) {
        const std::int64_t generation = *interfaceSelection_;
        interfaceSelection_.reset();
        applyExternalSelection(generation, false);
    }
}

// Settles the claim made under this generation. Both values must match: if generation 5 claimed
// the display and a later choice moved the counter to 6, the answer for 5 changes nothing. Success
// hands the display over; failure lets the attached job's track return.
void CaptionsController::applyExternalSelection(std::int64_t generation, bool success) {
    if (externalSelection != generation || displayGeneration != generation) return;
    externalSelection.reset();
    if (success) {
        cancelInterfaceTask();
        return;
    }
    std::weak_ptr<CaptionsController*> weak = self_;
    platform::postToMain([weak, generation] {
        auto self = weak.lock();
        if (!self) return;
        CaptionsController& controller = **self;
        // Tested again because another selection may have been made between the posting and this
        // run.
        if (controller.displayGeneration != generation || controller.externalSelection) return;
        if (controller.task_) controller.refreshTaskDisplay(controller.task_, nullptr);
    });
}

// ---------------------------------------------------------------------------
// The Subtitles menu's item

std::optional<CaptionsController::GeneratedTrackItem> CaptionsController::generatedTrackMenuItem() const {
    const bool jobHasEvents = task_ && !eventsOf(*task_).empty();
    GeneratedTrackItem item;
    if (jobHasEvents) {
        const char* key = task_->targetTag() ? "captions.track.generatedBilingual" : "captions.track.generated";
        item.title = platform::formatLocalized(localizedText(key), task_->languageLabel);
        if (!task_->progressText.empty()) item.title += " \u00B7 " + task_->progressText;
    } else if (displayedExistingName) {
        item.title = *displayedExistingName;
    } else {
        return std::nullopt;
    }
    // When the job has cues, the title names the job. If a caption file's track is what is being
    // shown, displayActive is true but taskDisplayActive is false, so the item is not marked as
    // on.
    item.on = displayActive && !(jobHasEvents && !taskDisplayActive);
    return item;
}

void CaptionsController::reattachAction() {
    std::shared_ptr<PlayerTracks> core = core_.lock();
    if (!core) return;
    // Read before the claim is dropped. Dropping it ahead of setInterfaceSelection also keeps that
    // call from posting a refresh, since applyExternalSelection then finds no matching claim.
    const bool wasClaimed = externalSelection.has_value();
    externalSelection.reset();
    setInterfaceSelection();
    if (onDisplaySelection) onDisplaySelection();
    displayGeneration += 1;
    cancelInterfaceRequestTask();
    if (task_) {
        const std::vector<CaptionRenderEvent> events = eventsOf(*task_);
        if (!events.empty()) {
            wantsTaskDisplay = true;
            if (displayActive && taskDisplayActive) {
                // The track is still up, so it is not begun again; feeding the full list adds just
                // the cues it does not have yet.
                if (wasClaimed) feedGeneratedEvents(events, *core);
                return;
            }
            taskDisplayActive = true;
            beginGeneratedTrack(*core, events);
            return;
        }
    }
    // Reached without a job or while the job has no cues: the cues of the last loaded caption file
    // are shown again, unless a generated track is already on display.
    if (!displayedEvents.empty() && !displayActive) beginGeneratedTrack(*core, displayedEvents);
}

// ---------------------------------------------------------------------------
// A caption file made earlier

void CaptionsController::loadExistingSidecar(const platform::Url& file, bool bilingual, const MediaContext& context) {
    platform::checkOnMainThread("CaptionsController::loadExistingSidecar");
    // An older load is withdrawn under its own generation before the counter moves on and this
    // load claims the display.
    setInterfaceSelection();
    displayGeneration += 1;
    const std::int64_t generation = displayGeneration;
    externalSelection = generation;
    if (onDisplaySelection) onDisplaySelection();
    const std::int64_t session = sessionGeneration_;
    auto token = beginInterfaceRequest();
    const std::int64_t requestID = *interfaceRequestID_;
    interfaceSelection_ = generation;
    std::weak_ptr<CaptionsController*> weak = self_;
    const std::string name = file.lastPathComponent();
    showStatus(
        platform::formatLocalized(localizedText("captions.status.loadingExisting"), name),
        [weak, requestID] {
            auto self = weak.lock();
            // The comparison keeps a cancel action left from this load from withdrawing a later
            // one.
            if (self && (*self)->interfaceRequestID_ == requestID) (*self)->setInterfaceSelection();
        },
        localizedText("captions.button.cancel"));
    std::weak_ptr<PlayerTracks> core = context.core;
    CaptionSubtitleFiles::readRenderEventsAsync(
        file, token, [] { return CaptionEngine::shouldPauseForPlayback(); }, bilingual,
        [weak, token, session, requestID, generation, name, core](std::optional<std::vector<CaptionRenderEvent>> events) {
            auto self = weak.lock();
            if (!self || token->isCancelled()) return;
            CaptionsController& controller = **self;
            if (controller.sessionGeneration_ != session || controller.interfaceRequestID_ != requestID) return;
            // The request is over whatever its result, so its state and status message go before
            // the generation test; a load overtaken by another display choice then ends silently.
            controller.interfaceTask_.reset();
            controller.interfaceRequestID_.reset();
            controller.interfaceSelection_.reset();
            controller.hideStatus();
            if (controller.displayGeneration != generation) return;
            // A file without cues counts as a failure. The claim is released and the attached job
            // is left in place, so its track can return.
            if (!events || events->empty()) {
                controller.applyExternalSelection(generation, false);
                if (controller.presenter.presentNotice) {
                    controller.presenter.presentNotice(
                        platform::formatLocalized(localizedText("captions.error.readFailed"), name));
                }
                return;
            }
            if (controller.externalSelection == generation) {
                // The claim is dropped by hand because cancelInterfaceTask advances the generation
                // and clears displayActive; beginGeneratedTrack sets displayActive again below.
                controller.externalSelection.reset();
                controller.cancelInterfaceTask();
            }
            if (controller.task_) {
                // The listener is removed while the job is still held; after the reset there would
                // be no pointer to reach it through.
                controller.task_->removeListener(*controller.listenerOwner_);
                controller.task_.reset();
            }
            controller.core_ = core;
            controller.taskDisplayActive = false;
            controller.displayedExistingName = name;
            // Stored even if the core is gone by now; the list also serves reattachAction after
            // another subtitle has been selected.
            controller.displayedEvents = std::move(*events);
            if (auto shown = core.lock()) controller.beginGeneratedTrack(*shown, controller.displayedEvents);
        });
}
