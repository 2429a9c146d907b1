// The recent list in a real defaults file: round trips, the ten-entry limit,
// ordering, removal, renaming, damaged stored values and the change notice.
#include "RecentsStoreFixture.hpp"

#include "recents/RecentPlayCoding.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

// Drives the recent list's functions against a defaults file and checks the outcome through loads,
// raw keys and change notices. The state sits in three places that the tests keep apart: the
// encoded list under qx.recent, a qx.pos. key for each remembered path, and the order of those
// paths in qx.posOrder. Clearing, renaming and saving progress each touch a different mix of the
// three. Notices are counted from the start of a test, so an expected number includes the saves
// made while setting up.
std::vector<std::string> pathsOf(const std::vector<RecentPlay>& list) {
    std::vector<std::string> paths;
    for (const auto& p : list) paths.push_back(p.path);
    return paths;
}

// The braces pick the iterator-range constructor, so the text's bytes are copied as they are, with
// no terminating zero added.
platform::DefaultsValue::Data bytes(const std::string& text) { return {text.begin(), text.end()}; }

// TEST_F takes the suite's name from the class, so an empty subclass is enough to group these
// tests apart from others on the same fixture.
class RecentPlaysList : public RecentsStoreFixture {};

// The entries are saved out of order on purpose. The two that share time 300 must keep tieA before
// tieB, which holds only if the sorting is stable.
TEST_F(RecentPlaysList, SavedListComesBackFromTheFileSortedNewestFirstWithTiesInStoredOrder) {
    RecentPlays::saveEntries({play("/m/old", 100), play("/m/tieA", 300), play("/m/new", 500), play("/m/tieB", 300)},
                             defaults());
    reopen();
    const auto list = RecentPlays::loadEntries(defaults());
    EXPECT_EQ(pathsOf(list), (std::vector<std::string>{"/m/new", "/m/tieA", "/m/tieB", "/m/old"}));
    EXPECT_EQ(list[0], play("/m/new", 500));
    // Stored as data under the documented key.
    EXPECT_TRUE(defaults().dataForKey("qx.recent"));
    EXPECT_TRUE(heardChanges(1));
}

// Plays 0 to 10 make eleven, so the limit of ten pushes out /m/0 and leaves 10 down to 1.
// Replaying /m/5 adds no entry: it moves to the front with its new title, position and duration.
TEST_F(RecentPlaysList, AnEleventhFileDropsTheLeastRecentAndAReplayMovesToTheFront) {
    for (int i = 0; i < 11; ++i) RecentPlays::recordPlay("/m/" + std::to_string(i), "t", 10.0 + i, 600, defaults());
    reopen();
    auto list = RecentPlays::loadEntries(defaults());
    ASSERT_EQ(list.size(), 10u);
    EXPECT_EQ(list.front().path, "/m/10");
    EXPECT_EQ(list.back().path, "/m/1");  // "/m/0" was the least recent

    RecentPlays::recordPlay("/m/5", "five again", 77, 700, defaults());
    list = RecentPlays::loadEntries(defaults());
    ASSERT_EQ(list.size(), 10u);
    EXPECT_EQ(list.front().path, "/m/5");
    EXPECT_EQ(list.front().title, "five again");
    EXPECT_EQ(list.front().position, 77);
    EXPECT_EQ(list.front().duration, 700);
    // The size alone would not show a leftover: a second /m/5 could have pushed /m/1 out and still
    // left ten entries.
    EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const RecentPlay& p) { return p.path == "/m/5"; }), 1);
    // Every recorded play also took its place at the front of the position order.
    EXPECT_EQ(defaults().stringArrayForKey("qx.posOrder")->front(), "/m/5");
}

// Recording looks for an existing entry by canonical equivalence, not by bytes, so one file
// spelled in two ways does not fill two places. The later recording wins.
TEST_F(RecentPlaysList, RecordingTheDecomposedSpellingReplacesTheComposedEntry) {
    RecentPlays::recordPlay("/m/Caf\xc3\xa9.mkv", "a", 10, 600, defaults());
    RecentPlays::recordPlay("/m/Cafe\xcc\x81.mkv", "b", 20, 600, defaults());
    const auto list = RecentPlays::loadEntries(defaults());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].title, "b");
}

// The three notices come from the save and the two removals. Removing a path that is not listed
// still sends one, while storing a position sends none.
TEST_F(RecentPlaysList, RemoveEntryDropsThePathKeepsItsPositionAndAlwaysNotifies) {
    RecentPlays::saveEntries({play("/m/a", 2), play("/m/b", 1)}, defaults());
    RecentPlays::storeResumePosition("/m/a", 50, 600, defaults());
    RecentPlays::removeEntry("/m/a", defaults());
    EXPECT_EQ(pathsOf(RecentPlays::loadEntries(defaults())), (std::vector<std::string>{"/m/b"}));
    EXPECT_EQ(defaults().doubleForKey("qx.pos./m/a"), 50);
    RecentPlays::removeEntry("/m/none", defaults());
    EXPECT_TRUE(heardChanges(3));
}

// The list's key goes away altogether instead of holding an empty list, while the position and the
// order stay, so the file can still be resumed.
TEST_F(RecentPlaysList, ClearAllRemovesTheListButNotTheResumePositions) {
    RecentPlays::recordPlay("/m/a", "a", 50, 600, defaults());
    RecentPlays::storeResumePosition("/m/a", 50, 600, defaults());
    RecentPlays::clearAll(defaults());
    reopen();
    EXPECT_FALSE(defaults().objectForKey("qx.recent"));
    EXPECT_EQ(defaults().doubleForKey("qx.pos./m/a"), 50);
    EXPECT_TRUE(defaults().objectForKey("qx.posOrder"));
    EXPECT_TRUE(heardChanges(2));
}

TEST_F(RecentPlaysList, ClearHistoryRemovesPositionsOrderAndListOnly) {
    RecentPlays::saveProgress("/m/a", "", 50, 600, defaults());
    RecentPlays::recordPlay("/m/b", "b", 60, 600, defaults());
    RecentPlays::storeResumePosition("/m/b", 60, 600, defaults());
    defaults().set("qx.other", platform::DefaultsValue(1));
    defaults().set("qx.posOrderX", platform::DefaultsValue(2));  // not a position key
    RecentPlays::clearHistory(defaults());
    reopen();
    const auto keys = defaults().dictionaryRepresentation();
    std::vector<std::string> names;
    for (const auto& [k, v] : keys) names.push_back(k);
    EXPECT_EQ(names, (std::vector<std::string>{"qx.other", "qx.posOrderX"}));
}

// Counts the times a file is replaced (written to a temporary file and
// renamed over it) in its folder.
class ReplacementCounter {
public:
    // The watch is on the folder, not the file: a rename puts a new file under the name, and a
    // watch on the old one would not follow it. Events then carry names within the folder, so only
    // the bare file name is kept for matching. Non-blocking mode lets count() stop once the queue
    // is empty.
    explicit ReplacementCounter(const std::filesystem::path& file) : name_(file.filename().string()) {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0) inotify_add_watch(fd_, file.parent_path().c_str(), IN_MOVED_TO);
    }
    ~ReplacementCounter() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool valid() const { return fd_ >= 0; }
    // Takes in what has been queued so far without waiting and returns the total since
    // construction, not since the last call. A replacement must therefore be finished before this
    // is called.
    int count() {
        // Events are read in place through a cast pointer, so the buffer needs their alignment.
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // Events without a name have a length of 0, so the length is tested before the
                // name is read. Other files renamed into the folder are passed over.
                if (event->len > 0 && name_ == event->name) ++count_;
                // Records vary in size: the fixed header is followed by len bytes of padded name,
                // and the next record starts after both.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return count_;
    }

private:
    std::string name_;
    int fd_ = -1;
    int count_ = 0;
};

// The positions are written straight to their keys, so the order list does not name them. Clearing
// has to find all 400 by their keys, and to drop them together with the list and the order in a
// single write.
TEST_F(RecentPlaysList, ClearingALongHistoryWritesTheFileOnce) {
    std::vector<platform::UserDefaults::Change> positions;
    for (int i = 0; i < 400; ++i)
        positions.push_back({"qx.pos./m/film" + std::to_string(i) + ".mkv", platform::DefaultsValue(30.0 + i)});
    ASSERT_TRUE(defaults().applyChanges(positions));
    RecentPlays::recordPlay("/m/b", "b", 60, 600, defaults());
    defaults().set("qx.other", platform::DefaultsValue(1));

    // Created only after the setup, so that the writes made there are not counted.
    ReplacementCounter writes(file());
    ASSERT_TRUE(writes.valid());
    RecentPlays::clearHistory(defaults());
    EXPECT_EQ(writes.count(), 1) << "one read-modify-write for the whole history";
    EXPECT_TRUE(heardChanges(2));  // the record, then the clearing
    reopen();
    const auto keys = defaults().dictionaryRepresentation();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_TRUE(keys.contains("qx.other"));
}

// The third argument of play() is the position, and the encoder refuses a NaN. The failed save
// must leave the earlier list in place instead of storing an empty or partial one, yet it still
// counts as the second notice.
TEST_F(RecentPlaysList, ANaNInTheListIsNotSavedButObserversAreStillTold) {
    RecentPlays::saveEntries({play("/m/a", 1)}, defaults());
    RecentPlays::saveEntries({play("/m/b", 2, std::numeric_limits<double>::quiet_NaN())}, defaults());
    EXPECT_EQ(pathsOf(RecentPlays::loadEntries(defaults())), (std::vector<std::string>{"/m/a"}));
    EXPECT_TRUE(heardChanges(2));
}

TEST_F(RecentPlaysList, TheNoticeComesLaterOnTheMainThreadAlsoForABackgroundSave) {
    RecentPlays::saveEntries({play("/m/a", 1)}, defaults());
    EXPECT_EQ(changesHeard_, 0);  // never inline
    // The main thread is blocked in join() here, so a save that waited for its notice to be
    // delivered there would never return.
    std::thread([&] { RecentPlays::saveEntries({play("/m/b", 1)}, defaults()); }).join();
    std::thread([] { RecentPlays::postChanged(); }).join();  // off the main thread: hops to it
    EXPECT_TRUE(heardChanges(3));
    // Three is the exact number: one for each of the two saves and one for the bare post.
    EXPECT_EQ(changesAfterSettling(), 3);
}

// The entry is valid by itself, so each case fails for its own reason: the right text stored as a
// string instead of data, for example, or a good entry spoiled by an empty object beside it.
TEST_F(RecentPlaysList, DamagedOrWrongTypedListReadsAsEmptyAndIsReplacedByTheNextSave) {
    const std::string entry = R"({"path":"/m/a","title":"a","position":1,"duration":2,"lastPlayedAt":3})";
    const std::vector<std::pair<std::string, platform::DefaultsValue>> stored = {
        {"string", platform::DefaultsValue("[" + entry + "]")},
        {"number", platform::DefaultsValue(3.5)},
        {"array", platform::DefaultsValue(platform::DefaultsValue::Array{platform::DefaultsValue(1)})},
        {"garbage data", platform::DefaultsValue(platform::DefaultsValue::Data{0xff, 0x00, 0x7b})},
        {"missing key", platform::DefaultsValue(bytes(R"([{"path":"/m/a","title":"a","position":1,"duration":2}])"))},
        {"one bad element", platform::DefaultsValue(bytes("[" + entry + ",{}]"))},
    };
    for (const auto& [what, value] : stored) {
        SCOPED_TRACE(what);
        // Each round overwrites the empty list that the previous round's removal stored.
        ASSERT_TRUE(defaults().set("qx.recent", value));
        EXPECT_TRUE(RecentPlays::loadEntries(defaults()).empty());
        EXPECT_EQ(defaults().objectForKey("qx.recent"), value);  // left as it is
        EXPECT_FALSE(RecentPlays::resumePosition("/m/a", std::nullopt, defaults()));
        RecentPlays::removeEntry("/m/a", defaults());  // loads nothing, saves an empty list
        EXPECT_EQ(defaults().dataForKey("qx.recent"), (platform::DefaultsValue::Data{'[', ']'}));
    }
}

// Pins the form in which data lies in the file, an object with a "$data" member. Tests that both
// write and read through the program would still pass if the two sides changed together.
TEST_F(RecentPlaysList, AHandWrittenFileWithAListIsRead) {
    // The list as another program of the installation would have written it.
    writeDefaultsFile(R"({"qx.recent": {"$data": ")" +
                      std::string("W3sicGF0aCI6Ii9tL2EiLCJ0aXRsZSI6ImEiLCJwb3NpdGlvbiI6MSwiZHVyYXRpb24iOjIsImxhc3RQbGF5ZWRBdCI6M31d") +
                      R"("}})");
    EXPECT_EQ(RecentPlays::loadEntries(defaults()), (std::vector<RecentPlay>{{"/m/a", "a", 1, 2, 3}}));
}

// One rename with the list before and after it. The flag tells whether the rename itself saves the
// list and so sends a notice of its own.
struct RenameCase {
    const char* what;
    std::vector<RecentPlay> before;
    const char* from;
    const char* to;
    std::vector<RecentPlay> after;
    bool saved;
};

// A renamed entry keeps its position, duration and time of play, and so its place in the sorted
// list; only path and title change. When the new path is already listed, that other entry is
// dropped: /m/new with time 3 goes and the renamed one stays with time 2.
TEST_F(RecentPlaysList, RenameCarriesTheEntryInPlace) {
    const RenameCase cases[] = {
        {"plain rename keeps place and values",
         {play("/m/x", 3), play("/m/old", 2, 40, 500), play("/m/y", 1)},
         "/m/old",
         "/m/new",
         {play("/m/x", 3), {"/m/new", "New", 40, 500, 2}, play("/m/y", 1)},
         true},
        {"onto a listed path leaves one entry at the old place",
         {play("/m/new", 3), play("/m/old", 2, 40, 500), play("/m/y", 1)},
         "/m/old",
         "/m/new",
         {{"/m/new", "New", 40, 500, 2}, play("/m/y", 1)},
         true},
        {"same path changes nothing", {play("/m/old", 2)}, "/m/old", "/m/old", {play("/m/old", 2)}, false},
        {"canonically equal path changes nothing",
         {play("/m/Caf\xc3\xa9", 2)},
         "/m/Caf\xc3\xa9",
         "/m/Cafe\xcc\x81",
         {play("/m/Caf\xc3\xa9", 2)},
         false},
        {"unlisted file leaves the list alone", {play("/m/x", 2)}, "/m/old", "/m/new", {play("/m/x", 2)}, false},
    };
    // Runs on across the cases, since the notices heard are not reset. The first two cases add two
    // each and the last three add one each, seven in all.
    int expectedChanges = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecentPlays::saveEntries(c.before, defaults());
        ++expectedChanges;
        RecentPlays::renameFile(c.from, c.to, "New", defaults());
        if (c.saved) ++expectedChanges;
        EXPECT_EQ(RecentPlays::loadEntries(defaults()), c.after);
        EXPECT_TRUE(heardChanges(expectedChanges));
        // Catches a notice too many, which is what a needless save in the unchanged cases would
        // cause.
        EXPECT_EQ(changesAfterSettling(), expectedChanges);
    }
}

// The value moves to the new key and the old key goes. In the order the new path comes first:
// saving old, then other, gives other, old, and the rename turns that into new, other. The recent
// list differs here, as an entry there keeps its place.
TEST_F(RecentPlaysList, RenameMovesTheResumePositionAndItsPlaceInTheOrder) {
    RecentPlays::saveProgress("/m/old", "", 50, 600, defaults());
    RecentPlays::saveProgress("/m/other", "", 60, 600, defaults());
    RecentPlays::renameFile("/m/old", "/m/new", "new", defaults());
    EXPECT_FALSE(defaults().objectForKey("qx.pos./m/old"));
    EXPECT_EQ(defaults().doubleForKey("qx.pos./m/new"), 50);
    EXPECT_EQ(defaults().stringArrayForKey("qx.posOrder"), (std::vector<std::string>{"/m/new", "/m/other"}));

    // A stored value of another kind moves as it is.
    defaults().set("qx.pos./m/odd", platform::DefaultsValue("text"));
    // The value is carried over without being read as a number, so text stays text under the new
    // key.
    RecentPlays::renameFile("/m/odd", "/m/odd2", "odd2", defaults());
    EXPECT_EQ(defaults().stringForKey("qx.pos./m/odd2"), "text");
    EXPECT_FALSE(defaults().objectForKey("qx.pos./m/odd"));
}

// Saving progress never adds a file to the recent list. A listed file is recorded again and moves
// to the front, while an unlisted one gets just its position and a place in the order.
TEST_F(RecentPlaysList, SaveProgressRecordsAListedFileAgainAndOnlyOrdersAnUnlistedOne) {
    RecentPlays::recordPlay("/m/dir/listed.mkv", "Listed", 10, 600, defaults());
    RecentPlays::recordPlay("/m/other", "Other", 10, 600, defaults());
    RecentPlays::saveProgress("/m/dir/listed.mkv", "", 300, 600, defaults());
    RecentPlays::saveProgress("/m/unlisted", "", 40, 600, defaults());
    const auto list = RecentPlays::loadEntries(defaults());
    ASSERT_EQ(pathsOf(list), (std::vector<std::string>{"/m/dir/listed.mkv", "/m/other"}));
    EXPECT_EQ(list[0].title, "listed.mkv");  // the last path component when the caller has no title
    EXPECT_EQ(list[0].position, 300);
    // The two recordings give other, listed; the first save brings listed to the front, and the
    // second puts unlisted before it.
    EXPECT_EQ(defaults().stringArrayForKey("qx.posOrder"),
              (std::vector<std::string>{"/m/unlisted", "/m/dir/listed.mkv", "/m/other"}));
    EXPECT_EQ(defaults().doubleForKey("qx.pos./m/unlisted"), 40);
}

}  // namespace
