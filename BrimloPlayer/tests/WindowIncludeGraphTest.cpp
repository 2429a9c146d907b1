// The window's classes depend on each other one way: among the files of
// BrimloPlayer/ui/, a class (its header and its sources, the sources named
// after it with a suffix included) never reaches itself through the quoted
// includes of the others. A collaborator that needs something of the window
// takes it through an interface or a callback instead.
//
// The application's folders do the same one level up: the quoted includes of
// the sources of BrimloPlayer/'s folders (their tests/ folders aside, which
// may reach anything they test) never lead from a folder back to itself.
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

using Graph = std::map<std::string, std::set<std::string>>;

// The class a file of ui/ belongs to: its name without the extension; the
// split sources of a class ("PlayerViewControllerWiring.cpp") join the class
// whose header is the longest prefix of their name.
std::string unitOf(const std::string& stem, const std::set<std::string>& headers) {
    std::string best = stem;
    std::size_t bestLength = 0;
    for (const std::string& header : headers) {
        if (header.size() > bestLength && stem.rfind(header, 0) == 0) {
            best = header;
            bestLength = header.size();
        }
    }
    return best;
}

Graph uiIncludeGraph(const fs::path& ui) {
    std::set<std::string> headers;
    for (const auto& entry : fs::directory_iterator(ui))
        if (entry.path().extension() == ".hpp") headers.insert(entry.path().stem().string());
    const std::regex include(R"re(^\s*#\s*include\s+"ui/([A-Za-z0-9_]+)\.hpp")re");
    Graph graph;
    for (const auto& entry : fs::directory_iterator(ui)) {
        const std::string extension = entry.path().extension().string();
        if (extension != ".hpp" && extension != ".cpp") continue;
        const std::string from = unitOf(entry.path().stem().string(), headers);
        graph[from];
        std::ifstream in(entry.path());
        std::string line;
        std::smatch match;
        while (std::getline(in, line)) {
            if (!std::regex_search(line, match, include)) continue;
            const std::string to = match[1].str();
            if (to != from) graph[from].insert(to);
        }
    }
    return graph;
}

// The folders of the application as a graph: an edge from each folder to
// every other folder one of its sources includes a header of.
Graph folderIncludeGraph(const fs::path& app) {
    std::set<std::string> folders;
    for (const auto& entry : fs::directory_iterator(app))
        if (entry.is_directory() && entry.path().filename() != "tests")
            folders.insert(entry.path().filename().string());
    const std::regex include(R"re(^\s*#\s*include\s+"([A-Za-z0-9_]+)/)re");
    Graph graph;
    for (const std::string& folder : folders) {
        graph[folder];
        for (auto it = fs::recursive_directory_iterator(app / folder); it != fs::recursive_directory_iterator(); ++it) {
            if (it->is_directory() && it->path().filename() == "tests") {
                it.disable_recursion_pending();
                continue;
            }
            const std::string extension = it->path().extension().string();
            if (extension != ".hpp" && extension != ".cpp") continue;
            std::ifstream in(it->path());
            std::string line;
            std::smatch match;
            while (std::getline(in, line)) {
                if (!std::regex_search(line, match, include)) continue;
                const std::string to = match[1].str();
                if (to != folder && folders.count(to)) graph[folder].insert(to);
            }
        }
    }
    return graph;
}

// A circle of the graph as the list of its classes, or empty.
std::vector<std::string> findCircle(const Graph& graph) {
    std::map<std::string, int> state;  // 0 new, 1 on the path, 2 done
    std::vector<std::string> path;
    std::vector<std::string> circle;
    std::function<bool(const std::string&)> visit = [&](const std::string& node) {
        state[node] = 1;
        path.push_back(node);
        if (auto it = graph.find(node); it != graph.end()) {
            for (const std::string& next : it->second) {
                if (state[next] == 1) {
                    circle.assign(std::find(path.begin(), path.end(), next), path.end());
                    circle.push_back(next);
                    return true;
                }
                if (state[next] == 0 && visit(next)) return true;
            }
        }
        path.pop_back();
        state[node] = 2;
        return false;
    };
    for (const auto& [node, edges] : graph)
        if (state[node] == 0 && visit(node)) break;
    return circle;
}

TEST(WindowIncludeGraph, TheCircleFinderSeesACircleThroughSplitSources) {
    const Graph graph = {{"A", {"B"}}, {"B", {"C"}}, {"C", {"A"}}, {"D", {"A"}}};
    EXPECT_EQ(findCircle(graph), (std::vector<std::string>{"A", "B", "C", "A"}));
    EXPECT_TRUE(findCircle({{"A", {"B"}}, {"B", {}}, {"C", {"A", "B"}}}).empty());
    const std::set<std::string> headers = {"Menu", "MenuRouter", "Player"};
    EXPECT_EQ(unitOf("MenuRouterExtras", headers), "MenuRouter");
    EXPECT_EQ(unitOf("Other", headers), "Other");
}

TEST(WindowIncludeGraph, TheWindowsClassesIncludeEachOtherOneWay) {
    const Graph graph = uiIncludeGraph(fs::path(BRIMLO_SOURCE_ROOT) / "BrimloPlayer" / "ui");
    ASSERT_GT(graph.size(), 10u) << "the ui folder was not read";
    const std::vector<std::string> circle = findCircle(graph);
    std::string text;
    for (const std::string& node : circle) text += (text.empty() ? "" : " -> ") + node;
    EXPECT_TRUE(circle.empty()) << "include circle: " << text;
}

TEST(WindowIncludeGraph, TheApplicationsFoldersIncludeEachOtherOneWay) {
    const Graph graph = folderIncludeGraph(fs::path(BRIMLO_SOURCE_ROOT) / "BrimloPlayer");
    ASSERT_GT(graph.size(), 8u) << "the application's folders were not read";
    ASSERT_TRUE(graph.at("ui").count("player")) << "the folders' includes were not read";
    const std::vector<std::string> circle = findCircle(graph);
    std::string text;
    for (const std::string& node : circle) text += (text.empty() ? "" : " -> ") + node;
    EXPECT_TRUE(circle.empty()) << "include circle between folders: " << text;
}

}  // namespace
