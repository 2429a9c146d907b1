// The core's main-thread entries check their thread: a call from a worker is
// counted and logged in the shipped build and aborts debug and sanitizer
// builds.
#include "CoreTestFixture.hpp"

#include <functional>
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
        {"cancelTimelinePreview", [](QXPlayerCore& c) { c.cancelTimelinePreview(); }},
        {"setTimelinePreviewSuspended", [](QXPlayerCore& c) { c.setTimelinePreviewSuspended(true); }},
        {"prewarmWindowDragEffect", [](QXPlayerCore& c) { c.prewarmWindowDragEffect(); }},
        {"cancelIndexWait", [](QXPlayerCore& c) { c.cancelIndexWait(); }},
        {"mediaInfo", [](QXPlayerCore& c) { (void)c.mediaInfo(); }},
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

}  // namespace
}  // namespace coretest
