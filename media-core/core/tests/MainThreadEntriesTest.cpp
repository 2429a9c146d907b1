// The core's main-thread entries check their thread: a call from a worker is
// counted and logged in the shipped build and aborts debug and sanitizer
// builds.
#include "CoreTestFixture.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace coretest {
namespace {

using Entry = std::pair<const char*, std::function<void(QXPlayerCore&)>>;

const std::vector<Entry>& entries() {
    static const std::vector<Entry> table{
        {"setVolume", [](QXPlayerCore& c) { c.setVolume(0.5f); }},
        {"setMuted", [](QXPlayerCore& c) { c.setMuted(true); }},
        {"setLoopPointA", [](QXPlayerCore& c) { c.setLoopPointA(1); }},
        {"setLoopPointB", [](QXPlayerCore& c) { c.setLoopPointB(2); }},
        {"clearLoop", [](QXPlayerCore& c) { c.clearLoop(); }},
        {"setSubtitleScale", [](QXPlayerCore& c) { c.setSubtitleScale(1.5); }},
        {"beginGeneratedSubtitleTrack", [](QXPlayerCore& c) { c.beginGeneratedSubtitleTrackWithHeader("[Script Info]\n"); }},
        {"cancelPendingSubtitleLoad", [](QXPlayerCore& c) { c.cancelPendingSubtitleLoad(); }},
        {"cancelTimelinePreview", [](QXPlayerCore& c) { c.thumbnails().cancelTimelinePreview(); }},
        {"setTimelinePreviewSuspended", [](QXPlayerCore& c) { c.thumbnails().setTimelinePreviewSuspended(true); }},
        {"prewarmWindowDragEffect", [](QXPlayerCore& c) { c.picture().prewarmWindowDragEffect(); }},
        {"cancelIndexWait", [](QXPlayerCore& c) { c.mediaStatus().cancelIndexWait(); }},
        {"mediaInfo", [](QXPlayerCore& c) { (void)c.mediaStatus().mediaInfo(); }},
    };
    return table;
}

TEST_F(CoreTest, EachMainThreadEntryCalledFromAWorkerIsAViolation) {
    auto core = makeCore();
    for (const auto& [name, call] : entries()) {
        SCOPED_TRACE(name);
        // On the main thread: no violation (the fixture checks at the end).
        call(*core);
        if (platform::ownerViolationsAbort()) {
            GTEST_FLAG_SET(death_test_style, "threadsafe");
            EXPECT_DEATH(std::thread([&] { call(*core); }).join(), std::string(name) + " called off");
        } else {
            const std::uint64_t before = platform::ownerViolationCount();
            std::thread([&] { call(*core); }).join();
            EXPECT_EQ(platform::ownerViolationCount(), before + 1);
            expectViolations(1);
        }
    }
}

// The application's entries, by the role they belong to, each called on an
// idle core: how many owner checks a call from a worker trips (a picture
// setter's tail refreshes the overlay and reads the presentation record,
// each of which checks its thread too).
struct RoleEntry {
    const char* role;
    const char* name;
    std::function<void(QXPlayerCore&)> call;
    std::uint64_t violations;
};

const std::vector<RoleEntry>& roleEntries() {
    static const std::vector<RoleEntry> table{
        {"transport", "play", [](QXPlayerCore& c) { c.play(); }, 1},
        {"transport", "pause", [](QXPlayerCore& c) { c.pause(); }, 1},
        {"transport", "togglePlayPause", [](QXPlayerCore& c) { c.togglePlayPause(); }, 1},
        {"transport", "seekTo", [](QXPlayerCore& c) { c.seekTo(1.0); }, 1},
        {"transport", "prefetchScrubHintAt", [](QXPlayerCore& c) { c.prefetchScrubHintAt(1.0); }, 1},
        {"transport", "stepFrame", [](QXPlayerCore& c) { c.stepFrame(1); }, 1},
        {"transport", "setPlaybackRate", [](QXPlayerCore& c) { c.setPlaybackRate(1.5); }, 1},
        {"tracks", "selectAudioTrackAtIndex", [](QXPlayerCore& c) { c.selectAudioTrackAtIndex(1); }, 1},
        {"tracks", "selectSubtitleTrackAtIndex", [](QXPlayerCore& c) { c.selectSubtitleTrackAtIndex(-1); }, 1},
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

TEST_F(CoreTest, EachRoleEntryCalledFromAWorkerIsAViolation) {
    auto core = makeCore();
    for (const RoleEntry& e : roleEntries()) {
        SCOPED_TRACE(std::string(e.role) + ": " + e.name);
        e.call(*core);
        if (platform::ownerViolationsAbort()) {
            GTEST_FLAG_SET(death_test_style, "threadsafe");
            EXPECT_DEATH(std::thread([&] { e.call(*core); }).join(), std::string(e.name) + " called off");
        } else {
            const std::uint64_t before = platform::ownerViolationCount();
            std::thread([&] { e.call(*core); }).join();
            EXPECT_EQ(platform::ownerViolationCount(), before + e.violations);
            expectViolations(platform::ownerViolationCount() - before);
        }
    }
}

}  // namespace
}  // namespace coretest
