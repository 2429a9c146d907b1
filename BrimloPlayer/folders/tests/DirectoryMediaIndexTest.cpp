// Listings of scratch folders through the index: what is listed and in which
// order, sharing one listing between callers, the cache, withdrawal, the
// lanes, and the playback gate's quiet period.
#include "folders/QXAccessLocation.hpp"
#include "folders/QXDirectoryMediaIndex.hpp"
#include "folders/QXOpenPanelUsageTracker.hpp"
#include "support/PlaybackIOGate.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "platform/Clock.hpp"
#include "platform/RunLoop.hpp"
#include "platform/UserDefaults.hpp"
#include "platform/VirtualClock.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using Snapshot = std::shared_ptr<const QXDirectoryMediaSnapshot>;
namespace fs = std::filesystem;

// Extensions are given in lower case and without the dot; the listing still has to accept a name
// such as "episode 2.MKV".
const std::set<std::string> kMedia = {"mkv", "mp4", "avi", "flac"};

// The temporary stream is closed at the end of the statement, so the file is complete on disk
// before the next line runs.
void touch(const fs::path& path) { std::ofstream(path) << "x"; }

std::vector<std::string> names(const QXDirectoryMediaSnapshot& snapshot) {
    std::vector<std::string> out;
    for (const auto& url : snapshot.mediaFiles) out.push_back(url.lastPathComponent());
    return out;
}

// Gives each test its own scratch folder, defaults, main loop and index. The tracker is redirected
// as well, because opening a folder records an access outcome in it.
class DirectoryMediaIndex : public ::testing::Test {
protected:
    DirectoryMediaIndex() { QXOpenPanelUsageTracker::resetForTesting(defaults_.get()); }
    ~DirectoryMediaIndex() override { QXOpenPanelUsageTracker::resetForTesting(nullptr); }

    fs::path folder(const std::string& name) {
        const fs::path dir = scratch_.path() / name;
        fs::create_directories(dir);
        return dir;
    }
    platform::Url url(const fs::path& dir) { return platform::Url::fileURL(dir.string()); }

    // Requests and runs the main loop until the completion ran.
    Snapshot list(const fs::path& dir, const std::set<std::string>& exts = kMedia, bool force = false) {
        // A null result stands for a folder that could not be listed. It is also what a timeout
        // leaves behind, but then the expectation below fails too.
        bool done = false;
        Snapshot result;
        index_->request(url(dir), exts, force, [&](Snapshot s) {
            done = true;
            result = std::move(s);
        });
        // When the cache answers, the completion has already run inside request(), so done is true
        // before the loop starts.
        EXPECT_TRUE(loop_.runUntil([&] { return done; }, std::chrono::seconds(20)));
        return result;
    }

    // Members are destroyed from the last to the first, so this fixture gives up its index before
    // the defaults, the scratch folder and the loop.
    platform::RunLoop loop_;
    brimlo::testing::ScratchDir scratch_;
    std::unique_ptr<platform::UserDefaults> defaults_ =
        std::make_unique<platform::UserDefaults>(scratch_.path() / "defaults.json");
    std::shared_ptr<QXDirectoryMediaIndex> index_ = std::make_shared<QXDirectoryMediaIndex>();
};

}  // namespace

TEST_F(DirectoryMediaIndex, ListsMediaInFileManagerOrderAndSubtitlesAsTheyCome) {
    const auto dir = folder("Show");
    for (const char* name : {"Episode 10.mkv", "episode 2.MKV", "Episode 1.mp4", "\xC3\x89pilogue.mkv", "Bonus.avi",
                             "notes.txt", "cover.jpg", "Movie.SRT", "Movie.en.ass", "song.flac", "README"})
        touch(dir / name);
    const auto snapshot = list(dir);
    ASSERT_TRUE(snapshot);
    // "Épilogue" sorts by its letters: e-p-i-l before e-p-i-s.
    EXPECT_EQ(names(*snapshot), (std::vector<std::string>{"Bonus.avi", "\xC3\x89pilogue.mkv", "Episode 1.mp4",
                                                          "episode 2.MKV", "Episode 10.mkv", "song.flac"}));
    // Subtitle names come in the order in which the folder yields them, which is not fixed, so a
    // copy is sorted before comparing.
    auto subtitles = snapshot->subtitleFileNames;
    std::sort(subtitles.begin(), subtitles.end());
    EXPECT_EQ(subtitles, (std::vector<std::string>{"Movie.SRT", "Movie.en.ass"}));
    EXPECT_EQ(snapshot->directory, url(dir));
    EXPECT_EQ(snapshot->mediaFiles[2], platform::Url::fileURL((dir / "Episode 1.mp4").string()));
    // Positions count from zero in the sorted list: Bonus 0, Épilogue 1, Episode 1 2, episode 2 3,
    // Episode 10 4, song.flac 5.
    EXPECT_EQ(snapshot->indexOfMedia(platform::Url::fileURL((dir / "episode 2.MKV").string())), 3u);
    // The looked-up path is standardised first: /./x/../song.flac becomes /song.flac, although no
    // folder x exists.
    EXPECT_EQ(snapshot->indexOfMedia(platform::Url::fileURL(dir.string() + "/./x/../song.flac")), 5u);
    EXPECT_FALSE(snapshot->indexOfMedia(platform::Url::fileURL((dir / "notes.txt").string())));
    EXPECT_LE(snapshot->capturedAt, platform::clock::uptimeSeconds());
}

// A matching extension is not enough: the entry must be a regular file or a link that leads to
// one. Folders, FIFOs, links to a folder and dangling links are left out, as are names starting
// with "._".
TEST_F(DirectoryMediaIndex, HiddenCompanionsFoldersAndSpecialFilesAreNotMedia) {
    const auto dir = folder("Mixed");
    touch(dir / "film.mkv");
    touch(dir / "._film.mkv");   // AppleDouble companion
    touch(dir / "._film.srt");
    touch(dir / ".hidden.mkv");  // an ordinary hidden file: still a film
    fs::create_directories(dir / "Extras.mkv");
    fs::create_directories(dir / "Subs.srt");
    ASSERT_EQ(mkfifo((dir / "pipe.mkv").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((dir / "pipe.srt").c_str(), 0600), 0);
    fs::create_symlink(dir / "film.mkv", dir / "link.mkv");
    fs::create_symlink(dir / "Extras.mkv", dir / "folderlink.mkv");
    fs::create_symlink(dir / "missing.mkv", dir / "dangling.mkv");

    const auto snapshot = list(dir);  // must not block on the FIFOs
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(names(*snapshot), (std::vector<std::string>{".hidden.mkv", "film.mkv", "link.mkv"}));
    EXPECT_TRUE(snapshot->subtitleFileNames.empty());
}

// The two names look the same but differ in bytes, so the file system holds two files and the
// snapshot must list both.
TEST_F(DirectoryMediaIndex, CanonicallyEquivalentNamesAreTwoFiles) {
    const auto dir = folder("Accents");
    touch(dir / "Caf\xC3\xA9.mkv");    // composed
    touch(dir / "Cafe\xCC\x81.mkv");   // decomposed
    const auto snapshot = list(dir);
    ASSERT_TRUE(snapshot);
    ASSERT_EQ(snapshot->mediaFiles.size(), 2u);
    // The lookup table is keyed by the path's bytes. With normalised keys the two files would
    // share one entry and the size would be 1.
    EXPECT_EQ(snapshot->mediaIndexByPath.size(), 2u);
    const auto a = snapshot->indexOfMedia(platform::Url::fileURL((dir / "Caf\xC3\xA9.mkv").string()));
    const auto b = snapshot->indexOfMedia(platform::Url::fileURL((dir / "Cafe\xCC\x81.mkv").string()));
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
}

TEST_F(DirectoryMediaIndex, EmptyFolderIsAnEmptySnapshotAndAMissingOneIsNothing) {
    const auto empty = list(folder("Empty"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->mediaFiles.empty());
    EXPECT_TRUE(empty->subtitleFileNames.empty());
    EXPECT_TRUE(empty->mediaIndexByPath.empty());
    EXPECT_FALSE(list(scratch_.path() / "absent"));
    // A FIFO where the folder should be fails at once.
    ASSERT_EQ(mkfifo((scratch_.path() / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(list(scratch_.path() / "fifo"));
    // Only the empty folder is counted: an empty listing is a result worth caching, while the
    // missing folder and the FIFO leave nothing in the cache.
    EXPECT_EQ(index_->cachedFolderCount(), 1u);
}

// Goes through the ways a request can be answered: by joining a running listing, from the cache,
// by a forced new listing, and by a separate listing for another extension set.
TEST_F(DirectoryMediaIndex, CallersShareOneListingAndTheCacheAnswersAtOnce) {
    const auto dir = folder("Shared");
    touch(dir / "a.mkv");
    int calls = 0;
    Snapshot first, second;
    // Both requests are made before the main loop turns, so the second finds the first one's
    // listing still registered and joins it.
    auto r1 = index_->request(url(dir), kMedia, false, [&](Snapshot s) { ++calls, first = s; });
    auto r2 = index_->request(url(dir), kMedia, false, [&](Snapshot s) { ++calls, second = s; });
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(index_->runningListingCount(), 1u);
    ASSERT_TRUE(loop_.runUntil([&] { return calls == 2; }, std::chrono::seconds(20)));
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);  // the same snapshot object
    // Once the result is delivered the receipt's cancelAction is empty, as there is nothing left
    // to withdraw.
    EXPECT_FALSE(r1->cancelAction);

    // Cached: synchronous, no receipt; a new file is not seen.
    touch(dir / "b.mkv");
    Snapshot cached;
    // A null receipt means that the completion has already run during the call.
    EXPECT_EQ(index_->request(url(dir), kMedia, false, [&](Snapshot s) { cached = s; }), nullptr);
    EXPECT_EQ(cached, first);
    // The folder's path standardized is the same key.
    EXPECT_EQ(index_->request(platform::Url::fileURL(dir.string() + "/"), kMedia, false, [](Snapshot) {}), nullptr);

    // Forced: a new listing that sees it.
    const auto fresh = list(dir, kMedia, true);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->mediaFiles.size(), 2u);

    // Another extension set is another key.
    const auto audio = list(dir, {"flac"});
    ASSERT_TRUE(audio);
    EXPECT_TRUE(audio->mediaFiles.empty());
    // The forced listing replaced the entry for kMedia instead of adding one, so the two entries
    // are kMedia and flac for the same folder.
    EXPECT_EQ(index_->cachedFolderCount(), 2u);
}

// The limit is inclusive: an age of 300 s still hits and 301 s misses. The hit at 300 s does not
// renew the entry, or its age one second later would be 1 and not 301.
TEST_F(DirectoryMediaIndex, TheCacheExpiresAfter300Seconds) {
    // Virtual uptime far past any quiet period earlier tests left on the gate.
    platform::VirtualClock clock(std::int64_t{1'000'000'000'000});
    clock.installAsUptimeClock();
    const auto dir = folder("Expiry");
    touch(dir / "a.mkv");
    const auto first = list(dir);
    ASSERT_TRUE(first);
    clock.advance(std::chrono::seconds(300));
    EXPECT_FALSE(index_->request(url(dir), kMedia, false, [](Snapshot) {}));  // 300 s: still fresh
    clock.advance(std::chrono::seconds(1));
    bool ran = false;
    // A receipt means that a new listing was started; its completion must wait for the main loop,
    // so ran is still false on the next line.
    EXPECT_TRUE(index_->request(url(dir), kMedia, false, [&](Snapshot) { ran = true; }));
    EXPECT_FALSE(ran);
    EXPECT_TRUE(loop_.runUntil([&] { return ran; }, std::chrono::seconds(20)));
}

TEST_F(DirectoryMediaIndex, WithdrawingTheLastWaiterCancelsTheListing) {
    const auto dir = folder("Withdraw");
    touch(dir / "a.mkv");
    // Quiet gate: the listing waits, so the withdrawal happens mid-flight.
    PlaybackIOGate::shared().extendQuiet(0.5);
    int calls1 = 0, calls2 = 0;
    auto r1 = index_->request(url(dir), kMedia, false, [&](Snapshot) { ++calls1; });
    auto r2 = index_->request(url(dir), kMedia, false, [&](Snapshot) { ++calls2; });
    r1->cancelAction();
    // Withdrawing clears the receipt's own action, so a caller can see that it was used.
    EXPECT_FALSE(r1->cancelAction);
    EXPECT_EQ(index_->runningListingCount(), 1u);  // one waiter left
    r2->cancelAction();
    // The count drops as soon as the last waiter leaves, while the gate is still quiet.
    EXPECT_EQ(index_->runningListingCount(), 0u);

    // A new request starts a new flight; its result is the one delivered.
    Snapshot result;
    int calls3 = 0;
    // The receipt is ignored on purpose: dropping it does not withdraw the request, and the
    // completion still runs.
    index_->request(url(dir), kMedia, false, [&](Snapshot s) { ++calls3, result = s; });
    ASSERT_TRUE(loop_.runUntil([&] { return calls3 == 1; }, std::chrono::seconds(20)));
    // Leaves time for a late delivery from the withdrawn listing, so that the zero counts below
    // mean something.
    loop_.runFor(std::chrono::milliseconds(100));
    EXPECT_EQ(calls1, 0);
    EXPECT_EQ(calls2, 0);
    EXPECT_EQ(calls3, 1);
    ASSERT_TRUE(result);
}

TEST_F(DirectoryMediaIndex, ListingWaitsForTheGatesQuietPeriod) {
    const auto dir = folder("Quiet");
    touch(dir / "a.mkv");
    // Taken before the quiet period is set, so the period ends no earlier than start + 0.4.
    // capturedAt is read from the same uptime clock, which makes the difference valid.
    const double start = platform::clock::uptimeSeconds();
    PlaybackIOGate::shared().extendQuiet(0.4);
    const auto snapshot = list(dir);
    ASSERT_TRUE(snapshot);
    EXPECT_GE(snapshot->capturedAt - start, 0.4);
}

// The folders are listed one after another, so F0 is the oldest when F4 arrives. The cache holds
// four, and F0 has to go.
TEST_F(DirectoryMediaIndex, AFifthFolderEvictsTheOldestListing) {
    std::vector<fs::path> dirs;
    for (int i = 0; i < 5; ++i) {
        dirs.push_back(folder("F" + std::to_string(i)));
        ASSERT_TRUE(list(dirs.back()));
    }
    EXPECT_EQ(index_->cachedFolderCount(), 4u);
    EXPECT_TRUE(index_->request(url(dirs[0]), kMedia, false, [](Snapshot) {}));  // evicted: a new listing
    // F4 and F1 are asked for before the loop turns again. Once the new listing of F0 is cached
    // there are five folders again, and another one has to leave.
    EXPECT_FALSE(index_->request(url(dirs[4]), kMedia, false, [](Snapshot) {}));
    EXPECT_FALSE(index_->request(url(dirs[1]), kMedia, false, [](Snapshot) {}));
    loop_.runFor(std::chrono::milliseconds(50));
}

// Folders on one volume share a key and through it one serial lane; a path whose volume cannot be
// determined gets a key made from the path itself.
TEST_F(DirectoryMediaIndex, OneLanePerVolumeNumberedInOrder) {
    const auto a = QXDirectoryMediaIndex::volumeKey(scratch_.path().string());
    // rfind with position 0 tests whether the string starts with the prefix.
    EXPECT_EQ(a.rfind("fsid:", 0), 0u);
    EXPECT_EQ(QXDirectoryMediaIndex::volumeKey("/nonexistent/folder"), "path:/nonexistent/folder");
    const auto lane = QXDirectoryMediaIndex::laneQueue("test-volume-A");
    EXPECT_EQ(QXDirectoryMediaIndex::laneQueue("test-volume-A"), lane);
    const auto other = QXDirectoryMediaIndex::laneQueue("test-volume-B");
    EXPECT_NE(other, lane);
    const std::string prefix = QXDirectoryMediaIndex::kLaneLabelPrefix;
    ASSERT_EQ(lane->label().rfind(prefix, 0), 0u);
    ASSERT_EQ(other->label().rfind(prefix, 0), 0u);
    // The label is the prefix followed by a number. The two lanes are created one right after the
    // other, so their numbers differ by exactly one.
    EXPECT_EQ(std::stoi(other->label().substr(prefix.size())), std::stoi(lane->label().substr(prefix.size())) + 1);
    EXPECT_EQ(lane->qos(), platform::Qos::utility);
}

// Follows the whole path from listing a folder to the granted list: the place is not granted
// before, is granted after a successful listing, and stays granted when the folder later
// disappears.
TEST_F(DirectoryMediaIndex, OpeningAFolderRecordsItsAccessOutcome) {
    // A downloads folder of this test's own, named in a user-dirs file of its
    // own, inside the real home folder (home folders must lie there).
    const std::string home = QXAccessLocation::userHomePath();
    std::string downloads = home + "/.brimlo-folder-test-XXXXXX";
    // mkdtemp replaces the XXXXXX inside the string itself, so downloads holds the real path
    // afterwards.
    if (!mkdtemp(downloads.data())) GTEST_SKIP() << "home folder not writable";
    const fs::path config = folder("config");
    std::ofstream(config / "user-dirs.dirs")
        << "XDG_DOWNLOAD_DIR=\"$HOME/" << fs::path(downloads).filename().string() << "\"\n";
    // Has to be set before anything in this process reads the user dirs, because they are read
    // only once.
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    touch(fs::path(downloads) / "a.mkv");
    const auto location = QXAccessLocation::classify(downloads + "/a.mkv", home);
    const bool classified = location && location->key == "home:Downloads";
    if (classified) {
        EXPECT_FALSE(QXOpenPanelUsageTracker::isGranted(location));
        const auto snapshot = list(downloads);
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(snapshot->mediaFiles.size(), 1u);
        EXPECT_TRUE(QXOpenPanelUsageTracker::isGranted(location));
        EXPECT_EQ(QXOpenPanelUsageTracker::grantedKeys(), std::vector<std::string>{"home:Downloads"});
        // Missing now: an error other than a refusal keeps the grant.
        fs::remove_all(downloads);
        // Forced, since the cached snapshot would otherwise answer without touching the deleted
        // folder.
        EXPECT_FALSE(list(downloads, kMedia, true));
        EXPECT_TRUE(QXOpenPanelUsageTracker::isGranted(location));
    }
    // Also cleans up when the block above was skipped. With an error code the call does not throw
    // if the folder is already gone.
    std::error_code ignored;
    fs::remove_all(downloads, ignored);
    // The user dirs are read once per process: a run of every test in one
    // process may have read them before this test.
    if (!classified) GTEST_SKIP() << "user dirs already read in this process";
}

TEST(DirectoryMediaIndexRetry, DelaysDoubleUpTo2Seconds) {
    EXPECT_EQ(QXDirectoryMediaIndex::retryDelay(0), 0.1);
    EXPECT_DOUBLE_EQ(*QXDirectoryMediaIndex::retryDelay(4), 1.6);
    EXPECT_EQ(QXDirectoryMediaIndex::retryDelay(5), 2.0);
    EXPECT_FALSE(QXDirectoryMediaIndex::retryDelay(6));
    EXPECT_FALSE(QXDirectoryMediaIndex::retryDelay(1000));
}
