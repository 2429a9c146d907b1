// Every main-thread entry of playback checks its thread: each is called on an
// idle core from the main thread (no violation), then from a worker, where it
// is counted and logged in the shipped build and aborts debug and sanitizer
// builds. The count is how many owner checks the call trips: the clock's
// set-up has the clock follow the output (its own check), a stepped picture
// is handed to the picture output (its own check) and, refused (no renderer
// set up), keeps the paused link for it, and the picture
// readings ask the presenter, which checks its thread too. The readings any
// thread may make (seekSettled, presentedFrameRate, lastStarvedTickUs,
// availableEndUs, uptimeUs) are not listed.
#include "CoreTestFixture.hpp"
#include "OffMainThreadCall.hpp"

#include "core/playback/PictureOutput.hpp"
#include "core/queues/QueueRecords.hpp"
#include "core/session/ReopenDecisions.hpp"
#include "core/session/PlayerCoreAccess.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace coretest {
namespace {

struct PlaybackEntry {
    const char* name;
    std::function<void(qx::Playback&)> call;
    std::uint64_t violations;
};

const std::vector<PlaybackEntry>& playbackEntries() {
    using P = qx::Playback;
    static const std::vector<PlaybackEntry> table{
        {"renderTick", [](P& p) { p.renderTick(platform::DisplayLinkTick{}); }, 1},
        {"resetForOpen", [](P& p) { p.resetForOpen(); }, 1},
        {"setUpClockForPlayback", [](P& p) { p.setUpClockForPlayback(0.0, false, 0); }, 2},
        {"followAudioOutput", [](P& p) { p.followAudioOutput(nullptr); }, 1},
        {"resetForStop", [](P& p) { p.resetForStop(); }, 1},
        {"tryPresentSeekFrame", [](P& p) { p.tryPresentSeekFrame(); }, 1},
        {"landSeekWithFirstPicture", [](P& p) { p.landSeekWithFirstPicture(0, true); }, 1},
        {"keepLinkForPausedSeek", [](P& p) { p.keepLinkForPausedSeek(); }, 1},
        {"presentSteppedFrame", [](P& p) { p.presentSteppedFrame(qx::DecodedFrame{}); }, 3},
        {"seekRequestedAt", [](P& p) { p.seekRequestedAt(0); }, 1},
        {"seekStarting", [](P& p) { p.seekStarting(0, false); }, 1},
        {"seekGenerationAdvanced", [](P& p) { p.seekGenerationAdvanced(); }, 1},
        {"settleSeekWithoutPicture", [](P& p) { p.settleSeekWithoutPicture(0); }, 1},
        {"notePicturePresented", [](P& p) { p.notePicturePresented(); }, 1},
        {"forgetRefusedPictureRetry", [](P& p) { p.forgetRefusedPictureRetry(); }, 1},
        {"rebufferHolding", [](P& p) { (void)p.rebufferHolding(); }, 1},
        {"endRebufferHold", [](P& p) { p.endRebufferHold(true); }, 1},
        {"wakeAudioOnlyTimer", [](P& p) { p.wakeAudioOnlyTimer(); }, 1},
        {"parkAudioOnlyTimer", [](P& p) { p.parkAudioOnlyTimer(); }, 1},
        {"audioOnlyTimerArmed", [](P& p) { (void)p.audioOnlyTimerArmed(); }, 1},
        {"restartPresentedFrameRate", [](P& p) { p.restartPresentedFrameRate(); }, 1},
        {"hasEverPresentedThisSession", [](P& p) { (void)p.hasEverPresentedThisSession(); }, 2},
        {"lastPresentedPicture", [](P& p) { (void)p.lastPresentedPicture(); }, 2},
        {"loopSeeksRequested", [](P& p) { (void)p.loopSeeksRequested(); }, 1},
    };
    return table;
}

TEST_F(CoreTest, EachPlaybackEntryCalledFromAWorkerIsCounted) {
    auto core = makeCore();
    for (const PlaybackEntry& e : playbackEntries()) {
        SCOPED_TRACE(std::string("playback: ") + e.name);
        const auto call = [&e](QXPlayerCore& c) { e.call(qx::playbackForTesting(c)); };
        expectViolations(callOnMainThenOffIt(*core, e.name, call, e.violations));
    }
}

// The picture output beside playback: presentation, the viewport and the
// subtitle overlay. What reads or draws the recorded picture asks the video
// pipeline's presenter, which checks its thread too (and is the presenter
// reading's own check). The overlay's coalesced refresh request (any
// thread), its removal (also a refused session start on the open queue) and
// the render lock are not listed.
struct OutputEntry {
    const char* name;
    std::function<void(qx::PictureOutput&)> call;
    std::uint64_t violations;
};

TEST_F(CoreTest, EachPictureOutputEntryCalledFromAWorkerIsCounted) {
    using O = qx::PictureOutput;
    static const std::vector<OutputEntry> table{
        {"presenter", [](O& o) { (void)o.presenter(); }, 1},
        {"lastPresented", [](O& o) { (void)o.lastPresented(); }, 2},
        {"present", [](O& o) { (void)o.present(qx::DecodedFrame{}); }, 1},
        {"presentFirstQueuedPicture", [](O& o) { o.presentFirstQueuedPicture(); }, 1},
        {"retryRefused", [](O& o) { (void)o.retryRefused(); }, 2},
        {"redrawPresented", [](O& o) { (void)o.redrawPresented(true); }, 2},
        {"releaseCompare", [](O& o) { o.releaseCompare(); }, 2},
        {"setMotionCompare", [](O& o) { o.setMotionCompare(false); }, 2},
        {"fitRendererToView", [](O& o) { o.fitRendererToView(); }, 1},
        {"forgetViewport", [](O& o) { o.forgetViewport(); }, 1},
        {"redrawForNewLayout", [](O& o) { o.redrawForNewLayout(); }, 2},
        {"drawOverlayAt", [](O& o) { o.drawOverlayAt(0); }, 1},
        {"refreshOverlay", [](O& o) { o.refreshOverlay(); }, 2},
    };
    auto core = makeCore();
    for (const OutputEntry& e : table) {
        SCOPED_TRACE(std::string("picture output: ") + e.name);
        const auto call = [&e](QXPlayerCore& c) { e.call(qx::pictureOutputForTesting(c)); };
        expectViolations(callOnMainThenOffIt(*core, e.name, call, e.violations));
    }
}

// The session's reopen decisions: what an open of a file does, the reopens
// in software, the broken reorder's probe, the renderer's counts at the
// session start. Each trips its own check only (on an idle core nothing is
// open: no reopen is asked, no probe starts).
struct ReopenEntry {
    const char* name;
    std::function<void(qx::ReopenDecisions&)> call;
};

TEST_F(CoreTest, EachReopenDecisionsEntryCalledFromAWorkerIsCounted) {
    using R = qx::ReopenDecisions;
    static const std::vector<ReopenEntry> table{
        {"decideForOpen", [](R& r) { (void)r.decideForOpen("/nowhere.mp4"); }},
        {"sessionForcesSoftware", [](R& r) { (void)r.sessionForcesSoftware(); }},
        {"sessionRestampsFrameTimes", [](R& r) { (void)r.sessionRestampsFrameTimes(); }},
        {"softwareReopenTried", [](R& r) { (void)r.softwareReopenTried(); }},
        {"reopenInSoftware", [](R& r) { (void)r.reopenInSoftware(); }},
        {"brokenReorderSuspected", [](R& r) { r.brokenReorderSuspected(0, qx::ReorderProbeInput{}); }},
        {"cancelReorderProbe", [](R& r) { r.cancelReorderProbe(); }},
        {"reorderProbeForTesting", [](R& r) { (void)r.reorderProbeForTesting(); }},
        {"noteRendererBases", [](R& r) { r.noteRendererBases(0, 0); }},
        {"rendererShowedSinceOpen", [](R& r) { (void)r.rendererShowedSinceOpen(0, 0); }},
        {"rendererCommittedSinceOpen", [](R& r) { (void)r.rendererCommittedSinceOpen(0); }},
    };
    auto core = makeCore();
    for (const ReopenEntry& e : table) {
        SCOPED_TRACE(std::string("reopen decisions: ") + e.name);
        const auto call = [&e](QXPlayerCore& c) { e.call(qx::reopenDecisionsForTesting(c)); };
        expectViolations(callOnMainThenOffIt(*core, e.name, call, 1));
    }
}

}  // namespace
}  // namespace coretest
