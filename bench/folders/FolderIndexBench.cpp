// The folder media index on a folder of 10,000 files (9,000 films named like
// episodes in mixed case and numbering, 500 subtitles, 500 other files):
//  - cold: a listing the index has not cached (readdir of every entry, the
//    extension test, the file-manager sort and the path map), as the first
//    request for a folder costs;
//  - cached: a request the index answers from its 300 s cache;
//  - sort: the file-manager sort of the 9,000 film names alone.
// The kernel's directory cache is warm in every run (dropping it would need
// the whole machine's caches dropped); a first listing of a sleeping disk adds
// its spin-up to the cold figure.
#include "folders/FinderOrder.hpp"
#include "folders/QXDirectoryMediaIndex.hpp"
#include "shell/DefaultPlayerFormats.hpp"

#include "platform/RunLoop.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 10000;

std::string nameOf(int i) {
    const int season = i % 9 + 1, episode = i / 9 + 1;
    switch (i % 20) {
        case 18: return "Show S" + std::to_string(season) + "E" + std::to_string(episode) + ".en.srt";
        case 19: return "cover " + std::to_string(i) + ".jpg";
        default:
            return std::string(i % 3 == 0 ? "show" : "Show") + " S" + std::to_string(season) + " Episode " +
                   std::to_string(episode) + (i % 2 ? ".mkv" : ".MP4");
    }
}

class Folder {
public:
    Folder() {
        char pattern[] = "/tmp/brimlo-folder-bench-XXXXXX";
        const char* dir = mkdtemp(pattern);
        if (!dir) std::abort();
        path_ = dir;
        for (int i = 0; i < kFiles; ++i) std::ofstream(path_ / nameOf(i));
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

const Folder& folder() {
    static Folder f;
    return f;
}

void BM_ListFolderCold(benchmark::State& state) {
    const auto url = platform::Url::fileURL(folder().path().string());
    const auto& exts = defaultPlayerMediaExtensions();
    QXDirectoryListingCancellation never;
    std::size_t media = 0;
    for (auto _ : state) {
        auto snapshot = QXDirectoryMediaIndex::listDirectory(url, exts, never);
        media = snapshot ? snapshot->mediaFiles.size() : 0;
        benchmark::DoNotOptimize(snapshot);
    }
    state.counters["media"] = static_cast<double>(media);
    state.counters["entries"] = kFiles;
}

void BM_RequestCached(benchmark::State& state) {
    platform::RunLoop loop;
    auto index = std::make_shared<QXDirectoryMediaIndex>();
    const auto url = platform::Url::fileURL(folder().path().string());
    const auto& exts = defaultPlayerMediaExtensions();
    bool done = false;
    index->request(url, exts, false, [&](auto) { done = true; });
    loop.runUntil([&] { return done; }, std::chrono::seconds(60));
    for (auto _ : state) {
        std::size_t n = 0;
        auto receipt = index->request(url, exts, false, [&](auto snapshot) { n = snapshot->mediaFiles.size(); });
        if (receipt || n == 0) state.SkipWithError("not answered from the cache");
        benchmark::DoNotOptimize(n);
    }
}

void BM_FinderOrderSort(benchmark::State& state) {
    std::vector<std::string> names;
    for (int i = 0; i < kFiles; ++i)
        if (i % 20 < 18) names.push_back(nameOf((i * 7919) % kFiles));
    for (auto _ : state) {
        auto copy = names;
        sortNamesFinderOrder(copy);
        benchmark::DoNotOptimize(copy);
    }
    state.counters["names"] = static_cast<double>(names.size());
}

}  // namespace

BENCHMARK(BM_ListFolderCold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RequestCached)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FinderOrderSort)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
