// How the open-panel warmer gives way to playback (whole program, own main).
//
//   open_panel_warmer_bench [--rounds N]
//
// A folder of 5,000 files, the panel's remembered folder. Each round a fresh
// warmer lists it; the playback gate turns busy at the warmer's one file read
// (the first regular file). Reported: the time from the switch until the lane
// has finished, and how many items it counted after the switch (none are
// expected: the gate is tested before every item). Then the same listing
// with the gate idle throughout, for the cost of a whole 512-item run.
#include "shell/OpenPanelWarmer.hpp"
#include "support/PlaybackIOGate.hpp"

#include "platform/UserDefaults.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
    int rounds = 50;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    char pattern[] = "/tmp/brimlo-panel-warmer-bench-XXXXXX";
    const char* dirName = mkdtemp(pattern);
    if (!dirName) return 1;
    const fs::path dir = dirName;
    const fs::path folder = dir / "films";
    fs::create_directories(folder);
    for (int i = 0; i < 5000; ++i) std::ofstream(folder / ("clip" + std::to_string(i) + ".mkv")) << "x";
    platform::UserDefaults defaults(dir / "defaults.json");
    defaults.set(kOpenPanelLastFolderKey, folder.string());

    std::vector<double> stopMs, wholeMs;
    std::vector<std::size_t> itemsAfter;
    for (int round = 0; round < rounds; ++round) {
        for (const bool yield : {true, false}) {
            PlaybackIOGate gate;
            Clock::time_point switched{};
            OpenPanelWarmer::Dependencies d;
            d.gate = &gate;
            d.defaults = &defaults;
            d.mayTouch = [](const std::string&) { return true; };
            d.externalVolumes = [] { return std::vector<std::string>{}; };
            d.runInBackground = [](std::function<void()> work) { work(); };
            d.didReadFile = [&gate, &switched, yield](const std::string&) {
                if (!yield) return;
                gate.adjustBusyCount(+1);
                switched = Clock::now();
            };
            const std::shared_ptr<OpenPanelWarmer> warmer = OpenPanelWarmer::create(std::move(d));
            const auto started = Clock::now();
            warmer->warmLane(false);
            const auto ended = Clock::now();
            if (yield) {
                stopMs.push_back(ms(ended - switched));
                itemsAfter.push_back(warmer->lastFolderItemCount());
            } else {
                wholeMs.push_back(ms(ended - started));
            }
        }
    }
    std::sort(stopMs.begin(), stopMs.end());
    std::sort(wholeMs.begin(), wholeMs.end());
    const std::size_t maxItems = *std::max_element(itemsAfter.begin(), itemsAfter.end());
    std::printf("open-panel warmer, %d rounds, folder of 5000 files\n", rounds);
    std::printf("  gate switch to lane stopped: median %.3f ms, max %.3f ms\n", stopMs[stopMs.size() / 2], stopMs.back());
    std::printf("  items counted in a yielding run: at most %zu (the switch comes with the first item, a file)\n", maxItems);
    std::printf("  whole run (512 items, one 4 KiB read): median %.3f ms, max %.3f ms\n", wholeMs[wholeMs.size() / 2],
                wholeMs.back());
    fs::remove_all(dir);
    return 0;
}
