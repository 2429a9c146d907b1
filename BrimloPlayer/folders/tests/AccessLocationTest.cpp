// Where a path lies (removable media, network mounts, the user's protected
// folders) and the granted list in the user defaults.
#include "folders/QXAccessLocation.hpp"
#include "folders/QXOpenPanelUsageTracker.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "platform/UserDefaults.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

namespace {

using Kind = QXAccessLocation::Kind;

// A fixed machine for the tests: one user, three user-dirs entries and three network mounts. The
// text names no documents folder, which is what lets the table check the fallback to ~/Documents.
// It renames the desktop, so /home/ana/Desktop is an ordinary folder here. The music entry is
// there to be ignored, as /home/ana/Musik must stay unclassified.
QXAccessLocation::Context context() {
    QXAccessLocation::Context ctx;
    ctx.home = "/home/ana";
    ctx.userName = "ana";
    ctx.homeFolders = homeFoldersFromUserDirs(
        "# written by xdg-user-dirs-update\n"
        "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
        "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
        "XDG_MUSIC_DIR=\"$HOME/Musik\"\n",
        "/home/ana");
    // The outer mount stands before the one nested in it, so taking the first match would give the
    // wrong answer for /mnt/nas/archive/c.mkv.
    ctx.networkMountPoints = {"/mnt/nas", "/mnt/nas/archive", "/srv/share"};
    return ctx;
}

// One path and the place expected for it. A kind of nullopt means the path lies in no known place;
// key and root are then left empty and are not compared.
struct Case {
    const char* path;
    std::optional<Kind> kind;
    const char* key;
    const char* root;
};

}  // namespace

// Keys come from the place, not from the file. In /media/ana/Backup/Films/a.mkv the component
// after /media is the user's name, so the volume is the next one, Backup; in /media/USB/x.mkv it
// is not, so USB itself is the volume. /mediaX and /mnt/nasty show that matching goes by whole
// path components and not by string prefix.
TEST(QXAccessLocation, ClassifiesPathsIntoPlaces) {
    const Case cases[] = {
        // Removable media: per-user mounts and plain /media mounts.
        {"/media/ana/Backup/Films/a.mkv", Kind::volume, "volume:Backup", "/media/ana/Backup"},
        {"/media/ana", std::nullopt, "", ""},
        {"/media/ana/", std::nullopt, "", ""},
        {"/media/USB/x.mkv", Kind::volume, "volume:USB", "/media/USB"},
        {"/media", std::nullopt, "", ""},
        {"/media/", std::nullopt, "", ""},
        {"/mediaX/a.mkv", std::nullopt, "", ""},
        {"/run/media/ana/Disk", Kind::volume, "volume:Disk", "/run/media/ana/Disk"},
        {"/run/media/ana", std::nullopt, "", ""},
        // Network mounts: the innermost mount point wins.
        {"/mnt/nas/films/b.mkv", Kind::volume, "network:/mnt/nas", "/mnt/nas"},
        {"/mnt/nas/archive/c.mkv", Kind::volume, "network:/mnt/nas/archive", "/mnt/nas/archive"},
        {"/mnt/nasty/c.mkv", std::nullopt, "", ""},
        {"/srv/share", Kind::volume, "network:/srv/share", "/srv/share"},
        // Home folders by the user dirs; documents falls back to ~/Documents.
        {"/home/ana/Schreibtisch/x/y.mp4", Kind::homeFolder, "home:Desktop", "/home/ana/Schreibtisch"},
        {"/home/ana/Downloads/x/y.mp4", Kind::homeFolder, "home:Downloads", "/home/ana/Downloads"},
        {"~/Documents/z.mkv", Kind::homeFolder, "home:Documents", "/home/ana/Documents"},
        {"/home/ana/Desktop/old.mkv", std::nullopt, "", ""},
        {"/home/ana/downloads/x.mkv", std::nullopt, "", ""},  // case counts
        {"/home/ana", std::nullopt, "", ""},
        {"/home/ana/Movies/c.mkv", std::nullopt, "", ""},
        {"/home/ana/Musik/d.flac", std::nullopt, "", ""},
        {"/tmp/d.mkv", std::nullopt, "", ""},
        // Sandboxed application data.
        {"/home/ana/.var/app/org.example.App/data/e.mkv", Kind::appData, "app:org.example.App",
         "/home/ana/.var/app/org.example.App"},
        {"/home/ana/.var/app", std::nullopt, "", ""},
        // Standardising first.
        {"/media/ana/Backup/", Kind::volume, "volume:Backup", "/media/ana/Backup"},
        {"/media/ana/./Backup//Films/../a.mkv", Kind::volume, "volume:Backup", "/media/ana/Backup"},
        {"/home/ana/Movies/../Downloads/x.mkv", Kind::homeFolder, "home:Downloads", "/home/ana/Downloads"},
        {"/home/ana//Schreibtisch/", Kind::homeFolder, "home:Desktop", "/home/ana/Schreibtisch"},
        {"relative/path.mkv", std::nullopt, "", ""},
    };
    const auto ctx = context();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto location = QXAccessLocation::classify(c.path, ctx);
        // Must be an ASSERT: it proves that location and c.kind are both set or both empty, which
        // the dereferences below rely on.
        ASSERT_EQ(location.has_value(), c.kind.has_value());
        if (!location) continue;
        EXPECT_EQ(location->kind, *c.kind);
        EXPECT_EQ(location->key, c.key);
        EXPECT_EQ(location->rootPath, c.root);
    }
}

TEST(QXAccessLocation, NamesAreComparedAsBytes) {
    auto ctx = context();
    // "Café" composed as the user dirs file says it, decomposed on the path:
    // two different folders to the file system, so no match.
    ctx.homeFolders = {{"Documents", "/home/ana/Caf\xC3\xA9"}};
    // The first path repeats the configured bytes C3 A9. The second spells the same letter as e
    // followed by CC 81, and no normalisation may bring the two together.
    EXPECT_TRUE(QXAccessLocation::classify("/home/ana/Caf\xC3\xA9/x.mkv", ctx).has_value());
    EXPECT_FALSE(QXAccessLocation::classify("/home/ana/Cafe\xCC\x81/x.mkv", ctx).has_value());
    // Removable media keys keep the name's bytes as they are.
    const auto a = QXAccessLocation::classify("/media/Caf\xC3\xA9/a.mkv", ctx);
    const auto b = QXAccessLocation::classify("/media/Cafe\xCC\x81/a.mkv", ctx);
    // Both results are dereferenced on the next line, so the test stops here if either is empty.
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->key, b->key);
}

// The result is worked out from the text, for folders the test never creates: ~/a/./b/../c//
// becomes /home/ana/a/c once the dot, the b/.. pair and the trailing slashes are dropped. Going up
// from the root stays at the root, and only a tilde that stands alone or before a slash is
// expanded, so ~other/x comes back unchanged.
TEST(QXAccessLocation, StandardizesPaths) {
    EXPECT_EQ(QXAccessLocation::standardizePath("~", "/home/ana"), "/home/ana");
    EXPECT_EQ(QXAccessLocation::standardizePath("~/a/./b/../c//", "/home/ana"), "/home/ana/a/c");
    EXPECT_EQ(QXAccessLocation::standardizePath("/../..", "/h"), "/");
    EXPECT_EQ(QXAccessLocation::standardizePath("/", "/h"), "/");
    EXPECT_EQ(QXAccessLocation::standardizePath("~other/x", "/h"), "~other/x");
}

// In a mountinfo line the mount point is the fifth field and the file system type follows the lone
// hyphen. The number of optional fields before the hyphen varies (the cifs line has none), so the
// type cannot be found by a fixed position. A space in a mount point is written as the octal
// escape \040.
TEST(QXAccessLocation, ReadsNetworkMountsFromMountInfo) {
    const std::string text =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "40 22 0:45 / /mnt/nas rw,relatime shared:20 - nfs4 nas:/export rw,vers=4.2\n"
        "41 22 0:46 / /mnt/my\\040share rw - cifs //srv/films rw\n"
        "42 22 0:47 / /home/ana/remote rw,nosuid master:3 - fuse.sshfs ana@host: rw\n"
        "43 22 0:48 / /run/user/1000/doc rw - fuse.portal portal rw\n"
        "broken line\n";
    const auto mounts = networkMountPointsFromMountInfo(text);
    // The mounts come back in file order. The ext4 root and the document portal are left out,
    // although the portal is a FUSE mount like sshfs, and the malformed last line is skipped.
    EXPECT_EQ(mounts, (std::vector<std::string>{"/mnt/nas", "/mnt/my share", "/home/ana/remote"}));
    // A network mount inside the home folder is a volume, not a home folder.
    auto ctx = context();
    ctx.networkMountPoints = mounts;
    const auto location = QXAccessLocation::classify("/home/ana/remote/a.mkv", ctx);
    ASSERT_TRUE(location);
    EXPECT_EQ(location->key, "network:/home/ana/remote");
}

// Covers three kinds of entry: a missing one (Desktop) gets its default under the home folder, one
// equal to the home folder is disabled, and an absolute path is taken as it stands.
TEST(QXAccessLocation, UserDirsDefaultsAndDisabledEntries) {
    const auto folders = homeFoldersFromUserDirs("XDG_DOCUMENTS_DIR=\"$HOME/\"\nXDG_DOWNLOAD_DIR=\"/data/dl\"\n", "/h");
    // The list keeps three entries even with Documents disabled, so Downloads is still found at
    // index 2. The ASSERT guards the indexing below.
    ASSERT_EQ(folders.size(), 3u);
    EXPECT_EQ(folders[0], (std::pair<std::string, std::string>{"Desktop", "/h/Desktop"}));
    EXPECT_EQ(folders[2], (std::pair<std::string, std::string>{"Downloads", "/data/dl"}));
    QXAccessLocation::Context ctx{"/h", "u", folders, {}};
    // Documents set to the home folder itself is switched off.
    EXPECT_FALSE(QXAccessLocation::classify("/h/x.mkv", ctx));
    // A user dir outside the home folder is not one of the home folders.
    EXPECT_FALSE(QXAccessLocation::classify("/data/dl/x.mkv", ctx));
}

TEST(QXAccessLocation, CachedHomeIsAbsolute) {
    const auto& home = QXAccessLocation::userHomePath();
    ASSERT_FALSE(home.empty());
    EXPECT_EQ(home.front(), '/');
    // Equal addresses show that both calls return the same stored string.
    EXPECT_EQ(&home, &QXAccessLocation::userHomePath());
}

// --- The granted list -------------------------------------------------------

class GrantedLocations : public ::testing::Test {
protected:
    // The tracker is used through static functions, so each test points it at its own defaults.
    // The members are built before this body runs, so defaults_ already exists.
    GrantedLocations() { QXOpenPanelUsageTracker::resetForTesting(defaults_.get()); }
    // Runs before the members are destroyed, so the tracker is detached while defaults_ is still
    // alive.
    ~GrantedLocations() override { QXOpenPanelUsageTracker::resetForTesting(nullptr); }

    // Makes a location straight from a key, without classify(). The tests tell locations apart by
    // key alone; kind and root are only filled in.
    static QXAccessLocation at(const std::string& key) { return {Kind::volume, key, "/media/" + key}; }
    // Reads the defaults directly instead of asking the tracker. It gives nullopt when no list is
    // stored, which is different from a stored empty list.
    std::optional<std::vector<std::string>> stored() const {
        return defaults_->stringArrayForKey(QXOpenPanelUsageTracker::kGrantedLocationsKey);
    }
    // A fresh process on the same file.
    void relaunch() {
        // This assignment destroys the old defaults object, the one the tracker was last given, so
        // the reset must follow at once.
        defaults_ = std::make_unique<platform::UserDefaults>(file_);
        QXOpenPanelUsageTracker::resetForTesting(defaults_.get());
    }

    // The order of these three members matters: the file path is built from the scratch folder and
    // the defaults from the path, and they are destroyed in reverse.
    brimlo::testing::ScratchDir scratch_;
    std::filesystem::path file_ = scratch_.path() / "defaults.json";
    std::unique_ptr<platform::UserDefaults> defaults_ = std::make_unique<platform::UserDefaults>(file_);
};

// A path outside the known places has no location and counts as granted, while a known place
// without a recorded grant does not.
TEST_F(GrantedLocations, UnclassifiedPathsNeedNoGrant) {
    EXPECT_TRUE(QXOpenPanelUsageTracker::isGranted(std::nullopt));
    EXPECT_FALSE(QXOpenPanelUsageTracker::isGranted(at("volume:A")));
}

// A first argument of nullopt means that opening succeeded. The list is kept from oldest to newest
// use, so granting b again turns a, b, c into a, c, b without adding a duplicate.
TEST_F(GrantedLocations, SuccessAppendsAndMovesToTheEnd) {
    QXOpenPanelUsageTracker::recordGrant(std::nullopt, at("a"));
    QXOpenPanelUsageTracker::recordGrant(std::nullopt, at("b"));
    QXOpenPanelUsageTracker::recordGrant(std::nullopt, at("c"));
    EXPECT_EQ(stored(), (std::vector<std::string>{"a", "b", "c"}));
    QXOpenPanelUsageTracker::recordGrant(std::nullopt, at("b"));
    EXPECT_EQ(stored(), (std::vector<std::string>{"a", "c", "b"}));
    EXPECT_TRUE(QXOpenPanelUsageTracker::isGranted(at("c")));

    // Already last: nothing is written (a value put there behind our back stays).
    defaults_->set(QXOpenPanelUsageTracker::kGrantedLocationsKey, platform::DefaultsValue("marker"));
    QXOpenPanelUsageTracker::recordGrant(std::nullopt, at("b"));
    EXPECT_EQ(defaults_->stringForKey(QXOpenPanelUsageTracker::kGrantedLocationsKey), "marker");
}

// Keys k0 to k64 are 65 grants, one over the limit, so exactly the oldest, k0, falls out.
TEST_F(GrantedLocations, KeepsTheNewest64) {
    for (int i = 0; i < 65; ++i) QXOpenPanelUsageTracker::recordGrant(std::nullopt, at("k" + std::to_string(i)));
    const auto keys = stored();
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->size(), 64u);
    EXPECT_EQ(keys->front(), "k1");
    EXPECT_EQ(keys->back(), "k64");
    EXPECT_FALSE(QXOpenPanelUsageTracker::isGranted(at("k0")));
}

// The first argument is the errno of a failed open. EACCES and EPERM are refusals and take the key
// out; ENOENT and EIO say nothing about permission and leave it in.
TEST_F(GrantedLocations, RefusalsRemoveOtherErrorsDoNot) {
    QXOpenPanelUsageTracker::recordGrant(std::nullopt, at("a"));
    QXOpenPanelUsageTracker::recordGrant(std::nullopt, at("b"));
    QXOpenPanelUsageTracker::recordGrant(ENOENT, at("a"));
    QXOpenPanelUsageTracker::recordGrant(EIO, at("a"));
    EXPECT_TRUE(QXOpenPanelUsageTracker::isGranted(at("a")));
    QXOpenPanelUsageTracker::recordGrant(EACCES, at("a"));
    EXPECT_FALSE(QXOpenPanelUsageTracker::isGranted(at("a")));
    QXOpenPanelUsageTracker::recordGrant(EPERM, at("b"));
    // Removing the last key stores an empty list; it does not delete the entry.
    EXPECT_EQ(stored(), std::vector<std::string>{});

    // Refusing a key never granted writes nothing.
    defaults_->removeObjectForKey(QXOpenPanelUsageTracker::kGrantedLocationsKey);
    QXOpenPanelUsageTracker::recordGrant(EACCES, at("never"));
    EXPECT_FALSE(stored());
    EXPECT_FALSE(QXOpenPanelUsageTracker::isGranted(at("never")));
}

// Of the 70 stored keys s0 to s69 the last 64 are taken, so the first one kept is s6 (70 - 64).
TEST_F(GrantedLocations, LoadsOnceTakingTheLast64AndIgnoringJunk) {
    platform::DefaultsValue::Array many;
    for (int i = 0; i < 70; ++i) many.emplace_back("s" + std::to_string(i));
    defaults_->set(QXOpenPanelUsageTracker::kGrantedLocationsKey, platform::DefaultsValue(many));
    relaunch();
    EXPECT_FALSE(QXOpenPanelUsageTracker::isGranted(at("s5")));
    EXPECT_TRUE(QXOpenPanelUsageTracker::isGranted(at("s6")));
    // Cached: a later change of the stored value is not read.
    defaults_->removeObjectForKey(QXOpenPanelUsageTracker::kGrantedLocationsKey);
    EXPECT_TRUE(QXOpenPanelUsageTracker::isGranted(at("s69")));

    // A number where a list is expected loads as an empty list.
    defaults_->set(QXOpenPanelUsageTracker::kGrantedLocationsKey, platform::DefaultsValue(42));
    relaunch();
    EXPECT_TRUE(QXOpenPanelUsageTracker::grantedKeys().empty());
}
