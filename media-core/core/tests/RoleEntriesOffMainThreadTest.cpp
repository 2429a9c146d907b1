// Every entry of the picture, thumbnails and media status roles, and of the
// media status role's own components, checks its thread: each is
// called on an idle core from the main thread (no violation), then from a
// worker, where it is counted and logged in the shipped build and aborts
// debug and sanitizer builds. The count is how many owner checks the call
// trips: a picture setter's tail refreshes the overlay and reads the
// presentation record, each of which checks its thread too; a redraw reads
// the presentation record, and a redraw (of a layout, of a new screen, of
// the drag effect) or the motion-compare view asks the picture output, which
// checks its thread as well; an interpolation answer built from another asks
// that one's check as well, the video's facts read the HDR name of the
// media status, and whether a picture of the session was presented reads the
// presentation record.
#include "CoreTestFixture.hpp"
#include "OffMainThreadCall.hpp"
#include "core/session/PlayerCoreAccess.hpp"
#include "core/status/SourceGrowthWatch.hpp"
#include "core/status/TimelineDamage.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace coretest {
namespace {

struct RoleEntry {
    const char* role;
    const char* name;
    std::function<void(QXPlayerCore&)> call;
    std::uint64_t violations;
};

const std::vector<RoleEntry>& roleEntries() {
    static const std::vector<RoleEntry> table{
        {"picture", "setAspectMode", [](QXPlayerCore& c) { c.picture().setAspectMode(1); }, 3},
        {"picture", "setForcedAspect", [](QXPlayerCore& c) { c.picture().setForcedAspect(1.5); }, 3},
        {"picture", "setCropAspect", [](QXPlayerCore& c) { c.picture().setCropAspect(1.5); }, 3},
        {"picture", "setRotation", [](QXPlayerCore& c) { c.picture().setRotation(90); }, 3},
        {"picture", "setMirror", [](QXPlayerCore& c) { c.picture().setMirror(1); }, 3},
        {"picture", "setBrightness", [](QXPlayerCore& c) { c.picture().setBrightness(0.1); }, 3},
        {"picture", "setContrast", [](QXPlayerCore& c) { c.picture().setContrast(1.1); }, 3},
        {"picture", "setSaturation", [](QXPlayerCore& c) { c.picture().setSaturation(0.9); }, 3},
        {"picture", "setGamma", [](QXPlayerCore& c) { c.picture().setGamma(1.2); }, 3},
        {"picture", "setXdrEnabled", [](QXPlayerCore& c) { c.picture().setXdrEnabled(false); }, 1},
        {"picture", "xdrEnabled", [](QXPlayerCore& c) { (void)c.picture().xdrEnabled(); }, 1},
        {"picture", "xdrAvailable", [](QXPlayerCore& c) { (void)c.picture().xdrAvailable(); }, 1},
        {"picture", "displayEDRHeadroom", [](QXPlayerCore& c) { (void)c.picture().displayEDRHeadroom(); }, 1},
        {"picture", "displayEDRCapable", [](QXPlayerCore& c) { (void)c.picture().displayEDRCapable(); }, 1},
        {"picture", "displayScreenChanged", [](QXPlayerCore& c) { c.picture().displayScreenChanged(); }, 5},
        {"picture", "clearVideoSurface", [](QXPlayerCore& c) { c.picture().clearVideoSurface(); }, 1},
        {"picture", "setWindowVisibleForRendering",
         [](QXPlayerCore& c) { c.picture().setWindowVisibleForRendering(true); }, 1},
        {"picture", "notePausedLayoutChange", [](QXPlayerCore& c) { c.picture().notePausedLayoutChange(); }, 3},
        {"picture", "prewarmWindowDragEffect", [](QXPlayerCore& c) { c.picture().prewarmWindowDragEffect(); }, 1},
        {"picture", "setWindowDragEffectStrength",
         [](QXPlayerCore& c) { c.picture().setWindowDragEffectStrength(0.5, 0.5, 1, 1); }, 3},
        {"picture", "setFrameInterpolationMode", [](QXPlayerCore& c) { c.picture().setFrameInterpolationMode(0); }, 2},
        {"picture", "frameInterpolationMode", [](QXPlayerCore& c) { (void)c.picture().frameInterpolationMode(); }, 1},
        {"picture", "frameInterpolationAvailable",
         [](QXPlayerCore& c) { (void)c.picture().frameInterpolationAvailable(); }, 1},
        {"picture", "frameInterpolationCoverage",
         [](QXPlayerCore& c) { (void)c.picture().frameInterpolationCoverage(); }, 2},
        {"picture", "staticInterpolationBypassCode",
         [](QXPlayerCore& c) { (void)c.picture().staticInterpolationBypassCode(); }, 2},
        {"picture", "frameInterpolationContentBypassed",
         [](QXPlayerCore& c) { (void)c.picture().frameInterpolationContentBypassed(); }, 3},
        {"picture", "frameInterpolationUnavailableDescription",
         [](QXPlayerCore& c) { (void)c.picture().frameInterpolationUnavailableDescription(); }, 3},
        {"picture", "frameInterpolationStatus", [](QXPlayerCore& c) { (void)c.picture().frameInterpolationStatus(); },
         3},
        {"picture", "setMotionCompareEnabled", [](QXPlayerCore& c) { c.picture().setMotionCompareEnabled(false); }, 3},
        {"thumbnails", "requestTimelinePreviewAt", [](QXPlayerCore& c) { c.thumbnails().requestTimelinePreviewAt(1); },
         1},
        {"thumbnails", "cancelTimelinePreview", [](QXPlayerCore& c) { c.thumbnails().cancelTimelinePreview(); }, 1},
        {"thumbnails", "timelinePreviewImageAt",
         [](QXPlayerCore& c) { (void)c.thumbnails().timelinePreviewImageAt(1, nullptr); }, 1},
        {"thumbnails", "timelineDustSnapshot", [](QXPlayerCore& c) { (void)c.thumbnails().timelineDustSnapshot(); }, 1},
        {"thumbnails", "setTimelinePreviewSuspended",
         [](QXPlayerCore& c) { c.thumbnails().setTimelinePreviewSuspended(false); }, 1},
        {"media status", "mediaInfo", [](QXPlayerCore& c) { (void)c.mediaStatus().mediaInfo(); }, 1},
        {"media status", "hdrDescription", [](QXPlayerCore& c) { (void)c.mediaStatus().hdrDescription(); }, 1},
        {"media status", "hdrDetailDescription", [](QXPlayerCore& c) { (void)c.mediaStatus().hdrDetailDescription(); },
         1},
        {"media status", "damageSnapshot", [](QXPlayerCore& c) { (void)c.mediaStatus().damageSnapshot(); }, 1},
        {"media status", "sourceGrowing", [](QXPlayerCore& c) { (void)c.mediaStatus().sourceGrowing(); }, 1},
        {"media status", "sourceWaiting", [](QXPlayerCore& c) { (void)c.mediaStatus().sourceWaiting(); }, 1},
        {"media status", "sourceStalled", [](QXPlayerCore& c) { (void)c.mediaStatus().sourceStalled(); }, 1},
        {"media status", "contentSearching", [](QXPlayerCore& c) { (void)c.mediaStatus().contentSearching(); }, 1},
        {"media status", "sourceWaitingForIndex",
         [](QXPlayerCore& c) { (void)c.mediaStatus().sourceWaitingForIndex(); }, 1},
        {"media status", "cancelIndexWait", [](QXPlayerCore& c) { c.mediaStatus().cancelIndexWait(); }, 1},
        {"media status", "videoInfo", [](QXPlayerCore& c) { (void)c.mediaStatus().videoInfo(); }, 1},
        {"media status", "hasEverPresentedThisSession",
         [](QXPlayerCore& c) { (void)c.mediaStatus().hasEverPresentedThisSession(); }, 2},
        {"media status", "backgroundDirectoryScanReady",
         [](QXPlayerCore& c) { (void)c.mediaStatus().backgroundDirectoryScanReady(); }, 1},
    };
    return table;
}

TEST_F(CoreTest, EachPictureThumbnailsAndMediaStatusEntryCalledFromAWorkerIsCounted) {
    auto core = makeCore();
    for (const RoleEntry& e : roleEntries()) {
        SCOPED_TRACE(std::string(e.role) + ": " + e.name);
        expectViolations(callOnMainThenOffIt(*core, e.name, e.call, e.violations));
    }
}

// The media status role's own components, each entry the core and playback
// call on the main thread: the growth watch (growing and partly present
// sources) and the damage work (recording aside, which any thread may do).
const std::vector<RoleEntry>& statusComponentEntries() {
    using G = qx::SourceGrowthWatch;
    using D = qx::TimelineDamage;
    const auto growth = [](void (*fn)(G&)) { return [fn](QXPlayerCore& c) { fn(qx::sourceGrowthForTesting(c)); }; };
    const auto damage = [](void (*fn)(D&)) { return [fn](QXPlayerCore& c) { fn(qx::timelineDamageForTesting(c)); }; };
    static const std::vector<RoleEntry> table{
        {"growth", "publishIfChanged", growth([](G& g) { g.publishIfChanged(); }), 1},
        {"growth", "tickDue", growth([](G& g) { (void)g.tickDue(); }), 1},
        {"growth", "contentScanReady", growth([](G& g) { g.contentScanReady(); }), 1},
        {"growth", "checkContentSearchAfterMs", growth([](G& g) { g.checkContentSearchAfterMs(1000); }), 1},
        {"growth", "resetForStop", growth([](G& g) { g.resetForStop(); }), 1},
        {"growth", "report", growth([](G& g) { (void)g.report(); }), 1},
        {"growth", "scans", growth([](G& g) { (void)g.scans(); }), 1},
        {"growth", "pendingSpansUs", growth([](G& g) { (void)g.pendingSpansUs(); }), 1},
        {"growth", "noContentSpansUs", growth([](G& g) { (void)g.noContentSpansUs(); }), 1},
        {"growth", "contentScanStarted", growth([](G& g) { (void)g.contentScanStarted(); }), 1},
        {"damage", "forgetSession", damage([](D& d) { d.forgetSession(); }), 1},
        {"damage", "endHasEvidence", damage([](D& d) { (void)d.endHasEvidence(); }), 1},
        {"damage", "snapSeekSeconds", damage([](D& d) { (void)d.snapSeekSeconds(1.0, false); }), 1},
        {"damage", "epochOffsetChanged", damage([](D& d) { d.epochOffsetChanged(); }), 1},
        {"damage", "notePresented", damage([](D& d) { d.notePresented(1.0, false); }), 1},
        {"damage", "flushExtendedDuration", damage([](D& d) { d.flushExtendedDuration(); }), 1},
        {"damage", "contentRun", damage([](D& d) { (void)d.contentRun(); }), 1},
        {"damage", "takeSeekHoleNotice", damage([](D& d) { (void)d.takeSeekHoleNotice(3); }), 1},
        {"damage", "seekHoleNoticed", damage([](D& d) { (void)d.seekHoleNoticed(3); }), 1},
    };
    return table;
}

TEST_F(CoreTest, EachMediaStatusComponentEntryCalledFromAWorkerIsCounted) {
    auto core = makeCore();
    for (const RoleEntry& e : statusComponentEntries()) {
        SCOPED_TRACE(std::string(e.role) + ": " + e.name);
        expectViolations(callOnMainThenOffIt(*core, e.name, e.call, e.violations));
    }
}

}  // namespace
}  // namespace coretest
