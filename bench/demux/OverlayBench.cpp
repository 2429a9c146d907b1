// The cost of the repair overlay on demux throughput: the 1080p clip read to
// its end with 0, 10 and 10,000 patches laid over every read (patches of the
// stored bytes, spread evenly, so every run delivers the same packets),
// beside plain libavformat opening the path with its own file protocol. The
// variants run interleaved, round after round, so a shared machine's load
// falls on all of them alike; only the reading is timed (the open and the
// install are once per source; the install is timed on its own).
// Whole-program timing with its own main. Media: cmake --build build --target
// fixtures-bench, then build/bench/overlay_bench [ROUNDS] [FILE].
#include "DrainPackets.hpp"

#include "demux/Demuxer.hpp"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Patches of 16 stored bytes every size / count bytes.
qxresil::PatchList storedBytePatches(const std::vector<char>& bytes, int count) {
    qxresil::PatchList patches;
    if (count <= 0 || bytes.size() < 16) return patches;
    const std::size_t step = std::max<std::size_t>(bytes.size() / static_cast<std::size_t>(count), 16);
    for (std::size_t at = 0; at + 16 <= bytes.size() && patches.size() < static_cast<std::size_t>(count); at += step)
        patches.push_back(
            {static_cast<std::int64_t>(at), std::vector<std::uint8_t>(bytes.begin() + at, bytes.begin() + at + 16)});
    return patches;
}

struct Series {
    std::string name;
    std::vector<double> ms;
    std::int64_t packets = -1;
    double median() {
        std::sort(ms.begin(), ms.end());
        return ms.empty() ? 0 : ms[ms.size() / 2];
    }
    double quartile(int q) {
        std::sort(ms.begin(), ms.end());
        return ms.empty() ? 0 : ms[ms.size() * static_cast<std::size_t>(q) / 4];
    }
};

double loadAverage() {
    double one = -1;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &one) != 1) one = -1;
        std::fclose(f);
    }
    return one;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 101;
    const char* dir = std::getenv("BRIMLO_BENCH_FIXTURES");
    const std::string path =
        argc > 2 ? argv[2] : std::string(dir ? dir : BRIMLO_BENCH_FIXTURES_DEFAULT) + "/h264_1080p.mp4";
    if (!std::filesystem::exists(path)) {
        std::fprintf(stderr, "missing media %s: build the fixtures-bench target\n", path.c_str());
        return 2;
    }
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    const int counts[] = {0, 10, 10000};
    std::vector<qxresil::PatchList> lists;
    std::vector<Series> own, install;
    for (int c : counts) {
        lists.push_back(storedBytePatches(bytes, c));
        own.push_back({"own I/O, " + std::to_string(c) + " patches", {}, -1});
        install.push_back({"install " + std::to_string(c) + " patches", {}, -1});
    }
    Series stock{"plain libavformat", {}, -1};

    const double loadBefore = loadAverage();
    qx::Demuxer demuxer;
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t k = 0; k < lists.size(); ++k) {
            if (demuxer.open(path, false) != 0) {
                std::fprintf(stderr, "open failed\n");
                return 1;
            }
            auto t0 = Clock::now();
            if (!demuxer.installPatches(lists[k], true)) {
                std::fprintf(stderr, "install failed\n");
                return 1;
            }
            install[k].ms.push_back(msSince(t0));
            t0 = Clock::now();
            own[k].packets = drainPackets(demuxer.formatContext());
            own[k].ms.push_back(msSince(t0));
            demuxer.close();
        }
        AVFormatContext* ctx = nullptr;
        if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) != 0) {
            std::fprintf(stderr, "plain open failed\n");
            return 1;
        }
        const auto t0 = Clock::now();
        stock.packets = drainPackets(ctx);
        stock.ms.push_back(msSince(t0));
        avformat_close_input(&ctx);
    }
    const double loadAfter = loadAverage();

    std::printf("%s, %zu bytes, %d rounds, load average %.1f -> %.1f\n", path.c_str(), bytes.size(), rounds,
                loadBefore, loadAfter);
    std::printf("%-28s %10s %10s %10s %8s\n", "reading to the end", "median ms", "p25", "p75", "packets");
    auto row = [](Series& s) {
        std::printf("%-28s %10.3f %10.3f %10.3f %8lld\n", s.name.c_str(), s.median(), s.quartile(1), s.quartile(3),
                    static_cast<long long>(s.packets));
    };
    row(stock);
    for (auto& s : own) row(s);
    for (std::size_t k = 1; k < install.size(); ++k)
        std::printf("%-28s %10.3f ms (once per source)\n", install[k].name.c_str(), install[k].median());
    const double base = own[0].median(), most = own.back().median();
    std::printf("10,000 patches against none: %+.1f %% (%s 5 %%)\n", (most / base - 1.0) * 100.0,
                most <= base * 1.05 ? "within" : "above");
    return 0;
}
