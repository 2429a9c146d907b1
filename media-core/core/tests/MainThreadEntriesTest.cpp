// The core's main-thread entries check their thread: a call from a worker is
// counted and logged in the shipped build and aborts debug and sanitizer
// builds.
#include "CoreTestFixture.hpp"
#include "OffMainThreadCall.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace coretest {
namespace {

using Entry = std::pair<const char*, std::function<void(QXPlayerCore&)>>;

// The table is built on the first call and kept for the life of the program, so the returned
// reference stays valid.
const std::vector<Entry>& entries() {
    // Each row must trip exactly one owner check. An entry that starts calling a second checked
    // entry no longer fits here and belongs in the table that carries a count per row.
    static const std::vector<Entry> table{
        {"setVolume", [](QXPlayerCore& c) { c.transport().setVolume(0.5f); }},
        {"setMuted", [](QXPlayerCore& c) { c.transport().setMuted(true); }},
        {"setLoopPointA", [](QXPlayerCore& c) { c.transport().setLoopPointA(1); }},
        {"setLoopPointB", [](QXPlayerCore& c) { c.transport().setLoopPointB(2); }},
        {"clearLoop", [](QXPlayerCore& c) { c.transport().clearLoop(); }},
        {"setSubtitleScale", [](QXPlayerCore& c) { c.tracks().setSubtitleScale(1.5); }},
        {"beginGeneratedSubtitleTrackWithHeader",
         [](QXPlayerCore& c) { c.tracks().beginGeneratedSubtitleTrackWithHeader("[Script Info]\n"); }},
        {"cancelPendingSubtitleLoad", [](QXPlayerCore& c) { c.tracks().cancelPendingSubtitleLoad(); }},
        {"cancelTimelinePreview", [](QXPlayerCore& c) { c.thumbnails().cancelTimelinePreview(); }},
        {"setTimelinePreviewSuspended", [](QXPlayerCore& c) { c.thumbnails().setTimelinePreviewSuspended(true); }},
        {"prewarmWindowDragEffect", [](QXPlayerCore& c) { c.picture().prewarmWindowDragEffect(); }},
        {"cancelIndexWait", [](QXPlayerCore& c) { c.mediaStatus().cancelIndexWait(); }},
        {"mediaInfo", [](QXPlayerCore& c) { (void)c.mediaStatus().mediaInfo(); }},
    };
    return table;
}

// One idle core serves all rows, so state set by one call, such as loop point A, is still there
// for the next. The name goes to the helper along with the call, and the expected count is fixed
// at one.
TEST_F(CoreTest, EachMainThreadEntryCalledFromAWorkerIsAViolation) {
    auto core = makeCore();
    for (const auto& [name, call] : entries()) {
        // Names the entry in the output of a failure, which would otherwise point at the same line
        // for every row.
        SCOPED_TRACE(name);
        expectViolations(callOnMainThenOffIt(*core, name, call, 1));
    }
}

// The application's entries, by the role they belong to, each called on an
// idle core: how many owner checks a call from a worker trips (a picture
// setter's tail refreshes the overlay and reads the presentation record,
// each of which checks its thread too).
struct RoleEntry {
    // Used only in the failure trace; the call itself picks the role object.
    const char* role;
    const char* name;
    std::function<void(QXPlayerCore&)> call;
    // The total for one call from a worker, nested checks included. For setRotation it is 3: its
    // own check, the overlay refresh and the presentation record.
    std::uint64_t violations;
};

// Built once on first use and returned by reference, like the table above.
const std::vector<RoleEntry>& roleEntries() {
    // Only the three picture setters setAspectMode, setRotation and setBrightness expect 3; the
    // other two picture entries and the rest of the table expect 1. A change to what those setters
    // call at their end, adding or removing a checked call, has to be matched in these numbers.
    static const std::vector<RoleEntry> table{
        {"transport", "play", [](QXPlayerCore& c) { c.transport().play(); }, 1},
        {"transport", "pause", [](QXPlayerCore& c) { c.transport().pause(); }, 1},
        {"transport", "togglePlayPause", [](QXPlayerCore& c) { c.transport().togglePlayPause(); }, 1},
        {"transport", "seekTo", [](QXPlayerCore& c) { c.transport().seekTo(1.0); }, 1},
        {"transport", "prefetchScrubHintAt", [](QXPlayerCore& c) { c.transport().prefetchScrubHintAt(1.0); }, 1},
        {"transport", "stepFrame", [](QXPlayerCore& c) { c.transport().stepFrame(1); }, 1},
        {"transport", "setPlaybackRate", [](QXPlayerCore& c) { c.transport().setPlaybackRate(1.5); }, 1},
        {"tracks", "selectAudioTrackAtIndex", [](QXPlayerCore& c) { c.tracks().selectAudioTrackAtIndex(1); }, 1},
        {"tracks", "selectSubtitleTrackAtIndex", [](QXPlayerCore& c) { c.tracks().selectSubtitleTrackAtIndex(-1); }, 1},
        {"picture", "setAspectMode", [](QXPlayerCore& c) { c.picture().setAspectMode(1); }, 3},
        {"picture", "setRotation", [](QXPlayerCore& c) { c.picture().setRotation(90); }, 3},
        {"picture", "setBrightness", [](QXPlayerCore& c) { c.picture().setBrightness(0.1); }, 3},
        {"picture", "setWindowVisibleForRendering",
         [](QXPlayerCore& c) { c.picture().setWindowVisibleForRendering(false); }, 1},
        {"picture", "clearVideoSurface", [](QXPlayerCore& c) { c.picture().clearVideoSurface(); }, 1},
        {"media status", "damageSnapshot", [](QXPlayerCore& c) { (void)c.mediaStatus().damageSnapshot(); }, 1},
        {"thumbnails", "requestTimelinePreviewAt",
         [](QXPlayerCore& c) { c.thumbnails().requestTimelinePreviewAt(1.0); }, 1},
    };
    return table;
}

// Differs from the test above in taking the expected count from the row, so entries with nested
// checks can share the loop with plain ones.
TEST_F(CoreTest, EachRoleEntryCalledFromAWorkerIsAViolation) {
    auto core = makeCore();
    for (const RoleEntry& e : roleEntries()) {
        // Gives a trace such as "picture: setRotation", which tells apart entries of different
        // roles.
        SCOPED_TRACE(std::string(e.role) + ": " + e.name);
        expectViolations(callOnMainThenOffIt(*core, e.name, e.call, e.violations));
    }
}

// Every entry of the transport and tracks roles, called through the role
// object the application holds, on an idle core: one owner check each (the
// getters that any thread may call are not listed: playbackRate, volume,
// isMuted, seekSettled).
struct RoleObjectEntry {
    // There is no count in this struct because the test expects one violation for every row.
    const char* name;
    std::function<void(QXPlayerCore&)> call;
};

// Covers getters as well as setters: reading loopPointA or subtitleScale from a worker counts as a
// violation just as changing them does.
const std::vector<RoleObjectEntry>& transportAndTracksEntries() {
    using T = QXPlayerTransport;
    using K = QXPlayerTracks;
    // Turns a function on the role into one on the core, the form the helper takes. The parameter
    // is a plain function pointer, so a row's lambda may not capture anything. The pointer is
    // captured by value because the static table outlives this call. The role is fetched inside
    // the wrapped call, on the calling thread, so the expected total of one covers the accessor
    // and the entry together.
    const auto transport = [](void (*fn)(T&)) { return [fn](QXPlayerCore& c) { fn(c.transport()); }; };
    // The same wrapping for the tracks role.
    const auto tracks = [](void (*fn)(K&)) { return [fn](QXPlayerCore& c) { fn(c.tracks()); }; };
    // The arguments only need to reach the owner check; track indexes on an idle core, a path that
    // does not exist and an empty header are enough, and results are discarded with a void cast.
    // Rows run in this order on one core, so the generated track is begun before an event is
    // appended and ended after it.
    static const std::vector<RoleObjectEntry> table{
        {"play", transport([](T& t) { t.play(); })},
        {"pause", transport([](T& t) { t.pause(); })},
        {"togglePlayPause", transport([](T& t) { t.togglePlayPause(); })},
        {"seekTo", transport([](T& t) { t.seekTo(1.0, false, true); })},
        {"prefetchScrubHintAt", transport([](T& t) { t.prefetchScrubHintAt(1.0); })},
        {"lastSettledCoarseSeekLandingSeconds", transport([](T& t) { (void)t.lastSettledCoarseSeekLandingSeconds(); })},
        {"stepFrame", transport([](T& t) { t.stepFrame(-1); })},
        {"setPlaybackRate", transport([](T& t) { t.setPlaybackRate(2.0); })},
        {"setVolume", transport([](T& t) { t.setVolume(0.25f); })},
        {"setMuted", transport([](T& t) { t.setMuted(false); })},
        {"setLoopPointA", transport([](T& t) { t.setLoopPointA(3); })},
        {"setLoopPointB", transport([](T& t) { t.setLoopPointB(4); })},
        {"clearLoop", transport([](T& t) { t.clearLoop(); })},
        {"loopPointA", transport([](T& t) { (void)t.loopPointA(); })},
        {"loopPointB", transport([](T& t) { (void)t.loopPointB(); })},
        {"audioTrackList", tracks([](K& k) { (void)k.audioTrackList(); })},
        {"subtitleTrackList", tracks([](K& k) { (void)k.subtitleTrackList(); })},
        {"currentAudioTrackIndex", tracks([](K& k) { (void)k.currentAudioTrackIndex(); })},
        {"selectAudioTrackAtIndex", tracks([](K& k) { k.selectAudioTrackAtIndex(2); })},
        {"currentSubtitleTrackIndex", tracks([](K& k) { (void)k.currentSubtitleTrackIndex(); })},
        {"loadSubtitleFile", tracks([](K& k) { (void)k.loadSubtitleFile("/nonexistent/none.srt", true); })},
        {"cancelPendingSubtitleLoad", tracks([](K& k) { k.cancelPendingSubtitleLoad(); })},
        {"selectSubtitleTrackAtIndex", tracks([](K& k) { k.selectSubtitleTrackAtIndex(3); })},
        {"setSubtitleScale", tracks([](K& k) { k.setSubtitleScale(0.5); })},
        {"subtitleScale", tracks([](K& k) { (void)k.subtitleScale(); })},
        {"beginGeneratedSubtitleTrackWithHeader", tracks([](K& k) { k.beginGeneratedSubtitleTrackWithHeader(""); })},
        {"appendGeneratedSubtitleEvent",
         tracks([](K& k) { k.appendGeneratedSubtitleEvent("0,0,Default,,0,0,0,,x", 0, 1); })},
        {"endGeneratedSubtitleTrack", tracks([](K& k) { k.endGeneratedSubtitleTrack(); })},
        {"generatedSubtitleActive", tracks([](K& k) { (void)k.generatedSubtitleActive(); })},
    };
    return table;
}

// Every row shares one core and expects one violation. A new entry on either role needs a row in
// the table to be covered, since nothing here finds entries by itself.
TEST_F(CoreTest, EachTransportAndTracksEntryCalledFromAWorkerThroughItsRoleIsAViolation) {
    auto core = makeCore();
    for (const RoleObjectEntry& e : transportAndTracksEntries()) {
        SCOPED_TRACE(e.name);
        // The fixed count also catches an entry that begins to check twice, for example by calling
        // another checked entry of its own role.
        expectViolations(callOnMainThenOffIt(*core, e.name, e.call, 1));
    }
}

}  // namespace
}  // namespace coretest
