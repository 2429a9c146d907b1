// The engine's own way into a QXPlayerCore, for tests and benchmarks: a core
// that drives components of its own (fakes, or the real ones without the
// process's installed set), its roles and components, and narrow readings
// and entries of what only the coordinator holds (the display link, the
// session's video given up, the index prefetch's inputs, the automation
// hooks, the open video's facts). The coordinator itself is reached only by
// these accessors' definitions (QXPlayerCore.cpp).
//
// Threads: the main thread, as every QXPlayerCore call.
#pragma once

#include "BrimloPlayerZovudArod/QXPlayerCore.hpp"
#include "core/playback/Playback.hpp"
#include "core/tracks/Tracks.hpp"
#include "core/transport/Transport.hpp"

#include <cstdint>
#include <memory>

namespace platform {
class DispatchTimer;
}

namespace qx {

class AudioPipeline;
class CoreComponents;
class CoreRenderer;
class DamageEvidence;
class DemuxPump;
class InterpolationHandoff;
class MediaClock;
class MediaStatusReports;
class OpenPreparation;
class PictureOutput;
class PlayerCoreInner;
class QXFrameBudgetGenerator;
class ReopenDecisions;
class SourceGrowthWatch;
class SubtitleFeed;
class TimelineDamage;
class VideoPipeline;
struct AutomationSchedule;
struct IndexPrefetchInputs;
struct PresentedFrameRecord;
struct SharedSignals;

struct PlayerCoreAccess {
    // components: null takes the process's installed set.
    static std::unique_ptr<QXPlayerCore> make(std::shared_ptr<QXHostView> view, bool previewMode,
                                              std::shared_ptr<CoreComponents> components);
    static Playback& playback(QXPlayerCore& core);
    // For the accessors below (defined beside QXPlayerCore); tests take those.
    static PlayerCoreInner& inner(QXPlayerCore& core);
};

// A core with components of its own (tests and benchmarks).
inline std::unique_ptr<QXPlayerCore> makePlayerCoreForTesting(std::shared_ptr<QXHostView> view, bool previewMode,
                                                              std::shared_ptr<CoreComponents> components) {
    return PlayerCoreAccess::make(std::move(view), previewMode, std::move(components));
}
// The core's transport role with the readings and entries the engine's own code uses.
inline Transport& transportForTesting(QXPlayerCore& core) { return static_cast<Transport&>(core.transport()); }
// The core's tracks role with the subtitle renderer the engine's own code uses.
inline Tracks& tracksForTesting(QXPlayerCore& core) { return static_cast<Tracks&>(core.tracks()); }
// The core's playback: the render tick, the clock's hand-off, end of stream and seek landings.
inline Playback& playbackForTesting(QXPlayerCore& core) { return PlayerCoreAccess::playback(core); }
// The viewport the renderer draws at and the subtitle overlay over the picture (main thread).
PictureOutput& pictureOutputForTesting(QXPlayerCore& core);
// The reopens of the open file and what the next open of it does (main thread).
ReopenDecisions& reopenDecisionsForTesting(QXPlayerCore& core);
// The media status role's watch over growing and partly present sources:
// the scans' lists and the growth report the role reads (main thread).
SourceGrowthWatch& sourceGrowthForTesting(QXPlayerCore& core);
// The media status role's damage work: recording, seek snapping, the duration grown by content.
TimelineDamage& timelineDamageForTesting(QXPlayerCore& core);
// The session's components, each with the threads its own header names
// (any thread for their counters and atomics, the main thread for the rest):
// the preparation (the open queue's record and owner), the pipelines, the
// signals every thread of the session tests, the media clock, the damage
// evidence and where the session's threads report it, the embedded subtitle
// track's feed, and frame interpolation's hand-off and generator (null
// without components).
OpenPreparation& openPreparationForTesting(QXPlayerCore& core);
DemuxPump& demuxPumpForTesting(QXPlayerCore& core);
VideoPipeline& videoPipelineForTesting(QXPlayerCore& core);
AudioPipeline& audioPipelineForTesting(QXPlayerCore& core);
SharedSignals& sharedSignalsForTesting(QXPlayerCore& core);
MediaClock& mediaClockForTesting(QXPlayerCore& core);
DamageEvidence& damageEvidenceForTesting(QXPlayerCore& core);
MediaStatusReports& statusReportsForTesting(QXPlayerCore& core);
SubtitleFeed& subtitleFeedForTesting(QXPlayerCore& core);
const std::shared_ptr<InterpolationHandoff>& interpolationForTesting(QXPlayerCore& core);
const std::shared_ptr<QXFrameBudgetGenerator>& frameGeneratorForTesting(QXPlayerCore& core);
// The renderer the core draws with (null without a device).
const std::shared_ptr<CoreRenderer>& rendererForTesting(QXPlayerCore& core);
// Main thread: the record of the frame last handed to the renderer.
const PresentedFrameRecord& lastPresentedFrameForTesting(QXPlayerCore& core);
// What only the coordinator holds (main thread unless stated):
// whether it holds a display link (made by the session's first open, gone
// with a stop or without links in the view);
bool displayLinkHeldForTesting(QXPlayerCore& core);
// the session plays audio only because its video failed (any thread);
bool videoTrackGivenUpForTesting(QXPlayerCore& core);
// what the demux pump's index prefetch question reads of the session for
// this open (any thread);
IndexPrefetchInputs indexPrefetchInputsForTesting(QXPlayerCore& core, std::int64_t openGeneration);
// the automation hooks: a schedule run as an install after an open runs it,
// and the stepped seek driver's current timer (null when none runs);
void runAutomationScheduleForTesting(QXPlayerCore& core, const AutomationSchedule& schedule);
std::shared_ptr<platform::DispatchTimer> automationSeekDriverForTesting(QXPlayerCore& core);
// the open video's size and frame rate as an open would publish them.
void setVideoFactsForTesting(QXPlayerCore& core, int width, int height, double fps);

}  // namespace qx
