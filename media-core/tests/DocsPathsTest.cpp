// Every source path the notes in docs/ name in backticks exists, so the notes
// cannot go on pointing at files that moved or never were. A path may be
// written from the repository's root, from any folder down to the file
// (`session/OpenPreparation.hpp`), as an include path (`platform/Log.hpp` or
// `platform/foundation/Log.hpp` for platform/foundation/include/platform/Log.hpp),
// without its extension (a class spread over a header and its sources), or
// name a folder; what the build makes (`build/fixtures/`, `lib/...`) is looked
// for in the build tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kRoot = BRIMLO_SOURCE_DIR;
const fs::path kBuild = BRIMLO_BINARY_DIR;

bool endsWithComponent(const std::string& path, const std::string& tail) {
    if (path == tail) return true;
    return path.size() > tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0 &&
           path[path.size() - tail.size() - 1] == '/';
}

std::string withoutExtension(const std::string& path) {
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    return (dot == std::string::npos || (slash != std::string::npos && dot < slash)) ? path : path.substr(0, dot);
}

// platform/video/include/platform/PixelBuffer.hpp is also named as
// platform/video/PixelBuffer.hpp: the include folder and the prefix it
// repeats dropped.
std::string withoutIncludeFolder(const std::string& path) {
    const auto inc = path.find("/include/");
    if (inc == std::string::npos) return path;
    const std::string after = path.substr(inc + 9);
    const auto slash = after.find('/');
    return slash == std::string::npos ? path : path.substr(0, inc) + after.substr(slash);
}

struct Tree {
    std::vector<std::string> files;    // relative to the root
    std::vector<std::string> folders;  // relative to the root
};

Tree readTree() {
    Tree tree;
    for (auto it = fs::recursive_directory_iterator(kRoot); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().filename().string();
        if (it->is_directory() && (name.starts_with(".") || name.starts_with("build"))) {
            it.disable_recursion_pending();
            continue;
        }
        const std::string rel = fs::relative(it->path(), kRoot).generic_string();
        (it->is_directory() ? tree.folders : tree.files).push_back(rel);
    }
    return tree;
}

bool names(const Tree& tree, const std::string& named) {
    const std::string bare = named.ends_with('/') ? named.substr(0, named.size() - 1) : named;
    if (fs::exists(kBuild / bare) || (bare.starts_with("build/") && fs::exists(kBuild / bare.substr(6)))) return true;
    for (const std::string& folder : tree.folders)
        if (endsWithComponent(folder, bare)) return true;
    for (const std::string& file : tree.files) {
        for (const std::string& form : {file, withoutIncludeFolder(file)}) {
            if (endsWithComponent(form, bare) || endsWithComponent(withoutExtension(form), bare)) return true;
            // platform/PixelBuffer.hpp: the include folder's module dropped too.
            const auto inc = file.find("/include/");
            if (inc != std::string::npos && endsWithComponent(file.substr(inc + 9), bare)) return true;
        }
    }
    return false;
}

TEST(DocsPaths, EverySourcePathTheNotesNameExists) {
    const Tree tree = readTree();
    // A backticked token with a folder and a name, and no spaces: how the
    // notes name files and folders (a key such as "qx.dovi.el_config.v1" has
    // no slash and is not a path).
    const std::regex token(R"(`([A-Za-z0-9_.-]+(/[A-Za-z0-9_.-]+)+/?)`)");
    std::vector<std::string> missing;
    std::size_t checked = 0;
    for (const auto& entry : fs::directory_iterator(kRoot / "docs")) {
        if (entry.path().extension() != ".md") continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        const std::string doc = text.str();
        for (auto it = std::sregex_iterator(doc.begin(), doc.end(), token); it != std::sregex_iterator(); ++it) {
            const std::string named = (*it)[1].str();
            if (named.find("://") != std::string::npos) continue;
            ++checked;
            if (!names(tree, named)) missing.push_back(entry.path().filename().string() + ": " + named);
        }
    }
    EXPECT_GT(checked, 100u) << "the notes' paths were not found at all";
    EXPECT_TRUE(missing.empty()) << [&] {
        std::string all;
        for (const auto& m : missing) all += "\n  " + m;
        return "paths named in docs/ that do not exist:" + all;
    }();
}

}  // namespace
