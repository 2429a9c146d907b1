// The engine's layering: every quoted include of every engine source, tests
// included, names a folder the including folder may depend on. The arrows run
// one way (docs/architecture.md draws them):
//
//   io  <-  demux  <-  caption-readers
//   io  <-  repair           (repair and demux never include each other:
//   io  <-  decode            they meet in io/RecoveryRegistry.hpp)
//   dovi  <-  decode, output (the Dolby Vision record and GPU block they share)
//   audio-out, output        (stand alone on the platform layer)
//   core  ->  everything above except caption-readers
//
// Inside core/ the sub-folders include each other one way as well: the edges
// are read from the includes themselves (core/tests/ left out) and may hold
// no cycle, so a folder that needs another's header never is needed by it.
//
// Every folder may include itself, the platform layer and the public headers
// (BrimloPlayerZovudArod/); the public headers include only each other and the
// platform layer. A file's own folder's neighbours are reached without a path.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kEngine = BRIMLO_ENGINE_SOURCE_DIR;

using Arrows = std::map<std::string, std::set<std::string>>;

// What each folder's own code may include besides itself.
const Arrows kArrows = {
    {"io", {}},
    {"demux", {"io"}},
    {"repair", {"io"}},
    {"dovi", {}},
    {"decode", {"io", "dovi"}},
    {"audio-out", {}},
    {"caption-readers", {"io", "dovi", "demux", "decode"}},
    {"output", {"dovi"}},
    {"core", {"io", "dovi", "demux", "repair", "decode", "audio-out", "output", "thumbnails"}},
    {"thumbnails", {"io", "dovi", "demux", "decode", "output"}},
};

// What a folder's tests may include on top: the neighbours a test drives its
// subject with.
const Arrows kTestArrows = {
    {"repair", {"demux"}},  // the evidence scans as the demuxer runs them
    // the decoder following the output's layout; dual-layer titles as the demuxer pairs their layers
    {"decode", {"audio-out", "demux"}},
    {"audio-out", {"core"}},  // the output as the media clock's audio source
};

const std::set<std::string> kEverywhere = {"platform", "BrimloPlayerZovudArod", "brimlo"};

struct Violation {
    std::string file;
    std::string include;
};

bool isSource(const fs::path& p) {
    const std::string ext = p.extension().string();
    return ext == ".cpp" || ext == ".hpp" || ext == ".h";
}

std::vector<std::string> quotedIncludes(const fs::path& file) {
    static const std::regex kInclude(R"re(^\s*#\s*include\s*"([^"]+)")re");
    std::vector<std::string> out;
    std::ifstream in(file);
    std::string line;
    std::smatch m;
    while (std::getline(in, line))
        if (std::regex_search(line, m, kInclude)) out.push_back(m[1]);
    return out;
}

// The engine folder a quoted include names, or "" for a path relative to the
// including file (its own folder's neighbours).
std::string namedFolder(const std::string& include) {
    const auto slash = include.find('/');
    if (slash == std::string::npos || include.starts_with("..")) return {};
    return include.substr(0, slash);
}

std::vector<Violation> check(const fs::path& engine) {
    std::vector<Violation> bad;
    for (const auto& entry : fs::recursive_directory_iterator(engine)) {
        if (!entry.is_regular_file() || !isSource(entry.path())) continue;
        const fs::path rel = fs::relative(entry.path(), engine);
        const std::string folder = rel.begin()->string();
        const bool isTest = rel.string().find("/tests/") != std::string::npos;
        for (const std::string& include : quotedIncludes(entry.path())) {
            const std::string named = namedFolder(include);
            bool allowed = false;
            if (folder == "include") {
                allowed = named == "BrimloPlayerZovudArod" || named == "platform";
            } else if (named.empty()) {
                // A neighbour: it must stay inside the including folder.
                const fs::path target = fs::weakly_canonical(entry.path().parent_path() / include);
                const fs::path top = fs::weakly_canonical(engine / folder);
                allowed = target.string().starts_with(top.string() + "/") || !kArrows.contains(folder);
            } else if (named == folder || kEverywhere.contains(named)) {
                allowed = true;
            } else if (!kArrows.contains(folder)) {
                allowed = true;  // the library's own glue at the top (SharedLibrary.cpp, tests/)
            } else {
                allowed = kArrows.at(folder).contains(named) ||
                          (isTest && kTestArrows.contains(folder) && kTestArrows.at(folder).contains(named));
            }
            if (!allowed) bad.push_back({rel.string(), include});
        }
    }
    return bad;
}

// A cycle of the arrows as the folders along it (the first repeated at the
// end), or empty when they run one way.
std::vector<std::string> findCycle(const Arrows& arrows) {
    std::map<std::string, int> state;  // 0 unseen, 1 on the path, 2 done
    std::vector<std::string> path;
    std::function<bool(const std::string&)> cyclic = [&](const std::string& f) {
        if (state[f] == 1) {
            path.erase(path.begin(), std::find(path.begin(), path.end(), f));
            path.push_back(f);
            return true;
        }
        if (state[f] == 2) return false;
        state[f] = 1;
        path.push_back(f);
        if (const auto it = arrows.find(f); it != arrows.end())
            for (const std::string& d : it->second)
                if (cyclic(d)) return true;
        path.pop_back();
        state[f] = 2;
        return false;
    };
    for (const auto& [folder, deps] : arrows)
        if (cyclic(folder)) return path;
    return {};
}

// Which of core/'s sub-folders each sub-folder includes, read from the
// includes of its sources (core/tests/ left out: tests may reach any folder).
Arrows coreFolderEdges(const fs::path& engine) {
    Arrows edges;
    const fs::path core = engine / "core";
    for (const auto& entry : fs::recursive_directory_iterator(core)) {
        if (!entry.is_regular_file() || !isSource(entry.path())) continue;
        const fs::path rel = fs::relative(entry.path(), core);
        if (std::distance(rel.begin(), rel.end()) < 2) continue;  // core/'s own files
        const std::string folder = rel.begin()->string();
        if (folder == "tests") continue;
        edges[folder];
        for (const std::string& include : quotedIncludes(entry.path())) {
            if (!include.starts_with("core/")) continue;
            const std::string rest = include.substr(5);
            const auto slash = rest.find('/');
            if (slash == std::string::npos) continue;
            const std::string named = rest.substr(0, slash);
            if (named != folder) edges[folder].insert(named);
        }
    }
    return edges;
}

std::string joined(const std::vector<std::string>& folders) {
    std::string out;
    for (const std::string& f : folders) out += (out.empty() ? "" : " -> ") + f;
    return out;
}

TEST(Layering, EveryEngineIncludeFollowsTheArrows) {
    ASSERT_TRUE(fs::is_directory(kEngine / "core")) << kEngine;
    for (const auto& [folder, deps] : kArrows) EXPECT_TRUE(fs::is_directory(kEngine / folder)) << folder;
    for (const Violation& v : check(kEngine)) ADD_FAILURE() << v.file << " includes \"" << v.include << "\"";
}

// The check itself finds wrong-way includes, in code and in tests, and a
// neighbour reached by a path that leaves the folder.
TEST(Layering, WrongWayIncludesAreFound) {
    const fs::path root = fs::path(testing::TempDir()) / "layering-check";
    fs::remove_all(root);
    const auto write = [&](const std::string& file, const std::string& text) {
        fs::create_directories((root / file).parent_path());
        std::ofstream(root / file) << text;
    };
    write("repair/Plan.cpp", "#include \"repair/Plan.hpp\"\n#include \"demux/Demuxer.hpp\"\n");
    write("demux/Read.cpp", "#include \"io/Patch.hpp\"\n  #  include \"repair/Plan.hpp\"\n#include <vector>\n");
    write("io/Reader.hpp", "#include \"../core/Clock.hpp\"\n#include \"platform/Log.hpp\"\n");
    write("demux/tests/ReadTest.cpp", "#include \"core/session/Inner.hpp\"\n#include \"Fixture.hpp\"\n");
    write("repair/tests/ScanTest.cpp", "#include \"demux/Demuxer.hpp\"\n");
    write("include/Api/Public.hpp", "#include \"core/X.hpp\"\n");
    std::set<std::string> found;
    for (const Violation& v : check(root)) found.insert(v.file + " " + v.include);
    const std::set<std::string> expected = {
        "repair/Plan.cpp demux/Demuxer.hpp", "demux/Read.cpp repair/Plan.hpp", "io/Reader.hpp ../core/Clock.hpp",
        "demux/tests/ReadTest.cpp core/session/Inner.hpp", "include/Api/Public.hpp core/X.hpp"};
    EXPECT_EQ(found, expected);
    fs::remove_all(root);
}

// Every folder of the engine is placed in the arrows: a new folder must say
// what it depends on.
TEST(Layering, EveryFolderHasItsArrows) {
    for (const auto& entry : fs::directory_iterator(kEngine)) {
        if (!entry.is_directory()) continue;
        const std::string name = entry.path().filename().string();
        if (name == "include" || name == "tests") continue;
        EXPECT_TRUE(kArrows.contains(name)) << "engine folder " << name << " has no arrows";
    }
}

// The arrows themselves run one way: no folder reaches itself again.
TEST(Layering, ArrowsHaveNoCycle) { EXPECT_EQ(joined(findCycle(kArrows)), ""); }

// core/'s sub-folders include each other one way (the session over the
// playback and the roles, they over the pipelines' threads, those over the
// clock, status, tracks, policies and queues).
TEST(Layering, CoreFoldersIncludeEachOtherOneWay) {
    const Arrows edges = coreFolderEdges(kEngine);
    ASSERT_TRUE(edges.contains("session") && edges.contains("threads"));
    EXPECT_TRUE(edges.at("session").contains("threads"));
    EXPECT_EQ(joined(findCycle(edges)), "");
}

// The core check reads the folders from the includes and finds a cycle
// through them; core/tests/ and core/'s own files do not count.
TEST(Layering, ACoreFolderCycleIsFound) {
    const fs::path root = fs::path(testing::TempDir()) / "layering-core-check";
    fs::remove_all(root);
    const auto write = [&](const std::string& file, const std::string& text) {
        fs::create_directories((root / file).parent_path());
        std::ofstream(root / file) << text;
    };
    write("core/session/Inner.hpp", "#include \"core/threads/Pump.hpp\"\n#include \"core/session/Access.hpp\"\n");
    write("core/threads/Pump.hpp", "#include \"core/clock/Clock.hpp\"\n");
    write("core/clock/Clock.hpp", "#include <vector>\n");
    write("core/tests/PumpTest.cpp", "#include \"core/session/Inner.hpp\"\n");
    write("core/Glue.cpp", "#include \"core/session/Inner.hpp\"\n");
    EXPECT_EQ(joined(findCycle(coreFolderEdges(root))), "");
    const Arrows oneWay = {{"clock", {}}, {"session", {"threads"}}, {"threads", {"clock"}}};
    EXPECT_EQ(coreFolderEdges(root), oneWay);

    write("core/threads/PumpInner.cpp", "#include \"core/session/Inner.hpp\"\n");
    EXPECT_EQ(joined(findCycle(coreFolderEdges(root))), "session -> threads -> session");
    fs::remove_all(root);
}

}  // namespace
