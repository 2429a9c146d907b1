// The generated subtitle track: the attached job's cues shown live in the
// player core as an ASS track, each cue appended once per begin.
#include "captions/CaptionsController.hpp"

#include "captions/CaptionSRT.hpp"
#include "engine/PlayerEngine.hpp"

#include "platform/MainExecutor.hpp"

#include <cmath>

namespace {

// A time in seconds as whole microseconds (truncated), when it is finite, not
// negative (-0 counts as 0) and fits a signed 64-bit count.
std::optional<std::int64_t> microseconds(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
    const double us = std::trunc(seconds * 1'000'000.0);
    if (!(us < 9223372036854775808.0)) return std::nullopt;
    return static_cast<std::int64_t>(us);
}

}  // namespace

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

void CaptionsController::beginGeneratedTrack(PlayerEngine& core, const std::vector<CaptionRenderEvent>& events) {
    core.beginGeneratedSubtitleTrackWithHeader(generatedTrackHeader());
    displayActive = true;
    if (onDisplayAttached) onDisplayAttached();
    readOrder_ = 0;
    fedEvents_.clear();
    if (!events.empty()) feedGeneratedEvents(events, core);
}

void CaptionsController::feedGeneratedEvents(const std::vector<CaptionRenderEvent>& events, PlayerEngine& core) {
    for (const CaptionRenderEvent& event : events) {
        if (!(event.start < event.end)) continue;
        const std::optional<std::int64_t> startUs = microseconds(event.start);
        const std::optional<std::int64_t> endUs = microseconds(event.end);
        if (!startUs || !endUs || *startUs >= *endUs) continue;
        if (!fedEvents_.insert(event).second) continue;
        const std::string text = CaptionSRT::assEventText(readOrder_, event.source, event.translation);
        readOrder_ += 1;
        core.appendGeneratedSubtitleEvent(text, *startUs, *endUs - *startUs);
    }
}

void CaptionsController::refreshTaskDisplay(const CaptionTaskCenter::TaskPtr& job,
                                            const std::vector<CaptionRenderEvent>* events) {
    if (!job || job != task_ || !wantsTaskDisplay) return;
    std::shared_ptr<PlayerEngine> core = core_.lock();
    if (!core) return;
    const std::vector<CaptionRenderEvent> all = eventsOf(*job);
    if (all.empty()) return;
    if (!taskDisplayActive) {
        // A subtitle file the player is loading keeps the display.
        const bool claimed = externalSelection.generation != 0 && !externalSelection.confirmed &&
                             externalSelection.generation == displayGeneration;
        if (claimed) return;
        taskDisplayActive = true;
        beginGeneratedTrack(*core, all);
        return;
    }
    if (displayActive) feedGeneratedEvents(events ? *events : all, *core);
}

void CaptionsController::cancelInterfaceTask() {
    displayGeneration += 1;
    externalSelection = {};
    wantsTaskDisplay = false;
    displayActive = false;
}

void CaptionsController::applyExternalSelection(std::int64_t generation, bool success) {
    if (externalSelection.generation != generation || displayGeneration != generation) return;
    externalSelection = {};
    if (success) {
        cancelInterfaceTask();
        return;
    }
    std::weak_ptr<CaptionsController*> weak = self_;
    platform::postToMain([weak, generation] {
        auto self = weak.lock();
        if (!self) return;
        CaptionsController& controller = **self;
        if (controller.displayGeneration != generation || controller.externalSelection.generation != 0) return;
        if (controller.task_) controller.refreshTaskDisplay(controller.task_, nullptr);
    });
}
