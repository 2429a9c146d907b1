// The desktop's associations through the real xdg-mime and shared-mime-info,
// and the association files read as the freedesktop rules read them, inside a
// scratch home: the user's own mimeapps.list is never touched.
#include "ui/XdgMimeAssociations.hpp"

#include "shell/DefaultPlayerFormats.hpp"
#include "ui/XdgAssociationTable.hpp"

#include "brimlo/testing/Fixtures.hpp"

#include <QMimeDatabase>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Checks how content types, default applications and claimants are found in the desktop's
// association files, and that a default can be set through the real tool. Some tests parse text
// directly; others lay out files in a scratch desktop, point the XDG variables at it and compare
// the answers. ScratchDesktop must exist before the code under test looks at the environment, and
// it puts the variables back at its end. Reads that might block go through askWithin, which gives
// up after a limit. The shipped desktop entry is also checked against the shared MIME database and
// the player's own formats.
std::string fileText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(XdgMimeAssociations, ContentTypesComeFromTheMimeDatabase) {
    const XdgMimeAssociations desktop("dev.brimloplayer.BrimloPlayer.desktop");
    EXPECT_EQ(desktop.contentType("mkv", true), "video/x-matroska");
    EXPECT_EQ(desktop.contentType("flac", false), "audio/flac");
    // Without an extension there is no type at all, not a generic one.
    EXPECT_FALSE(desktop.contentType("", true));
}

TEST(XdgMimeAssociations, TheCacheNamesEveryClaimantOnce) {
    // Two traps: a.desktop is listed twice and must come out once, in its first place, and
    // video/x-matroska3d begins with the name asked for but is another type.
    const std::string cache =
        "[MIME Cache]\nvideo/x-matroska=a.desktop;b.desktop;a.desktop;\nvideo/x-matroska3d=c.desktop;\nvideo/mp4=d.desktop;\n";
    // The cache's section lands in the same "added" group as a list's added associations.
    const auto groups = XdgAssociationTable::parse(cache);
    EXPECT_EQ(groups.added.at("video/x-matroska"), (std::vector<std::string>{"a.desktop", "b.desktop"}));
    EXPECT_FALSE(groups.added.contains("video/webm"));
}

TEST(XdgMimeAssociations, TheDefaultIsTheFirstNameInTheDefaultsSection) {
    // The text holds an added association ahead of the defaults, a type that merely starts with
    // video/mp4, a commented-out line, and a header, key and values with blanks around them.
    const std::string list = "[Added Associations]\nvideo/mp4=x.desktop;\n[Default Applications]\nvideo/mp4=a.desktop;b.desktop;\n"
                             "video/mp4x=c.desktop\n# video/webm=d.desktop\n [Removed Associations] \n video/ogg = e.desktop ; f.desktop\n";
    const auto groups = XdgAssociationTable::parse(list);
    EXPECT_EQ(groups.defaults.at("video/mp4").front(), "a.desktop");
    EXPECT_FALSE(groups.defaults.contains("video/webm"));
    EXPECT_EQ(groups.added.at("video/mp4"), std::vector<std::string>{"x.desktop"});
    // Blanks around the equals sign and the semicolon are dropped, and the last name counts even
    // without a semicolon after it.
    EXPECT_EQ(groups.removed.at("video/ogg"), (std::vector<std::string>{"e.desktop", "f.desktop"}));
    // An added association alone does not make an application the default.
    EXPECT_FALSE(XdgAssociationTable::parse("[Added Associations]\nvideo/webm=x.desktop;\n").defaults.contains("video/webm"));
}

// A scratch desktop: XDG folders of its own, written file by file.
class ScratchDesktop {
public:
    ScratchDesktop() {
        // Only variables that are set get saved; a name absent from the map tells the destructor
        // to unset it. The values are copied into strings because setenv may invalidate what
        // getenv returned.
        for (const char* name : kVariables)
            if (const char* value = std::getenv(name)) saved[name] = value;
        // The user's configuration, the system's configuration, the user's data and the system's
        // data, in that order. The variables set below point at these.
        for (const char* dir : {"config", "xdg", "data/applications", "system/applications"})
            fs::create_directories(scratch.path() / dir);
        ::setenv("HOME", scratch.path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (scratch.path() / "config").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (scratch.path() / "xdg").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (scratch.path() / "data").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (scratch.path() / "system").c_str(), 1);
        ::setenv("XDG_CURRENT_DESKTOP", "X-Test:GNOME", 1);
    }
    ~ScratchDesktop() {
        for (const char* name : kVariables) {
            if (saved.contains(name)) ::setenv(name, saved[name].c_str(), 1);
            else ::unsetenv(name);
        }
    }
    fs::path at(const std::string& relative) const { return scratch.path() / relative; }
    // The temporary stream closes at the end of the statement, so the text is on disk when the
    // call returns. An existing file is replaced, and the folder must already be there.
    void write(const std::string& relative, const std::string& text) const { std::ofstream(at(relative)) << text; }

    // Saving and restoring both walk this list, so a variable the constructor sets must be named
    // here too, or its scratch value would stay for later tests.
    static constexpr const char* kVariables[] = {"HOME", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "XDG_DATA_HOME",
                                                 "XDG_DATA_DIRS", "XDG_CURRENT_DESKTOP"};
    std::map<std::string, std::string> saved;
    brimlo::testing::ScratchDir scratch;
};

// The answers as the association rules give them, read on a thread of their
// own so a read that blocks fails the test instead of hanging it.
struct Answers {
    // Empty when no file names a default that still stands.
    std::optional<std::string> defaultApp;
    std::vector<std::string> claimants;
};
// Returns nothing when the answers are not there within the limit.
std::optional<Answers> askWithin(const std::string& type, std::chrono::seconds limit) {
    // Shared with the thread, so a read that finishes after the limit still has a live promise to
    // fill although this function has returned.
    auto promise = std::make_shared<std::promise<Answers>>();
    std::future<Answers> answers = promise->get_future();
    // Detached: a read that never returns is left behind, and the test goes on.
    std::thread([promise, type] {
        // Made inside the thread, so that files read on construction fall under the limit as well
        // as those read by the questions.
        const XdgMimeAssociations desktop("self.desktop");
        promise->set_value(Answers{desktop.defaultApplication(type), desktop.applicationsClaiming(type)});
    }).detach();
    if (answers.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return answers.get();
}

TEST(XdgMimeAssociations, TheFilesAreReadInTheDesktopsOrderWithRemovalsHonoured) {
    struct File {
        std::string path;         // under the scratch folder
        std::string text;         // the contents; "<fifo>" makes a FIFO, "<dir>" a folder
    };
    struct Case {
        const char* name;
        std::vector<File> files;
        std::optional<std::string> wantDefault;
        std::vector<std::string> wantClaimants;
    };
    // The three strings below end just after the equals sign, so a case only adds names: defaults
    // + "a.desktop;\n" gives a whole section with one line for this type.
    const std::string type = "video/x-matroska";
    const std::string defaults = "[Default Applications]\n" + type + "=";
    const std::string removed = "[Removed Associations]\n" + type + "=";
    const std::string cache = "[MIME Cache]\n" + type + "=";
    // The scratch desktop is "X-Test:GNOME", so x-test-mimeapps.list goes before
    // gnome-mimeapps.list. In the third case the user's list removes a.desktop, so the system's
    // "a;c" gives c as default, and the claimants are b, which was added, and d from the cache. In
    // the fourth the default a.desktop stands, because the removal sits in a less important file,
    // yet that removal still takes it out of the cache's claimants. A default alone makes no
    // claimant.
    const std::vector<Case> cases = {
        {"desktop-specific list before the plain one, in the desktops' order",
         {{"config/mimeapps.list", defaults + "plain.desktop;\n"},
          {"config/gnome-mimeapps.list", defaults + "gnome.desktop;\n"},
          {"config/x-test-mimeapps.list", defaults + "xtest.desktop;\n"}},
         "xtest.desktop", {}},
        {"a desktop's list in a system folder after the user's plain list",
         {{"xdg/gnome-mimeapps.list", defaults + "gnome.desktop;\n"}, {"config/mimeapps.list", defaults + "plain.desktop;\n"}},
         "plain.desktop", {}},
        {"a removed association is passed over here and in less important files",
         {{"config/mimeapps.list", removed + "a.desktop;\n[Added Associations]\n" + type + "=b.desktop;\n"},
          {"system/applications/mimeapps.list", defaults + "a.desktop;c.desktop;\n"},
          {"system/applications/mimeinfo.cache", cache + "a.desktop;d.desktop;\n"}},
         "c.desktop", {"b.desktop", "d.desktop"}},
        {"a removal in a less important file leaves a more important default",
         {{"config/mimeapps.list", defaults + "a.desktop;\n"},
          {"xdg/mimeapps.list", removed + "a.desktop;\n"},
          {"data/applications/mimeinfo.cache", cache + "a.desktop;\n"}},
         "a.desktop", {}},
        {"a FIFO in a list's place is passed over without waiting for a writer",
         {{"config/mimeapps.list", "<fifo>"}, {"config/gnome-mimeapps.list", "<fifo>"},
          {"data/applications/mimeinfo.cache", "<fifo>"},
          {"xdg/mimeapps.list", defaults + "b.desktop;\n"},
          {"system/applications/mimeinfo.cache", cache + "b.desktop;\n"}},
         "b.desktop", {"b.desktop"}},
        {"a folder in a list's place is passed over",
         {{"config/mimeapps.list", "<dir>"}, {"xdg/mimeapps.list", defaults + "b.desktop;\n"}}, "b.desktop", {}},
        {"missing files: nobody", {}, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // New folders and variables for each case, so files of one case cannot answer for the
        // next.
        ScratchDesktop desktop;
        for (const File& f : c.files) {
            // Opening a FIFO for reading normally waits for a writer, and none ever comes here; a
            // reader that does not guard against it runs into the limit below.
            if (f.text == "<fifo>") ASSERT_EQ(::mkfifo(desktop.at(f.path).c_str(), 0600), 0);
            else if (f.text == "<dir>") fs::create_directories(desktop.at(f.path));
            else desktop.write(f.path, f.text);
        }
        const auto answers = askWithin(type, std::chrono::seconds(10));
        // Must hold before the answers are dereferenced.
        ASSERT_TRUE(answers) << "a read blocked";
        EXPECT_EQ(answers->defaultApp, c.wantDefault);
        EXPECT_EQ(answers->claimants, c.wantClaimants);
    }
}

TEST(XdgMimeAssociations, AScanReadsEachFileOnceAndAnswersFromWhatItRead) {
    ScratchDesktop desktop;
    desktop.write("config/mimeapps.list", "[Default Applications]\nvideo/mp4=self.desktop;\n");
    desktop.write("system/applications/mimeinfo.cache", "[MIME Cache]\nvideo/mp4=self.desktop;other.desktop;\n");
    // The sources follow from the XDG variables, so the table is made after the scratch desktop
    // has set them.
    const XdgAssociationTable table(XdgAssociationTable::sourcesFromEnvironment());
    std::size_t lists = 0;
    // Adds one for each source that is a list, leaving the caches out.
    for (const auto& source : table.sources()) lists += source.kind == XdgAssociationTable::Source::Kind::list;
    // The answers do not matter here; the questions are asked only to see how many reads they
    // cause.
    for (const auto& format : defaultPlayerFormats()) table.defaultApplication("video/" + std::string(format.exts.front()));
    EXPECT_EQ(table.filesRead(), lists) << "every list once for 26 questions; the caches not yet";
    // Asking for claimants needs the caches as well, so this is where they are first read.
    EXPECT_EQ(table.applicationsClaiming("video/mp4"), (std::vector<std::string>{"self.desktop", "other.desktop"}));
    table.applicationsClaiming("video/webm");
    // Lists and caches together have been read once each; the question about a second type added
    // no read.
    EXPECT_EQ(table.filesRead(), table.sources().size());

    // A snapshot keeps answering from its reading; the live object reads afresh.
    const XdgMimeAssociations live("self.desktop");
    const auto snapshot = live.snapshot();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->defaultApplication("video/mp4"), "self.desktop");
    // The file changes under both objects: the snapshot must go on saying self.desktop, while the
    // live one must see other.desktop.
    desktop.write("config/mimeapps.list", "[Default Applications]\nvideo/mp4=other.desktop;\n");
    EXPECT_EQ(snapshot->defaultApplication("video/mp4"), "self.desktop");
    EXPECT_EQ(live.defaultApplication("video/mp4"), "other.desktop");
}

// Every type the desktop entry claims that the shared MIME database knows is
// spelt as the database spells it (the desktop matches names exactly), and
// every format the dialog can make this player open has its type claimed by
// the entry: a type the entry does not name would be set as default for an
// application that does not declare it.
TEST(XdgMimeAssociations, TheDesktopEntryClaimsKnownTypesAndEveryFormatsType) {
    const std::string entry = fileText(fs::path(BRIMLO_SOURCE_ROOT) / "BrimloPlayer/dev.brimloplayer.BrimloPlayer.desktop.in");
    // The newline in the search text makes sure the key stands at the start of a line.
    const std::size_t at = entry.find("\nMimeType=");
    ASSERT_NE(at, std::string::npos);
    // "\nMimeType=" has 10 characters, so the value begins at at + 10. With at = 100 and the next
    // newline at 130, the length is 130 - 100 - 10 = 20. The search for that newline starts at at
    // + 1 to step over the one just matched.
    const std::string line = entry.substr(at + 10, entry.find('\n', at + 1) - at - 10);
    std::set<std::string> claimed;
    // Splits at semicolons: "a;b;" gives a and b, and the loop ends because from has reached the
    // size.
    for (std::size_t from = 0; from < line.size();) {
        const std::size_t end = line.find(';', from);
        const std::string type = line.substr(from, end == std::string::npos ? std::string::npos : end - from);
        if (!type.empty()) claimed.insert(type);
        // The last name has no semicolon after it. Without this break, npos + 1 would wrap to 0
        // and the loop would start over for ever.
        if (end == std::string::npos) break;
        from = end + 1;
    }
    // The database's names and aliases of every type, found by their lower case.
    const QMimeDatabase database;
    // From a lower-case name to all the accepted spellings of its type, so that a wrongly
    // capitalised claim is still found and can be reported.
    std::map<std::string, QStringList> spellings;
    for (const QMimeType& known : database.allMimeTypes()) {
        // Aliases count as well as the main name, so the entry may claim either.
        QStringList names = known.aliases();
        names << known.name();
        for (const QString& name : names) spellings[name.toLower().toStdString()] = names;
    }
    for (const std::string& type : claimed) {
        // Types this database does not know (newer ones, other desktops') may stay.
        const auto it = spellings.find(QString::fromStdString(type).toLower().toStdString());
        if (it == spellings.end()) continue;
        // Compared with capitals kept: a claim of "video/X-Matroska" would be found under its
        // lower-case key and still fail here.
        EXPECT_TRUE(it->second.contains(QString::fromStdString(type)))
            << type << " is spelt " << it->second.join(QStringLiteral(" or ")).toStdString();
    }
    const XdgMimeAssociations desktop("dev.brimloplayer.BrimloPlayer.desktop");
    for (const auto& format : defaultPlayerFormats()) {
        for (const auto ext : format.exts) {
            const auto type = desktop.contentType(std::string(ext), format.isVideo);
            // An extension without a known type gives nothing that the entry would have to claim.
            if (!type) continue;
            EXPECT_TRUE(claimed.contains(*type)) << ext << ": " << *type << " is not claimed";
        }
    }
}

TEST(XdgMimeAssociations, SettingTheDefaultWritesTheScratchHomesAssociations) {
    brimlo::testing::ScratchDir scratch;
    const fs::path config = scratch.path() / "config", data = scratch.path() / "data";
    // Both folders must exist before the files below are written, since a stream does not create
    // folders.
    fs::create_directories(config);
    fs::create_directories(data / "applications");
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("HOME", scratch.path().c_str(), 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
    ::unsetenv("DESKTOP_SESSION");
    ::unsetenv("KDE_FULL_SESSION");
    ::unsetenv("GNOME_DESKTOP_SESSION_ID");
    const std::string id = "dev.brimloplayer.BrimloPlayer.desktop";
    // The entry declares the very type that is set below, so the application is one that can be
    // made its default.
    std::ofstream(data / "applications" / id) << "[Desktop Entry]\nType=Application\nName=BrimloPlayer\nExec=true %F\n"
                                                 "MimeType=video/x-matroska;\n";
    // Names the player first and another application second, the order expected of the claimants
    // at the end.
    std::ofstream(data / "applications" / "mimeinfo.cache")
        << "[MIME Cache]\nvideo/x-matroska=" << id << ";other.desktop;\n";

    XdgMimeAssociations desktop(id);
    std::string error;
    // On failure the text left in error is printed with the assertion.
    ASSERT_TRUE(desktop.setDefaultApplication(id, "video/x-matroska", &error)) << error;
    // The file is read directly first, so the write is checked without relying on the reader under
    // test; the question after it covers the reader.
    std::ifstream list(config / "mimeapps.list");
    const std::string text((std::istreambuf_iterator<char>(list)), {});
    EXPECT_NE(text.find("video/x-matroska=" + id), std::string::npos) << text;
    EXPECT_EQ(desktop.defaultApplication("video/x-matroska"), id);
    const auto claimants = desktop.applicationsClaiming("video/x-matroska");
    // At least two, not exactly: XDG_DATA_DIRS is not redirected in this test, so the machine's
    // own applications may follow.
    ASSERT_GE(claimants.size(), 2u);
    EXPECT_EQ(claimants[0], id);
    EXPECT_EQ(claimants[1], "other.desktop");
}

}  // namespace
