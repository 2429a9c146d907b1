// The install tree and the Debian package made from it. The tree installed
// into a scratch prefix runs on its own: the installed player plays a film
// and quits cleanly with every library it maps coming from the prefix or the
// system, none from the build tree or the FFmpeg cache it was built against.
// The package holds exactly the files of the tree installed under /usr, and
// depends on the system's libraries and the tools it uses, never on the
// system's FFmpeg.
#include "program/ChildProgram.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct CommandRun {
    int status = -1;  // the exit status; -1 when it did not start or was killed
    std::string output;
};

// Runs a program from an argument vector to its end, its standard output and
// errors into `log` (read back into the result).
CommandRun run(const std::vector<std::string>& arguments, const fs::path& log,
        const std::map<std::string, std::string>& extraEnvironment = {}) {
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        if (!extraEnvironment.contains(entry.substr(0, entry.find('=')))) envStrings.push_back(entry);
    }
    for (const auto& [key, value] : extraEnvironment) envStrings.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = arguments;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    CommandRun result;
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return result;
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    if (WIFEXITED(raw)) result.status = WEXITSTATUS(raw);
    result.output = fileText(log);
    return result;
}

// The files a process maps, each once.
std::set<std::string> mappedFiles(pid_t pid) {
    std::set<std::string> files;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        const std::size_t slash = line.find('/');
        if (slash != std::string::npos) files.insert(line.substr(slash));
    }
    return files;
}

bool under(const std::string& path, const fs::path& folder) {
    const std::string prefix = folder.string() + "/";
    return path.rfind(prefix, 0) == 0;
}

// The files and links under a folder, as paths from it ("usr/bin/BrimloPlayer").
std::set<std::string> treeFiles(const fs::path& root) {
    std::set<std::string> files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        if (!it->is_directory() || it->is_symlink()) files.insert(fs::relative(it->path(), root).string());
    return files;
}

// The package names of a dependency field ("a (>= 1), b | c" gives a, b, c).
std::set<std::string> packageNames(const std::string& field) {
    std::set<std::string> names;
    std::string name;
    bool inName = true;
    for (const char c : field + ",") {
        if (c == ',' || c == '|') {
            if (!name.empty()) names.insert(name);
            name.clear();
            inName = true;
        } else if (c == ' ' || c == '(' || c == '\n' || c == ':') {
            if (!name.empty()) inName = false;
        } else if (inName) {
            name += c;
        }
    }
    return names;
}

}  // namespace

TEST(ProgramInstall, TheInstalledPlayerPlaysAndMapsNothingFromTheBuildTreeOrTheFFmpegCache) {
    brimlo::testing::ScratchDir scratch;
    const fs::path prefix = scratch.path() / "prefix";
    const CommandRun install = run({BRIMLO_CMAKE_COMMAND, "--install", BRIMLO_BUILD_DIR, "--prefix", prefix.string()},
                            scratch.path() / "install.log");
    ASSERT_EQ(install.status, 0) << install.output;
    const fs::path program = prefix / "bin" / "BrimloPlayer";
    ASSERT_TRUE(fs::exists(program)) << install.output;
    for (const char* part : {"lib/libBrimloPlayerZovudArod.so", "lib/BrimloPlayer/Frameworks",
                             "share/BrimloPlayer/strings/en.json", "share/applications/dev.brimloplayer.BrimloPlayer.desktop",
                             "share/mime/packages/dev.brimloplayer.BrimloPlayer.xml"})
        EXPECT_TRUE(fs::exists(prefix / part)) << part;
    const std::string entry = fileText(prefix / "share/applications/dev.brimloplayer.BrimloPlayer.desktop");
    EXPECT_NE(entry.find("Exec=\"" + program.string() + "\" %F"), std::string::npos) << entry;

    const auto film = scratch.copyOf("h264_aac_30s.mp4");
    const auto log = scratch.path() / "player.log";
    ChildProgram player(scratch.path() / "config", log, {film.string()},
                        {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
                         {"QX_NO_COLORMATCH", "1"},
                         {"QX_UI_DUST", "0"}},
                        program);
    ASSERT_TRUE(player.started());
    ASSERT_TRUE(player.waitUntil([&] { return loggedPositionSeconds(fileText(log)) >= 1.0; },
                                 3 * ChildProgram::kHangGuard))
        << "playback advanced; log:\n" << fileText(log);

    const std::set<std::string> mapped = mappedFiles(player.pid());
    bool engineFromPrefix = false, ffmpegFromPrefix = false;
    for (const std::string& file : mapped) {
        EXPECT_FALSE(under(file, BRIMLO_BUILD_DIR)) << file << " comes from the build tree";
        EXPECT_FALSE(under(file, BRIMLO_FFMPEG_PREFIX)) << file << " comes from the FFmpeg cache";
        EXPECT_EQ(file.find("/.cache/brimlo-player/"), std::string::npos) << file << " comes from an FFmpeg cache";
        engineFromPrefix = engineFromPrefix || file == (prefix / "lib/libBrimloPlayerZovudArod.so").string();
        ffmpegFromPrefix = ffmpegFromPrefix || (under(file, prefix / "lib/BrimloPlayer/ffmpeg") &&
                                                file.find("libavcodec.so.") != std::string::npos);
    }
    EXPECT_TRUE(engineFromPrefix) << "the engine is the installed one";
    EXPECT_TRUE(ffmpegFromPrefix) << "libavcodec is the tree's private one";

    ASSERT_TRUE(player.signal(SIGTERM));
    const auto status = player.waitForExit();
    ASSERT_TRUE(status) << fileText(log);
    EXPECT_EQ(*status, 0) << fileText(log);
}

TEST(ProgramInstall, ThePackageHoldsTheInstallTreeAndDependsOnTheSystemsLibrariesButNotItsFFmpeg) {
    brimlo::testing::ScratchDir scratch;
    const fs::path out = scratch.path() / "package";
    const CommandRun pack = run({"cpack", "-G", "DEB", "--config", std::string(BRIMLO_BUILD_DIR) + "/CPackConfig.cmake", "-B",
                          out.string()},
                         scratch.path() / "cpack.log");
    ASSERT_EQ(pack.status, 0) << pack.output;
    std::vector<fs::path> debs;
    for (const auto& file : fs::directory_iterator(out))
        if (file.path().extension() == ".deb") debs.push_back(file.path());
    ASSERT_EQ(debs.size(), 1u) << pack.output;

    const fs::path contents = scratch.path() / "contents";
    const CommandRun extract = run({"dpkg-deb", "-x", debs[0].string(), contents.string()}, scratch.path() / "extract.log");
    ASSERT_EQ(extract.status, 0) << extract.output;
    const fs::path stage = scratch.path() / "stage";
    const CommandRun install = run({BRIMLO_CMAKE_COMMAND, "--install", BRIMLO_BUILD_DIR, "--prefix", "/usr"},
                            scratch.path() / "install.log", {{"DESTDIR", stage.string()}});
    ASSERT_EQ(install.status, 0) << install.output;
    EXPECT_EQ(treeFiles(contents), treeFiles(stage));
    EXPECT_TRUE(fs::is_directory(contents / "usr/lib/BrimloPlayer/Frameworks"));
    const std::string entry = fileText(contents / "usr/share/applications/dev.brimloplayer.BrimloPlayer.desktop");
    EXPECT_NE(entry.find("Exec=\"/usr/bin/BrimloPlayer\" %F"), std::string::npos) << entry;

    const CommandRun depends = run({"dpkg-deb", "-f", debs[0].string(), "Depends"}, scratch.path() / "depends.log");
    ASSERT_EQ(depends.status, 0) << depends.output;
    const std::set<std::string> names = packageNames(depends.output);
    // The tools and data used without linking, and dpkg-shlibdeps's finds:
    // the system's libraries of the programs and of our FFmpeg (dav1d).
    for (const char* needed : {"apertium", "apertium-en-es", "pocketsphinx-en-us", "xdg-utils", "shared-mime-info",
                               "libqt6widgets6", "libc6", "libdav1d6"})
        EXPECT_TRUE(names.contains(needed)) << needed << " in " << depends.output;
    for (const std::string& name : names)
        EXPECT_FALSE(name.starts_with("libav") || name.starts_with("libsw")) << name << ": the system's FFmpeg";
    const CommandRun recommends = run({"dpkg-deb", "-f", debs[0].string(), "Recommends"}, scratch.path() / "recommends.log");
    EXPECT_TRUE(packageNames(recommends.output).contains("packagekit")) << recommends.output;
}
