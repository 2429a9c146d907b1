// The open-panel warmer on virtual time with the lanes' work run inline: when
// lanes start and rest, what a folder run touches, which volumes are swept.
#include "shell/OpenPanelWarmer.hpp"
#include "support/PlaybackIOGate.hpp"

#include "brimlo/testing/Fixtures.hpp"

#include "platform/UserDefaults.hpp"
#include "platform/VirtualClock.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace {

namespace fs = std::filesystem;

// Owns everything the warmer's callbacks reach through this, so it must stay where it was built
// and not be copied or moved. Member order matters too: scratch comes before defaults, whose file
// lies in it, and warmer comes last so that this reference is released before the gate, clock and
// lists go.
struct Harness {
    brimlo::testing::ScratchDir scratch;
    platform::UserDefaults defaults{scratch.path() / "defaults.json"};
    platform::VirtualClock clock{1'000'000'000};
    PlaybackIOGate gate;
    std::vector<std::string> volumes;
    std::set<std::string> granted;
    std::vector<std::string> filesRead;
    std::vector<std::string> volumesTouched;
    int runs = 0;
    std::shared_ptr<OpenPanelWarmer> warmer;

    Harness() {
        // Installed before the warmer exists, so that rest periods and quiet deadlines follow
        // advance() and not real time.
        clock.installAsUptimeClock();
        OpenPanelWarmer::Dependencies d;
        d.gate = &gate;
        d.defaults = &defaults;
        d.externalVolumes = [this] { return volumes; };
        d.mayTouch = [this](const std::string& path) { return granted.contains(path); };
        // The work runs inside the call, so a lane has finished by the time warmLane returns and
        // tests need no waiting. The counter therefore counts started lanes, not calls to
        // warmLane.
        d.runInBackground = [this](std::function<void()> work) {
            ++runs;
            work();
        };
        d.didReadFile = [this](const std::string& path) { filesRead.push_back(path); };
        d.didTouchVolume = [this](const std::string& path) { volumesTouched.push_back(path); };
        warmer = OpenPanelWarmer::create(std::move(d));
    }
    void advance(double seconds) { clock.advance(std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1e6))); }
    fs::path folder(const char* name) {
        const fs::path p = scratch.path() / name;
        fs::create_directories(p);
        return p;
    }
    // Stores the folder under the key the warmer reads and grants it as the same string, because
    // granted matches whole paths exactly.
    void remember(const fs::path& folder) {
        defaults.set(kOpenPanelLastFolderKey, folder.string());
        granted.insert(folder.string());
    }
};

// The temporary stream closes at the end of the statement, so the bytes are in the file before a
// run looks at it.
void touchFile(const fs::path& path) { std::ofstream(path) << "media bytes"; }

TEST(OpenPanelWarmer, LanesStartOnlyWhenPlaybackLeavesTheDiskAloneAndRestAfterACompletedRun) {
    Harness h;
    h.remember(h.folder("films"));
    h.volumes = {"/media/someone/USB"};
    h.granted.insert("/media/someone/USB");

    h.gate.adjustBusyCount(+1);  // a window is opening or playing
    // The gate holds the lanes back in two ways, tried one after the other: first by a busy count,
    // then by a quiet period with the count back at zero.
    h.warmer->warmLane(true);
    h.gate.adjustBusyCount(-1);
    h.gate.extendQuiet(PlaybackIOGate::kInteractionQuietSeconds);  // an open request just now
    h.warmer->warmLane(true);
    EXPECT_EQ(h.runs, 0);
    EXPECT_FALSE(h.warmer->lastDirectoryLane().isInFlight);

    // The quiet period lasts 0.8 s, so one second is enough to end it.
    h.advance(1.0);
    h.warmer->warmLane(true);
    EXPECT_EQ(h.runs, 2) << "both lanes";
    ASSERT_TRUE(h.warmer->lastDirectoryLane().lastCompletedWorkAt);
    EXPECT_TRUE(h.warmer->volumesLane().lastCompletedWorkAt) << "a root that cannot be opened ends quietly";

    h.advance(10.0);
    h.warmer->warmLane(false);  // the player view's call: never the volumes
    EXPECT_EQ(h.runs, 2) << "the folder lane rests 30 s after completing";
    // 10 s and 20 s add up to exactly the 30 s of rest, and a lane is due at that very moment.
    h.advance(20.0);
    h.warmer->warmLane(false);
    EXPECT_EQ(h.runs, 3);
    EXPECT_TRUE(h.volumesTouched.empty());
}

TEST(OpenPanelWarmer, AFolderRunReadsOneRegularFileAndStopsAt512Items) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> fill;
        std::size_t items;
        bool readsAFile;
    };
    const Case cases[] = {
        {"2000 entries",
         [](const fs::path& f) {
             // Far more entries than the cap, so the count has to stop at kMaxFolderItems, and
             // still just one of the files is read.
             for (int i = 0; i < 2000; ++i) touchFile(f / ("clip" + std::to_string(i) + ".mkv"));
         },
         OpenPanelWarmer::kMaxFolderItems, true},
        {"only subfolders",
         [](const fs::path& f) {
             // Subfolders count as items but offer no file to read.
             for (int i = 0; i < 5; ++i) fs::create_directory(f / ("season" + std::to_string(i)));
         },
         5, false},
        {"a FIFO, a link and hidden files",
         [](const fs::path& f) {
             // Opening a FIFO for reading normally blocks until a writer appears, so a run must
             // not pick it as its file. The pipe and the link make up the two items; the hidden
             // file is not counted, and elsewhere.mkv lies outside the folder.
             ASSERT_EQ(mkfifo((f / "pipe.ts").c_str(), 0600), 0);
             touchFile(f / ".hidden.mkv");
             touchFile(f.parent_path() / "elsewhere.mkv");
             fs::create_symlink(f.parent_path() / "elsewhere.mkv", f / "link.mkv");
         },
         2, false},
        {"empty", [](const fs::path&) {}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new harness for each case, since a completed run would leave the lane resting and the
        // next case would not start.
        Harness h;
        const fs::path folder = h.folder("folder");
        c.fill(folder);
        h.remember(folder);
        h.warmer->warmLane(false);
        EXPECT_EQ(h.warmer->lastFolderItemCount(), c.items);
        EXPECT_EQ(h.filesRead.size(), c.readsAFile ? 1u : 0u);
        EXPECT_TRUE(h.warmer->lastDirectoryLane().lastCompletedWorkAt) << "completed";
        EXPECT_FALSE(h.warmer->lastDirectoryLane().isInFlight);
    }
}

TEST(OpenPanelWarmer, AnInterruptedRunRunsAgainAtTheNextCall) {
    Harness h;
    const fs::path folder = h.folder("films");
    for (int i = 0; i < 3; ++i) touchFile(folder / ("clip" + std::to_string(i) + ".mkv"));
    h.remember(folder);
    // Playback starts while the file is read.
    h.filesRead.clear();
    bool once = true;
    // A second warmer is needed because its read callback has to raise the busy count in the
    // middle of a run. The flag limits that to the first read, so the repeat can complete. The
    // callbacks refer to h and once, which are declared earlier and so outlive the warmer.
    auto warmer = OpenPanelWarmer::create([&] {
        OpenPanelWarmer::Dependencies d;
        d.gate = &h.gate;
        d.defaults = &h.defaults;
        d.mayTouch = [](const std::string&) { return true; };
        d.externalVolumes = [] { return std::vector<std::string>{}; };
        d.runInBackground = [](std::function<void()> work) { work(); };
        d.didReadFile = [&](const std::string&) {
            if (once) h.gate.adjustBusyCount(+1);
            once = false;
        };
        return d;
    }());
    warmer->warmLane(false);
    // An interrupted run leaves no completion time, hence no rest, and is no longer in flight. The
    // clock does not move before the next call, which can start for that reason alone.
    EXPECT_FALSE(warmer->lastDirectoryLane().lastCompletedWorkAt);
    EXPECT_FALSE(warmer->lastDirectoryLane().isInFlight);
    h.gate.adjustBusyCount(-1);
    warmer->warmLane(false);
    EXPECT_TRUE(warmer->lastDirectoryLane().lastCompletedWorkAt) << "ran again at once and completed";
}

TEST(OpenPanelWarmer, WithoutARememberedFolderTheLaneCompletesAtOnce) {
    Harness h;
    // Having nothing to warm still counts as completion and starts the rest, so the call 29 s
    // later adds no run.
    h.warmer->warmLane(false);
    EXPECT_TRUE(h.warmer->lastDirectoryLane().lastCompletedWorkAt);
    EXPECT_EQ(h.warmer->lastFolderItemCount(), 0u);
    h.advance(29.0);
    h.warmer->warmLane(false);
    EXPECT_EQ(h.runs, 1) << "resting";
}

TEST(OpenPanelWarmer, OnlyGrantedExternalVolumesAreTouched) {
    Harness h;
    const fs::path usb = h.folder("usb");
    const fs::path share = h.folder("share");
    touchFile(usb / "film.mkv");
    // Each path tests one condition: the root is granted but excluded, the share is listed but not
    // granted, and the USB folder alone passes both.
    h.volumes = {"/", usb.string(), share.string()};
    h.granted = {usb.string(), "/"};  // the root is never swept, granted or not
    h.warmer->warmLane(true);
    EXPECT_EQ(h.volumesTouched, (std::vector<std::string>{usb.string()}));
    EXPECT_TRUE(h.warmer->volumesLane().lastCompletedWorkAt);

    // The first harness's volumes lane is resting by now, so the ungranted case needs its own.
    Harness none;
    none.volumes = {share.string()};
    none.warmer->warmLane(true);
    EXPECT_TRUE(none.volumesTouched.empty()) << "never granted: not touched";
    EXPECT_TRUE(none.warmer->volumesLane().lastCompletedWorkAt) << "nothing to do counts as done";
}

TEST(OpenPanelWarmLanePolicy, OneRunInFlightAndRestOnlyAfterCompletion) {
    OpenPanelWarmLanePolicy lane;
    EXPECT_TRUE(lane.beginIfDue(100));
    EXPECT_FALSE(lane.beginIfDue(100)) << "in flight";
    lane.finish(false, 101);
    EXPECT_TRUE(lane.beginIfDue(101)) << "an interrupted run may run again at once";
    lane.finish(true, 102);
    // Completion at 102 plus 30 s of rest gives 132: 131.9 is still too early, and 132 itself is
    // due.
    EXPECT_FALSE(lane.beginIfDue(131.9));
    EXPECT_TRUE(lane.beginIfDue(132));
    lane.finish(true, 140);
    lane.finish(true, 200);  // not in flight: left alone
    EXPECT_EQ(lane.lastCompletedWorkAt, 140);
}

}  // namespace
